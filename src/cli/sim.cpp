#include "sim.h"

#include "platform/platform.h"
#include "platform/sim/simstore.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>

namespace tessel::cli {

namespace {

// The files a test may read and script. The sim keychain (secrets) and the hardware identifier are left
// out; the notifications ({"authorization", "delivered"}) and the defaults ("launchAtLogin",
// "whitelistPosted") hold neither; nor do the signature verdicts ({"invalid"}).
const QStringList kFiles{QStringLiteral("tunnel"),        QStringLiteral("filter"),    QStringLiteral("extensions"),
                         QStringLiteral("launch"),        QStringLiteral("workspace"), QStringLiteral("guide"),
                         QStringLiteral("notifications"), QStringLiteral("defaults"),  QStringLiteral("loginitem"),
                         QStringLiteral("alerts"),        QStringLiteral("installer"), QStringLiteral("runningapps"),
                         QStringLiteral("codesignature")};

void print(const QByteArray &b) {
  std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
  std::fflush(stdout);
}

void complain(const QString &s) {
  const QByteArray b = s.toUtf8() + '\n';
  std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
}

// ---- show ----

QJsonObject digestOf(const QByteArray &bytes) {
  return QJsonObject{{QStringLiteral("sha256"),
                      QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())},
                     {QStringLiteral("bytes"), bytes.size()}};
}

// Texts anywhere under a `providerConfiguration` key become their digest and size.
QJsonValue redacted(const QJsonValue &v, bool inProviderConfiguration) {
  if (v.isObject()) {
    QJsonObject out;
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
      out.insert(it.key(),
                 redacted(it.value(), inProviderConfiguration || it.key() == QLatin1String("providerConfiguration")));
    return out;
  }
  if (v.isArray()) {
    QJsonArray out;
    for (const QJsonValue e : v.toArray()) out.append(redacted(e, inProviderConfiguration));
    return out;
  }
  if (inProviderConfiguration && v.isString()) return digestOf(v.toString().toUtf8());
  return v;
}

void fill(QJsonObject &o, const QString &key, const QJsonValue &byDefault) {
  if (!o.contains(key)) o.insert(key, byDefault);
}

// The tunnel record as shown. The saved protocol keeps the raw entries (base64 of the bytes the client
// handed over, the private key among them): they show only as the digest of those bytes, worked out
// here rather than taken from the file's own digest record, so nothing raw ever passes. `configuration`
// gathers the saved configuration in one place: null when none is saved.
QJsonObject tunnelView(QJsonObject o) {
  QJsonValue provider = QJsonValue::Null;
  QJsonObject protocol;
  const bool hasProtocol = o.value(QLatin1String("protocol")).isObject();
  if (hasProtocol) {
    protocol = o.value(QLatin1String("protocol")).toObject();
    if (protocol.contains(QLatin1String("configuration"))) {
      QJsonObject digests;
      const QJsonObject raw = protocol.value(QLatin1String("configuration")).toObject();
      for (auto it = raw.begin(); it != raw.end(); ++it)
        digests.insert(it.key(), digestOf(QByteArray::fromBase64(it.value().toString().toLatin1())));
      protocol.insert(QStringLiteral("providerConfiguration"), digests);
      protocol.remove(QStringLiteral("configuration"));
    }
    protocol.remove(QStringLiteral("configurationDigest"));
    o.insert(QStringLiteral("protocol"), protocol);
    provider = protocol.value(QLatin1String("providerConfiguration"));
    if (provider.isUndefined()) provider = QJsonValue::Null;
  }
  const bool saved = o.value(QLatin1String("saved")).toBool();
  QJsonValue configuration = QJsonValue::Null;
  if (saved) {
    const auto member = [&](const char *key) {
      const QJsonValue v = protocol.value(QLatin1String(key));
      return v.isUndefined() ? QJsonValue(QJsonValue::Null) : v;
    };
    configuration = QJsonObject{{QStringLiteral("provider"), member("provider")},
                                {QStringLiteral("server"), member("server")},
                                {QStringLiteral("disconnectOnSleep"), member("disconnectOnSleep")},
                                {QStringLiteral("includeAllNetworks"), member("includeAllNetworks")},
                                {QStringLiteral("excludeLocalNetworks"), member("excludeLocalNetworks")},
                                {QStringLiteral("enforceRoutes"), member("enforceRoutes")},
                                {QStringLiteral("description"), o.value(QLatin1String("description"))},
                                {QStringLiteral("enabled"), o.value(QLatin1String("enabled"))},
                                {QStringLiteral("providerConfiguration"), provider}};
  }
  o.insert(QStringLiteral("configuration"), configuration);
  // A file without a status has the one a fresh system reports.
  fill(o, QStringLiteral("status"), saved ? 1 : 0);
  fill(o, QStringLiteral("starts"), 0);
  fill(o, QStringLiteral("stops"), 0);
  fill(o, QStringLiteral("messages"), QJsonArray());
  return o;
}

QJsonObject filterView(QJsonObject o) {
  const QJsonValue c = o.value(QLatin1String("configuration"));
  const QJsonValue vendor = c.isObject() ? c.toObject().value(QLatin1String("vendorConfiguration")) : QJsonValue();
  o.insert(QStringLiteral("vendorConfiguration"), vendor.isUndefined() ? QJsonValue(QJsonValue::Null) : vendor);
  fill(o, QStringLiteral("enabled"), false);
  fill(o, QStringLiteral("saves"), 0);
  return o;
}

// One file as shown: provider texts as digests, the records the sim fills in as their defaults when the
// file has none yet, and the views that gather what a test looks for. The file itself is not changed.
QJsonObject view(const QString &file, const QJsonObject &content) {
  QJsonObject o = redacted(content, false).toObject();
  if (file == QLatin1String("tunnel")) return tunnelView(o);
  if (file == QLatin1String("filter")) return filterView(o);
  if (file == QLatin1String("extensions")) {
    fill(o, QStringLiteral("installed"), QJsonArray());
    fill(o, QStringLiteral("requests"), QJsonArray());
  } else if (file == QLatin1String("guide")) {
    fill(o, QStringLiteral("mode"), QStringLiteral("closeAtOnce"));
    fill(o, QStringLiteral("steps"), QJsonArray());
    fill(o, QStringLiteral("placements"), QJsonArray());
  } else if (file == QLatin1String("workspace")) {
    fill(o, QStringLiteral("opened"), QJsonArray());
  } else if (file == QLatin1String("installer")) {
    fill(o, QStringLiteral("calls"), QJsonArray());
  } else if (file == QLatin1String("runningapps")) {
    fill(o, QStringLiteral("apps"), QJsonObject());
    fill(o, QStringLiteral("signals"), QJsonArray());
  } else if (file == QLatin1String("codesignature")) {
    fill(o, QStringLiteral("invalid"), QJsonObject());
  }
  return o;
}

int show(const Platform &platform) {
  QJsonObject all;
  for (const QString &name : kFiles) all.insert(name, view(name, SimStore(platform.simRoot, name).load()));
  print(QJsonDocument(all).toJson(QJsonDocument::Compact) + '\n');
  return 0;
}

// ---- knobs ----

// What a knob's value becomes in its file: the value to write, or none to remove the key.
struct Written {
  std::optional<QJsonValue> value;
};
// Checks a value; none (with `why` set) when it has the wrong shape.
using Check = std::function<std::optional<Written>(const QJsonValue &, QString &why)>;

struct Knob {
  QString name; // as given: "tunnel.path"
  QString file;
  QString key;   // the member of the file, dotted: "script.startPath"
  QString shape; // what it takes, for the message
  Check check;
};

bool isWhole(const QJsonValue &v, double lo, double hi) {
  if (!v.isDouble()) return false;
  const double d = v.toDouble();
  return std::floor(d) == d && d >= lo && d <= hi;
}

bool isStatus(const QJsonValue &v) { return isWhole(v, 0, 5); }

// A whole number of milliseconds in digits only.
bool isMilliseconds(const QString &s) {
  if (s.isEmpty()) return false;
  for (const QChar c : s)
    if (c < u'0' || c > u'9') return false;
  bool ok = false;
  s.toLongLong(&ok);
  return ok;
}

// Only these members, of these kinds; `required` must be there.
bool hasMembers(const QJsonObject &o, const QStringList &texts, const QStringList &flags, const QStringList &numbers,
                const QStringList &required) {
  for (auto it = o.begin(); it != o.end(); ++it) {
    const QString &k = it.key();
    if (texts.contains(k)     ? !it.value().isString()
        : flags.contains(k)   ? !it.value().isBool()
        : numbers.contains(k) ? !isWhole(it.value(), -2147483648.0, 2147483647.0)
                              : true)
      return false;
  }
  for (const QString &k : required)
    if (!o.contains(k)) return false;
  return true;
}

std::optional<Written> fail(QString &why, const QString &text) {
  why = text;
  return std::nullopt;
}

Check textOrNull() {
  return [](const QJsonValue &v, QString &why) -> std::optional<Written> {
    if (v.isNull()) return Written{};
    if (v.isString()) return Written{v};
    return fail(why, QStringLiteral("needs a text or null"));
  };
}

Check flag() {
  return [](const QJsonValue &v, QString &why) -> std::optional<Written> {
    if (v.isBool()) return Written{v};
    return fail(why, QStringLiteral("needs true or false"));
  };
}

// One of `words`, or (for a prefix ending in ':') a word followed by any text; `timed` prefixes take a
// number of milliseconds instead. Null removes the knob (its default applies).
Check word(const QStringList &words, const QStringList &anyText, const QStringList &timed) {
  return [=](const QJsonValue &v, QString &why) -> std::optional<Written> {
    if (v.isNull()) return Written{};
    if (v.isString()) {
      const QString s = v.toString();
      if (words.contains(s)) return Written{v};
      for (const QString &p : anyText)
        if (s.startsWith(p)) return Written{v};
      for (const QString &p : timed)
        if (s.startsWith(p) && isMilliseconds(s.mid(p.size()))) return Written{v};
    }
    return fail(why, QStringLiteral("has an unknown value"));
  };
}

Check status() {
  return [](const QJsonValue &v, QString &why) -> std::optional<Written> {
    if (isStatus(v)) return Written{QJsonValue(v.toInt())};
    return fail(why, QStringLiteral("needs a status 0-5"));
  };
}

Check startPath() {
  return [](const QJsonValue &v, QString &why) -> std::optional<Written> {
    if (v.isNull()) return Written{};
    if (v.isArray()) {
      QJsonArray path;
      for (const QJsonValue s : v.toArray()) {
        if (!isStatus(s)) return fail(why, QStringLiteral("needs statuses 0-5 only"));
        path.append(s.toInt());
      }
      return Written{path};
    }
    return fail(why, QStringLiteral("needs an array of statuses 0-5"));
  };
}

// Each request's rule: a text (the reply), "none", "refused", "silent", or the rule object as the file
// holds it.
Check replies() {
  return [](const QJsonValue &v, QString &why) -> std::optional<Written> {
    if (v.isNull()) return Written{};
    if (!v.isObject()) return fail(why, QStringLiteral("needs an object of request key -> rule"));
    QJsonObject rules;
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
      const QJsonValue r = it.value();
      if (r.isString()) {
        const QString s = r.toString();
        if (s == QLatin1String("none") || s == QLatin1String("refused") || s == QLatin1String("silent"))
          rules.insert(it.key(), QJsonObject{{QStringLiteral("mode"), s}});
        else
          rules.insert(it.key(),
                       QJsonObject{{QStringLiteral("mode"), QStringLiteral("text")}, {QStringLiteral("text"), s}});
        continue;
      }
      const QJsonObject rule = r.toObject();
      const QString mode = rule.value(QLatin1String("mode")).toString();
      const bool ok =
          r.isObject() &&
          ((mode == QLatin1String("text") && hasMembers(rule, {QStringLiteral("mode"), QStringLiteral("text")}, {}, {},
                                                        {QStringLiteral("mode"), QStringLiteral("text")})) ||
           ((mode == QLatin1String("none") || mode == QLatin1String("refused") || mode == QLatin1String("silent")) &&
            hasMembers(rule, {QStringLiteral("mode")}, {}, {}, {QStringLiteral("mode")})));
      if (!ok)
        return fail(why,
                    QStringLiteral("has a rule for \"%1\" that is not a text, \"none\", \"refused\", \"silent\" or "
                                   "{\"mode\":\"text\",\"text\":T} / {\"mode\":\"none\"} / {\"mode\":\"refused\"} / "
                                   "{\"mode\":\"silent\"}")
                        .arg(it.key()));
      rules.insert(it.key(), rule);
    }
    return Written{rules};
  };
}

Check installed() {
  return [](const QJsonValue &v, QString &why) -> std::optional<Written> {
    if (!v.isArray()) return fail(why, QStringLiteral("needs an array of copies"));
    for (const QJsonValue c : v.toArray())
      if (!c.isObject() ||
          !hasMembers(c.toObject(), {QStringLiteral("version"), QStringLiteral("shortVersion")},
                      {QStringLiteral("enabled"), QStringLiteral("awaiting"), QStringLiteral("uninstalling")}, {},
                      {QStringLiteral("version")}))
        return fail(why, QStringLiteral("needs copies with a text version and only the flags enabled, awaiting, "
                                        "uninstalling"));
    return Written{v};
  };
}

Check filterError() {
  return [](const QJsonValue &v, QString &why) -> std::optional<Written> {
    if (v.isNull() ||
        (v.isObject() && hasMembers(v.toObject(), {QStringLiteral("domain"), QStringLiteral("text")}, {},
                                    {QStringLiteral("code")}, {QStringLiteral("code"), QStringLiteral("text")})))
      return Written{v};
    return fail(why,
                QStringLiteral("needs null or {\"domain\": text (optional), \"code\": whole number, \"text\": text}"));
  };
}

// Scripted installer replies: method -> {"delivered"?: bool, "text"?: text or null, "error"?: text}.
Check installerReplies() {
  return [](const QJsonValue &v, QString &why) -> std::optional<Written> {
    if (v.isNull()) return Written{};
    if (!v.isObject()) return fail(why, QStringLiteral("needs an object of method -> reply"));
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
      QJsonObject r = it.value().toObject();
      const QJsonValue text = r.value(QLatin1String("text"));
      const bool textOk = text.isUndefined() || text.isNull() || text.isString();
      r.remove(QStringLiteral("text"));
      if (!it.value().isObject() || !textOk ||
          !hasMembers(r, {QStringLiteral("error")}, {QStringLiteral("delivered")}, {}, {}))
        return fail(why, QStringLiteral("has a reply for \"%1\" that is not {\"delivered\"?: bool, \"text\"?: text "
                                        "or null, \"error\"?: text}")
                             .arg(it.key()));
    }
    return Written{v};
  };
}

// Running copies: bundle identifier -> [{"pid": whole number, "bundlePath"?: text, "terminated"?: bool,
// "onTerm"?: "end"|"ignore", "onKill"?: "end"|"never"}].
Check runningApps() {
  return [](const QJsonValue &v, QString &why) -> std::optional<Written> {
    if (v.isNull()) return Written{};
    const QString shape = QStringLiteral("needs an object of bundle identifier -> [{\"pid\", \"bundlePath\"?, "
                                         "\"terminated\"?, \"onTerm\"?: \"end\"|\"ignore\", \"onKill\"?: "
                                         "\"end\"|\"never\"}]");
    if (!v.isObject()) return fail(why, shape);
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
      if (!it.value().isArray()) return fail(why, shape);
      for (const QJsonValue c : it.value().toArray()) {
        const QJsonObject copy = c.toObject();
        const QString onTerm = copy.value(QLatin1String("onTerm")).toString(QStringLiteral("end"));
        const QString onKill = copy.value(QLatin1String("onKill")).toString(QStringLiteral("end"));
        if (!c.isObject() ||
            !hasMembers(copy, {QStringLiteral("bundlePath"), QStringLiteral("onTerm"), QStringLiteral("onKill")},
                        {QStringLiteral("terminated")}, {QStringLiteral("pid")}, {QStringLiteral("pid")}) ||
            (onTerm != QLatin1String("end") && onTerm != QLatin1String("ignore")) ||
            (onKill != QLatin1String("end") && onKill != QLatin1String("never")))
          return fail(why, shape);
      }
    }
    return Written{v};
  };
}

const std::vector<Knob> &knobs() {
  const QString textShape = QStringLiteral("text or null");
  static const std::vector<Knob> table{
      {QStringLiteral("tunnel.status"), QStringLiteral("tunnel"), QStringLiteral("status"), QStringLiteral("0-5"),
       status()},
      {QStringLiteral("tunnel.failLoadAll"), QStringLiteral("tunnel"), QStringLiteral("script.failLoadAll"), textShape,
       textOrNull()},
      {QStringLiteral("tunnel.failSave"), QStringLiteral("tunnel"), QStringLiteral("script.failSave"), textShape,
       textOrNull()},
      {QStringLiteral("tunnel.failReload"), QStringLiteral("tunnel"), QStringLiteral("script.failReload"), textShape,
       textOrNull()},
      {QStringLiteral("tunnel.failStart"), QStringLiteral("tunnel"), QStringLiteral("script.failStart"), textShape,
       textOrNull()},
      {QStringLiteral("tunnel.path"), QStringLiteral("tunnel"), QStringLiteral("script.startPath"),
       QStringLiteral("[2,3], [2], [2,1], [4], [] or null"), startPath()},
      {QStringLiteral("tunnel.replies"), QStringLiteral("tunnel"), QStringLiteral("script.replies"),
       QStringLiteral(
           "{\"stats\"|\"whitelist\"|\"overrides\": text | \"none\" | \"refused\" | \"silent\" | rule} or null"),
       replies()},
      {QStringLiteral("extensions.installed"), QStringLiteral("extensions"), QStringLiteral("installed"),
       QStringLiteral("[{\"version\", \"shortVersion\", \"enabled\", \"awaiting\", \"uninstalling\"}]"), installed()},
      {QStringLiteral("extensions.properties"), QStringLiteral("extensions"), QStringLiteral("properties"),
       QStringLiteral("\"answer\" | \"finish\" | \"fail:TEXT\" | \"silent\" | \"late:MS\" | null"),
       word({QStringLiteral("answer"), QStringLiteral("finish"), QStringLiteral("silent")}, {QStringLiteral("fail:")},
            {QStringLiteral("late:")})},
      {QStringLiteral("extensions.activation"), QStringLiteral("extensions"), QStringLiteral("activation"),
       QStringLiteral("\"ok\" | \"approval:MS\" | \"approval\" | \"silent\" | \"fail:TEXT\" | null"),
       word({QStringLiteral("ok"), QStringLiteral("approval"), QStringLiteral("silent")}, {QStringLiteral("fail:")},
            {QStringLiteral("approval:")})},
      {QStringLiteral("extensions.askReplace"), QStringLiteral("extensions"), QStringLiteral("askReplace"),
       QStringLiteral("\"differs\" | \"always\" | \"never\" | null"),
       word({QStringLiteral("differs"), QStringLiteral("always"), QStringLiteral("never")}, {}, {})},
      {QStringLiteral("filter.failSave"), QStringLiteral("filter"), QStringLiteral("failSave"),
       QStringLiteral("{\"domain\", \"code\", \"text\"} or null"), filterError()},
      {QStringLiteral("filter.failLoad"), QStringLiteral("filter"), QStringLiteral("failLoad"),
       QStringLiteral("{\"domain\", \"code\", \"text\"} or null"), filterError()},
      {QStringLiteral("filter.hang"), QStringLiteral("filter"), QStringLiteral("hang"), QStringLiteral("true or false"),
       flag()},
      {QStringLiteral("launch.openedAtLogin"), QStringLiteral("launch"), QStringLiteral("openedAtLogin"),
       QStringLiteral("true or false"), flag()},
      {QStringLiteral("loginitem.failWith"), QStringLiteral("loginitem"), QStringLiteral("failWith"), textShape,
       textOrNull()},
      {QStringLiteral("guide.mode"), QStringLiteral("guide"), QStringLiteral("mode"),
       QStringLiteral("\"closeAtOnce\" | \"stayOpen\" | null"),
       word({QStringLiteral("closeAtOnce"), QStringLiteral("stayOpen")}, {}, {})},
      {QStringLiteral("workspace.failLaunch"), QStringLiteral("workspace"), QStringLiteral("failLaunch"), textShape,
       textOrNull()},
      {QStringLiteral("workspace.noMailProgram"), QStringLiteral("workspace"), QStringLiteral("noMailProgram"),
       QStringLiteral("true or false"), flag()},
      {QStringLiteral("installer.replies"), QStringLiteral("installer"), QStringLiteral("replies"),
       QStringLiteral("{METHOD: {\"delivered\"?: bool, \"text\"?: text|null, \"error\"?: text}} or null"),
       installerReplies()},
      {QStringLiteral("runningapps.apps"), QStringLiteral("runningapps"), QStringLiteral("apps"),
       QStringLiteral("{ID: [{\"pid\", \"bundlePath\"?, \"terminated\"?, \"onTerm\"?, \"onKill\"?}]} or null"),
       runningApps()},
  };
  return table;
}

int set(const Platform &platform, const QString &knob, const QString &text) {
  // A single value is wrapped so that texts, numbers and null parse too.
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson("[" + text.toUtf8() + "]", &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) {
    complain(QStringLiteral("tesselctl: \"%1\" is not one JSON value").arg(text));
    return 2;
  }
  const QJsonValue given = doc.array().at(0);

  // A named knob is checked and written where the sim reads it; any other FILE.KEY[.MEMBER] is written
  // as given, so that a test can also script a value of the wrong shape.
  QString file, key;
  std::optional<QJsonValue> value = given;
  const auto named = std::find_if(knobs().begin(), knobs().end(), [&](const Knob &k) { return k.name == knob; });
  if (named != knobs().end()) {
    QString why;
    const std::optional<Written> w = named->check(given, why);
    if (!w) {
      complain(QStringLiteral("tesselctl: %1 %2; it takes %3").arg(knob, why, named->shape));
      return 2;
    }
    file = named->file;
    key = named->key;
    value = w->value;
  } else {
    const qsizetype dot = knob.indexOf('.');
    file = knob.left(dot);
    key = dot > 0 ? knob.mid(dot + 1) : QString();
    if (dot <= 0 || key.isEmpty() || !kFiles.contains(file)) {
      complain(QStringLiteral("tesselctl: \"%1\" is neither a knob nor FILE.KEY with FILE one of %2")
                   .arg(knob, kFiles.join(", ")));
      return 2;
    }
  }
  // KEY may name a nested member ("script.startPath").
  const QStringList path = key.split('.');
  if (path.contains(QString())) {
    complain(QStringLiteral("tesselctl: \"%1\" has an empty member name").arg(knob));
    return 2;
  }
  const std::function<QJsonObject(QJsonObject, qsizetype)> put = [&](QJsonObject o, qsizetype i) {
    if (i + 1 < path.size()) o.insert(path.at(i), put(o.value(path.at(i)).toObject(), i + 1));
    else if (value) o.insert(path.at(i), *value);
    else o.remove(path.at(i));
    return o;
  };
  const SimStore store(platform.simRoot, file);
  const QJsonObject o = store.update([&](QJsonObject &current) {
    current = put(current, 0);
    return true;
  });
  print(QJsonDocument(QJsonObject{{file, view(file, o)}}).toJson(QJsonDocument::Compact) + '\n');
  return 0;
}

} // namespace

int simCommand(const Platform &platform, const QStringList &args) {
  if (args.size() == 1 && args.at(0) == QLatin1String("show")) return show(platform);
  if (args.size() == 3 && args.at(0) == QLatin1String("set")) return set(platform, args.at(1), args.at(2));
  complain(QStringLiteral("usage: tesselctl sim show\n       tesselctl sim set KNOB JSON\n"
                          "       tesselctl sim set FILE.KEY[.MEMBER] JSON"));
  return 2;
}

} // namespace tessel::cli
