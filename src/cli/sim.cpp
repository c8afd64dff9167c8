#include "sim.h"

#include "platform/platform.h"
#include "platform/sim/simstore.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <functional>

namespace tessel::cli {

namespace {

// The files a test may read and script; the sim keychain is left out (it holds secrets).
const QStringList kFiles{QStringLiteral("tunnel"), QStringLiteral("filter"),    QStringLiteral("extensions"),
                         QStringLiteral("launch"), QStringLiteral("workspace"), QStringLiteral("guide")};

void print(const QByteArray &b) {
  std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
  std::fflush(stdout);
}

void complain(const QString &s) {
  const QByteArray b = s.toUtf8() + '\n';
  std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
}

// Provider configuration texts anywhere in the tunnel record become their digest and size.
QJsonValue redacted(const QJsonValue &v, bool inProviderConfiguration) {
  if (v.isObject()) {
    QJsonObject out;
    QJsonObject o = v.toObject();
    // The tunnel's saved protocol keeps the raw entries beside their digests: only the digests show.
    if (o.contains(QLatin1String("configuration")) && o.contains(QLatin1String("configurationDigest"))) {
      o.insert(QStringLiteral("providerConfiguration"), o.value(QLatin1String("configurationDigest")));
      o.remove(QStringLiteral("configuration"));
      o.remove(QStringLiteral("configurationDigest"));
      return o;
    }
    for (auto it = o.begin(); it != o.end(); ++it)
      out.insert(it.key(),
                 redacted(it.value(), inProviderConfiguration || it.key() == QLatin1String("providerConfiguration")));
    return out;
  }
  if (v.isArray()) {
    QJsonArray out;
    for (const QJsonValue &e : v.toArray()) out.append(redacted(e, inProviderConfiguration));
    return out;
  }
  if (inProviderConfiguration && v.isString()) {
    const QByteArray bytes = v.toString().toUtf8();
    return QJsonObject{{QStringLiteral("sha256"),
                        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())},
                       {QStringLiteral("bytes"), bytes.size()}};
  }
  return v;
}

int show(const Platform &platform) {
  QJsonObject all;
  for (const QString &name : kFiles) all.insert(name, redacted(SimStore(platform.simRoot, name).load(), false));
  print(QJsonDocument(all).toJson(QJsonDocument::Compact) + '\n');
  return 0;
}

int set(const Platform &platform, const QString &knob, const QString &text) {
  const qsizetype dot = knob.indexOf('.');
  const QString file = knob.left(dot);
  const QString key = dot > 0 ? knob.mid(dot + 1) : QString();
  if (dot <= 0 || key.isEmpty() || !kFiles.contains(file)) {
    complain(QStringLiteral("tesselctl: \"%1\" is not FILE.KEY with FILE one of %2").arg(knob, kFiles.join(", ")));
    return 2;
  }
  // A single value is wrapped so that texts, numbers and null parse too.
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson("[" + text.toUtf8() + "]", &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) {
    complain(QStringLiteral("tesselctl: \"%1\" is not one JSON value").arg(text));
    return 2;
  }
  // KEY may name a nested member ("script.startPath").
  const QStringList path = key.split('.');
  if (path.contains(QString())) {
    complain(QStringLiteral("tesselctl: \"%1\" has an empty member name").arg(knob));
    return 2;
  }
  const std::function<QJsonObject(QJsonObject, qsizetype)> put = [&](QJsonObject o, qsizetype i) {
    if (i + 1 == path.size()) o.insert(path.at(i), doc.array().at(0));
    else o.insert(path.at(i), put(o.value(path.at(i)).toObject(), i + 1));
    return o;
  };
  const SimStore store(platform.simRoot, file);
  const QJsonObject o = store.update([&](QJsonObject &current) {
    current = put(current, 0);
    return true;
  });
  print(QJsonDocument(QJsonObject{{file, redacted(o, false)}}).toJson(QJsonDocument::Compact) + '\n');
  return 0;
}

} // namespace

int simCommand(const Platform &platform, const QStringList &args) {
  if (args.size() == 1 && args.at(0) == QLatin1String("show")) return show(platform);
  if (args.size() == 3 && args.at(0) == QLatin1String("set")) return set(platform, args.at(1), args.at(2));
  complain(QStringLiteral("usage: tesselctl sim show\n       tesselctl sim set FILE.KEY JSON"));
  return 2;
}

} // namespace tessel::cli
