/*
 * Reads XML property lists into variant maps and finds values and resource files below a bundle's
 * Contents folder. One streaming reader makes a single pass: readPlistFrom checks the two outer
 * elements, then readDict and readValue call each other for nested containers. Each of them leaves
 * the reader on the end tag of the element it was given, which is what lets the caller's loop go
 * on to the next sibling. PlistBundleInfo parses Info.plist again for each key asked for, and both
 * bundle classes share one resource look-up.
 */
#include "plistbundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

namespace tessel {

namespace {

bool readValue(QXmlStreamReader &x, QVariant *out);

bool readDict(QXmlStreamReader &x, QVariantMap *out) {
  QString key;
  while (x.readNextStartElement()) {
    if (x.name() == QLatin1String("key")) {
      key = x.readElementText();
    } else {
      QVariant v;
      if (!readValue(x, &v)) return false;
      out->insert(key, v);
    }
  }
  // The loop ends at the dict's end tag and also on malformed or cut-off XML; only the error flag
  // tells the two apart.
  return !x.hasError();
}

bool readValue(QXmlStreamReader &x, QVariant *out) {
  const auto n = x.name();
  if (n == QLatin1String("string")) {
    *out = x.readElementText();
  } else if (n == QLatin1String("integer")) {
    bool ok = false;
    *out = x.readElementText().toLongLong(&ok);
    return ok;
  } else if (n == QLatin1String("real")) {
    *out = x.readElementText().toDouble();
  } else if (n == QLatin1String("true") || n == QLatin1String("false")) {
    *out = (n == QLatin1String("true"));
    // No text was read here, so the end tag is still ahead; left there, it would end the caller's
    // loop early.
    x.skipCurrentElement();
  } else if (n == QLatin1String("dict")) {
    QVariantMap m;
    if (!readDict(x, &m)) return false;
    *out = m;
  } else if (n == QLatin1String("array")) {
    QVariantList l;
    while (x.readNextStartElement()) {
      QVariant v;
      if (!readValue(x, &v)) return false;
      l.append(v);
    }
    *out = l;
  } else {
    // An element of another type, such as date, is passed over; its key is still inserted, with an
    // invalid QVariant.
    x.skipCurrentElement();
  }
  return !x.hasError();
}

std::optional<QString> resourceIn(const QString &bundle, const QString &name) {
  if (name.isEmpty() || name.contains('/') || name == QLatin1String("..")) return std::nullopt;
  const QString p = bundle + QStringLiteral("/Contents/Resources/") + name;
  if (!QFileInfo(p).isFile()) return std::nullopt;
  return p;
}

} // namespace

namespace {
bool readPlistFrom(QXmlStreamReader &x, QVariantMap *out) {
  if (!x.readNextStartElement() || x.name() != QLatin1String("plist")) return false;
  if (!x.readNextStartElement() || x.name() != QLatin1String("dict")) return false;
  QVariantMap m;
  if (!readDict(x, &m)) return false;
  *out = m;
  return true;
}
} // namespace

bool readPlist(const QString &path, QVariantMap *out) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  QXmlStreamReader x(&f);
  return readPlistFrom(x, out);
}

bool readPlistData(const QByteArray &bytes, QVariantMap *out) {
  QXmlStreamReader x(bytes);
  return readPlistFrom(x, out);
}

PlistBundleInfo::PlistBundleInfo(QString bundlePath) : path_(std::move(bundlePath)) {}

QString PlistBundleInfo::bundleOfExecutable(const QString &executableDir) {
  return QDir::cleanPath(executableDir + QStringLiteral("/../.."));
}

std::optional<QVariant> PlistBundleInfo::infoValue(const QString &key) const {
  QVariantMap info;
  if (!readPlist(path_ + QStringLiteral("/Contents/Info.plist"), &info)) return std::nullopt;
  auto it = info.constFind(key);
  if (it == info.constEnd()) return std::nullopt;
  return *it;
}

std::optional<QString> PlistBundleInfo::resource(const QString &name) const { return resourceIn(path_, name); }

std::optional<QString> SettableBundleInfo::resource(const QString &name) const { return resourceIn(path_, name); }

} // namespace tessel
