#include "standins.h"

#include "core/window/contentmodel.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <functional>
#include <limits>

namespace tessel::uishots {

namespace {

QString kindError(const QString &key, const char *kind) {
  return QStringLiteral("\"%1\" must be %2").arg(key, QLatin1String(kind));
}

// A whole number in [lo, hi] (JSON numbers are doubles; 2^53 covers the counters shown).
bool wholeNumber(const QJsonValue &v, double lo, double hi, double &out) {
  if (!v.isDouble()) return false;
  const double d = v.toDouble();
  // 2.5 fails because its floor is 2, while 3.0 passes as 3. `out` is written only on success.
  if (std::floor(d) != d || d < lo || d > hi) return false;
  out = d;
  return true;
}

} // namespace

// Fields are written directly through friendship, so no change signal goes out; a view already
// bound to them isn't told. Keys take effect as they are visited, so when one fails, those before
// it keep their new values.
QString StandIns::apply(const QJsonObject &state) {
  StandInController &c = vpn;
  using Setter = std::function<QString(const QString &, const QJsonValue &)>;
  // These helpers build a setter that holds a reference to the field itself, so the setters must
  // not outlive this object; the table is local to the call.
  auto boolean = [](bool &field) -> Setter {
    return [&field](const QString &key, const QJsonValue &v) {
      if (!v.isBool()) return kindError(key, "true or false");
      field = v.toBool();
      return QString();
    };
  };
  auto text = [](QString &field) -> Setter {
    return [&field](const QString &key, const QJsonValue &v) {
      if (!v.isString()) return kindError(key, "a string");
      field = v.toString();
      return QString();
    };
  };
  auto objectOrNull = [](QVariant &field) -> Setter {
    return [&field](const QString &key, const QJsonValue &v) {
      // Null stores an invalid QVariant, which for the profile makes hasKey() false. An empty
      // object is still a value, so it counts as a profile.
      if (v.isNull()) field = QVariant();
      else if (v.isObject()) field = v.toObject().toVariantMap();
      else return kindError(key, "an object or null");
      return QString();
    };
  };
  auto counter = [](quint64 &field) -> Setter {
    return [&field](const QString &key, const QJsonValue &v) {
      double d = 0;
      if (!wholeNumber(v, 0, 9007199254740992.0, d)) return kindError(key, "a whole number ≥ 0");
      field = quint64(d);
      return QString();
    };
  };

  const QHash<QString, Setter> setters{
      {QStringLiteral("status"),
       [&c](const QString &key, const QJsonValue &v) {
         double d = 0;
         if (!wholeNumber(v, 0, 5, d)) return kindError(key, "a whole number 0–5");
         c.status_ = int(d);
         return QString();
       }},
      {QStringLiteral("profile"), objectOrNull(c.profile_)},
      {QStringLiteral("accessKey"), text(c.accessKey_)},
      {QStringLiteral("overrides"),
       [&c](const QString &key, const QJsonValue &v) {
         if (!v.isObject()) return kindError(key, "an object");
         c.overrides_ = v.toObject().toVariantMap();
         return QString();
       }},
      {QStringLiteral("sharedNames"),
       [&c](const QString &key, const QJsonValue &v) {
         if (!v.isArray()) return kindError(key, "an array of strings");
         // Collected in a local list first, so ["a", 3] is refused without changing the names
         // already set.
         QStringList names;
         for (const auto &n : v.toArray()) {
           if (!n.isString()) return kindError(key, "an array of strings");
           names << n.toString();
         }
         c.sharedNames_ = names;
         return QString();
       }},
      {QStringLiteral("lastError"),
       [&c](const QString &key, const QJsonValue &v) {
         if (v.isNull()) c.lastError_ = QVariant();
         else if (v.isString()) c.lastError_ = v.toString();
         else return kindError(key, "a string or null");
         return QString();
       }},
      {QStringLiteral("preparing"), boolean(c.preparing_)},
      {QStringLiteral("intent"),
       [&c](const QString &key, const QJsonValue &v) {
         if (v.isNull()) c.intent_ = QVariant();
         else if (v == QJsonValue(QStringLiteral("connect")) || v == QJsonValue(QStringLiteral("disconnect")))
           c.intent_ = v.toString();
         else return kindError(key, R"("connect", "disconnect" or null)");
         return QString();
       }},
      {QStringLiteral("account"), objectOrNull(c.account_)},
      {QStringLiteral("updateRequired"), boolean(c.updateRequired_)},
      {QStringLiteral("reports"),
       [&c](const QString &key, const QJsonValue &v) {
         if (!v.isArray()) return kindError(key, "an array of objects");
         QVariantList cards;
         for (const auto &r : v.toArray()) {
           if (!r.isObject()) return kindError(key, "an array of objects");
           cards << r.toObject().toVariantMap();
         }
         c.reports_ = cards;
         return QString();
       }},
      {QStringLiteral("reportSlots"),
       [&c](const QString &key, const QJsonValue &v) {
         double d = 0;
         // The upper bound keeps the cast to int in range: 2147483648 is refused rather than
         // converted.
         if (!wholeNumber(v, 0, std::numeric_limits<int>::max(), d)) return kindError(key, "a whole number ≥ 0");
         c.reportSlots_ = int(d);
         return QString();
       }},
      {QStringLiteral("reportError"), text(c.reportError_)},
      {QStringLiteral("received"), counter(c.received_)},
      {QStringLiteral("sent"), counter(c.sent_)},
      {QStringLiteral("whitelistActive"), boolean(c.whitelistActive_)},
      {QStringLiteral("trayAvailable"), boolean(shell.trayAvailable_)},
      {QStringLiteral("launchAtLogin"), boolean(shell.launchAtLogin_)},
  };

  for (auto it = state.begin(); it != state.end(); ++it) {
    if (it.key() == QLatin1String("hasKey")) continue; // derived from the profile; checked below
    if (it.key() == QLatin1String("view")) {
      if (!it.value().isObject()) return kindError(it.key(), "an object");
      // Checked the way the window will apply it.
      ContentModel probe;
      // The probe starts fresh and sees only this state's view, not the keys merged from earlier
      // ones.
      if (QString e = probe.apply(it.value().toObject()); !e.isEmpty()) return e;
      const QJsonObject more = it.value().toObject();
      // The merge is by top-level key: {"a": 1, "b": 2} followed by {"b": 3} leaves {"a": 1, "b":
      // 3}, and a nested object is replaced whole.
      for (auto v = more.begin(); v != more.end(); ++v) view.insert(v.key(), v.value());
      continue;
    }
    const auto setter = setters.constFind(it.key());
    if (setter == setters.cend()) return QStringLiteral("unknown key \"%1\"").arg(it.key());
    if (QString e = (*setter)(it.key(), it.value()); !e.isEmpty()) return e;
  }
  // hasKey is published too (it is what `tesselctl state` prints); it can only say what the profile says.
  if (const QJsonValue hasKey = state.value(QLatin1String("hasKey")); !hasKey.isUndefined()) {
    if (!hasKey.isBool()) return kindError(QStringLiteral("hasKey"), "true or false");
    if (hasKey.toBool() != vpn.hasKey()) return QStringLiteral("\"hasKey\" disagrees with \"profile\"");
  }
  return {};
}

QString StandIns::applyFile(const QString &path) {
  QJsonObject state;
  if (QString e = readFile(path, state); !e.isEmpty()) return e;
  // apply() knows only keys, so the path is added here; readFile() already puts it in its own
  // errors.
  if (QString e = apply(state); !e.isEmpty()) return QStringLiteral("%1: %2").arg(path, e);
  return {};
}

QString StandIns::readFile(const QString &path, QJsonObject &state) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("%1: %2").arg(path, f.errorString());
  QJsonParseError pe{};
  const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &pe);
  if (pe.error != QJsonParseError::NoError)
    return QStringLiteral("%1: %2 at offset %3").arg(path, pe.errorString()).arg(pe.offset);
  // A top-level array is valid JSON and gets past the parser, so it is refused here. `state` is
  // assigned only after this, and stays untouched on every failure.
  if (!doc.isObject()) return QStringLiteral("%1: the state must be a JSON object").arg(path);
  state = doc.object();
  return {};
}

} // namespace tessel::uishots
