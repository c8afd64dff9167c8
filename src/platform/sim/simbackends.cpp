#include "simbackends.h"

#include <cerrno>
#include <csignal>

#include "../mainthread.h"

#include <QJsonArray>
#include <QJsonValue>
#include <algorithm>
#include <unistd.h>

namespace tessel {

// ---- defaults ----
std::optional<QVariant> SimDefaults::object(const QString &key) const {
  const QJsonObject o = store_.load();
  // Presence decides, not the value: a key stored as JSON null is still found, and only a key that
  // is absent gives none.
  if (!o.contains(key)) return std::nullopt;
  return o.value(key).toVariant();
}
// Values pass through JSON and come back in its types: a QDateTime set here is read by object() as
// a string.
void SimDefaults::set(const QString &key, const QVariant &value) { store_.set(key, QJsonValue::fromVariant(value)); }
void SimDefaults::remove(const QString &key) {
  QJsonObject o = store_.load();
  o.remove(key);
  store_.save(o);
}

// ---- system log ----
void SimSystemLog::write(const QString &line) {
  QMutexLocker l(&m_);
  lines_.append(line);
}
QStringList SimSystemLog::lines() const {
  QMutexLocker l(&m_);
  return lines_;
}

// ---- keychain ----
QString SimKeychain::keyOf(const KeychainQuery &q) {
  // The separator keeps field boundaries apart: "ab" with "c" and "a" with "bc" give different
  // keys. The last field is part of the identity, so one service and account can hold two items,
  // one synchronizable and one not.
  return q.service + '\x1f' + q.account + '\x1f' + (q.synchronizable ? '1' : '0');
}
// The status pointer may be null. When given, it is set on each way out, so the caller can tell a
// missing item from a keychain that fails; an item with empty data is found and gives Ok.
std::optional<QByteArray> SimKeychain::read(const KeychainQuery &q, Status *status) const {
  auto set = [&](Status s) {
    if (status) *status = s;
  };
  if (failAll) {
    set(Status::Failed);
    return std::nullopt;
  }
  const QJsonObject o = store_.load();
  if (!o.contains(keyOf(q))) {
    set(Status::NotFound);
    return std::nullopt;
  }
  set(Status::Ok);
  // The bytes are stored as Base64 because a JSON string holds text and would not keep arbitrary
  // bytes intact.
  return QByteArray::fromBase64(o.value(keyOf(q)).toString().toLatin1());
}
// Changes an existing item and does not create one, while add() creates and does not overwrite. A
// caller that wants "store in either case" has to try one and turn to the other according to the
// status.
Keychain::Status SimKeychain::update(const KeychainQuery &q, const QByteArray &data) {
  if (failAll) return Status::Failed;
  QJsonObject o = store_.load();
  if (!o.contains(keyOf(q))) return Status::NotFound;
  o.insert(keyOf(q), QString::fromLatin1(data.toBase64()));
  store_.save(o);
  return Status::Ok;
}
Keychain::Status SimKeychain::add(const KeychainQuery &q, const QByteArray &data) {
  if (failAll) return Status::Failed;
  QJsonObject o = store_.load();
  if (o.contains(keyOf(q))) return Status::Failed; // duplicate item
  o.insert(keyOf(q), QString::fromLatin1(data.toBase64()));
  store_.save(o);
  return Status::Ok;
}
Keychain::Status SimKeychain::remove(const KeychainQuery &q) {
  if (failAll) return Status::Failed;
  QJsonObject o = store_.load();
  if (!o.contains(keyOf(q))) return Status::NotFound;
  o.remove(keyOf(q));
  store_.save(o);
  return Status::Ok;
}

// ---- hardware ----
std::optional<QString> SimHardware::platformUUID() const {
  const QJsonObject o = store_.load();
  // A missing entry or one of another type means that the machine has no identifier; an empty
  // string still counts as one.
  if (!o.value(QStringLiteral("uuid")).isString()) return std::nullopt;
  return o.value(QStringLiteral("uuid")).toString();
}
void SimHardware::setPlatformUUID(const std::optional<QString> &uuid) {
  // Starts from an empty object and not from the stored one, so saving replaces the whole document
  // and passing none clears the identifier.
  QJsonObject o;
  if (uuid) o.insert(QStringLiteral("uuid"), *uuid);
  store_.save(o);
}

// ---- notifications ----
namespace {
const char *authName(UserNotifications::Authorization a) {
  switch (a) {
  case UserNotifications::Authorization::Denied: return "denied";
  case UserNotifications::Authorization::Authorized: return "authorized";
  case UserNotifications::Authorization::Provisional: return "provisional";
  default: return "notDetermined";
  }
}
// Reverse of authName(). Missing or unknown text becomes NotDetermined, so a fresh store acts like
// a system on which the user has not been asked yet.
UserNotifications::Authorization authOf(const QString &s) {
  if (s == QLatin1String("denied")) return UserNotifications::Authorization::Denied;
  if (s == QLatin1String("authorized")) return UserNotifications::Authorization::Authorized;
  if (s == QLatin1String("provisional")) return UserNotifications::Authorization::Provisional;
  return UserNotifications::Authorization::NotDetermined;
}
} // namespace

void SimNotifications::setAuthorization(Authorization a) {
  store_.set(QStringLiteral("authorization"), QString::fromLatin1(authName(a)));
}
void SimNotifications::requestAuthorization(std::function<void(bool, std::optional<QString>)> done) {
  Authorization now = authOf(store_.load().value(QStringLiteral("authorization")).toString());
  {
    QMutexLocker l(&m_);
    ++requests_;
  }
  // Only an undecided state is settled from grantOnRequest, and the result is stored. After a
  // denial, setting grantOnRequest to true changes nothing until setAuthorization() resets the
  // state; later requests are counted but repeat the stored decision.
  if (now == Authorization::NotDetermined) {
    now = grantOnRequest ? Authorization::Authorized : Authorization::Denied;
    setAuthorization(now);
  }
  const bool granted = now == Authorization::Authorized || now == Authorization::Provisional;
  // The completion is posted, so it does not run inside the caller's own call. The null context
  // ties it to no object of this backend, which is why the lambda holds copies of the callback and
  // the result and not this.
  if (done) postToMain(nullptr, [done, granted] { done(granted, std::nullopt); });
}
void SimNotifications::authorizationStatus(std::function<void(Authorization)> done) {
  const Authorization a = authOf(store_.load().value(QStringLiteral("authorization")).toString());
  if (done) postToMain(nullptr, [done, a] { done(a); });
}
void SimNotifications::add(const QString &identifier, const QString &title, const QString &body,
                           std::function<void(std::optional<QString>)> done) {
  QJsonObject o = store_.load();
  QJsonArray d = o.value(QStringLiteral("delivered")).toArray();
  // A notification with a known identifier replaces the earlier one and moves to the end of the
  // list. Walking backwards keeps the indexes still to be visited valid after a removal.
  for (qsizetype i = d.size() - 1; i >= 0; --i)
    if (d.at(i).toObject().value(QStringLiteral("id")).toString() == identifier) d.removeAt(i);
  d.append(QJsonObject{{"id", identifier}, {"title", title}, {"body", body}});
  o.insert(QStringLiteral("delivered"), d);
  store_.save(o);
  {
    QMutexLocker l(&m_);
    // Counts calls, not entries: two adds with the same identifier make addCount() 2 while
    // delivered() holds one item.
    ++adds_;
  }
  if (done) postToMain(nullptr, [done] { done(std::nullopt); });
}
void SimNotifications::remove(const QString &identifier) {
  QJsonObject o = store_.load();
  QJsonArray d = o.value(QStringLiteral("delivered")).toArray();
  // An unknown identifier leaves the list as it was, without an error, and addCount() does not go
  // down.
  for (qsizetype i = d.size() - 1; i >= 0; --i)
    if (d.at(i).toObject().value(QStringLiteral("id")).toString() == identifier) d.removeAt(i);
  o.insert(QStringLiteral("delivered"), d);
  store_.save(o);
}
int SimNotifications::authorizationRequests() const {
  QMutexLocker l(&m_);
  return requests_;
}
int SimNotifications::addCount() const {
  QMutexLocker l(&m_);
  return adds_;
}
std::vector<SimNotifications::Posted> SimNotifications::delivered() const {
  std::vector<Posted> out;
  for (const auto &v : store_.load().value(QStringLiteral("delivered")).toArray()) {
    const QJsonObject p = v.toObject();
    out.push_back({p.value("id").toString(), p.value("title").toString(), p.value("body").toString()});
  }
  return out;
}

// ---- signals ----
void SimSignals::post(const QString &name) {
  {
    // The name is recorded whether or not anyone observes it, and repeats are kept. The lock is
    // released before the delivery is queued; handlers run on a later main-loop turn, not inside
    // post().
    QMutexLocker l(&m_);
    posted_.append(name);
  }
  observers_.fireLater(name);
}
SystemSignals::Token SimSignals::observe(const QString &name, QObject *context, std::function<void()> handler) {
  return observers_.add(name, context, std::move(handler));
}
void SimSignals::stopObserving(Token token) { observers_.remove(token); }
QStringList SimSignals::posted() const {
  QMutexLocker l(&m_);
  return posted_;
}

// ---- login item ----
int SimLoginItem::status() const { return store_.load().value(QStringLiteral("status")).toInt(0); }
std::optional<QString> SimLoginItem::change(int status) {
  std::optional<QString> failed;
  // The failure setting is looked at and the status changed within one update, so no other change
  // to the document can slip in between. With a failure set, the callback returns false and the
  // status stays what it was; the setting is not used up and fails the next change too.
  store_.update([&](QJsonObject &o) {
    const QJsonValue f = o.value(QStringLiteral("failWith"));
    if (f.isString()) {
      failed = f.toString();
      return false;
    }
    o[QStringLiteral("status")] = status;
    return true;
  });
  return failed;
}
std::optional<QString> SimLoginItem::registerItem() { return change(1); }
std::optional<QString> SimLoginItem::unregisterItem() { return change(0); }
// Sets the status directly, without regard to failWith, unlike registering and unregistering.
void SimLoginItem::setStatus(int status) { store_.set(QStringLiteral("status"), status); }
void SimLoginItem::setFailWith(const std::optional<QString> &error) {
  // Null stands for "no failure", because change() and failWith() accept only a string. An empty
  // string is still a failure, one with an empty text.
  store_.set(QStringLiteral("failWith"), error ? QJsonValue(*error) : QJsonValue(QJsonValue::Null));
}
std::optional<QString> SimLoginItem::failWith() const {
  const QJsonValue f = store_.load().value(QStringLiteral("failWith"));
  if (!f.isString()) return std::nullopt;
  return f.toString();
}

// ---- workspace, running apps, services, signatures ----
void SimWorkspace::record(const std::function<void(QJsonObject &)> &change) {
  QMutexLocker l(&m_);
  QJsonObject o = store_.load();
  change(o);
  store_.save(o);
}
bool SimWorkspace::openURL(const QString &url) {
  record([&](QJsonObject &o) {
    QJsonArray opened = o.value(QStringLiteral("opened")).toArray();
    opened.append(url);
    o.insert(QStringLiteral("opened"), opened);
  });
  return true;
}
bool SimWorkspace::openFile(const QString &path) { return openURL(path); }
std::optional<QString> SimWorkspace::launch(const QString &bundlePath, const QStringList &arguments) {
  std::optional<QString> failure;
  record([&](QJsonObject &o) {
    const QJsonValue fail = o.value(QStringLiteral("failLaunch"));
    if (fail.isString()) {
      failure = fail.toString();
      return;
    }
    QJsonArray launched = o.value(QStringLiteral("launched")).toArray();
    launched.append(QJsonObject{{"bundle", bundlePath}, {"arguments", QJsonArray::fromStringList(arguments)}});
    o.insert(QStringLiteral("launched"), launched);
  });
  if (!failure && onLaunched && store_.load().value(QStringLiteral("launchedCopy")).toString() != QLatin1String("dies"))
    onLaunched(bundlePath);
  return failure;
}
void SimWorkspace::setLaunchedCopyDies(bool dies) {
  store_.set(QStringLiteral("launchedCopy"), dies ? QStringLiteral("dies") : QStringLiteral("runs"));
}
void SimWorkspace::activateApp() {
  record([](QJsonObject &o) {
    o.insert(QStringLiteral("activations"), o.value(QStringLiteral("activations")).toInt() + 1);
  });
}
bool SimWorkspace::composeMail(const QString &to, const QString &subject, const QString &body,
                               const QStringList &attachments) {
  bool taken = false;
  record([&](QJsonObject &o) {
    if (o.value(QStringLiteral("noMailProgram")).toBool(false)) return;
    QJsonArray mails = o.value(QStringLiteral("mails")).toArray();
    mails.append(QJsonObject{
        {"to", to}, {"subject", subject}, {"body", body}, {"attachments", QJsonArray::fromStringList(attachments)}});
    o.insert(QStringLiteral("mails"), mails);
    taken = true;
  });
  return taken;
}
bool SimWorkspace::reveal(const QString &path) {
  record([&](QJsonObject &o) {
    QJsonArray revealed = o.value(QStringLiteral("revealed")).toArray();
    revealed.append(path);
    o.insert(QStringLiteral("revealed"), revealed);
  });
  return true;
}
std::vector<SimWorkspace::Mail> SimWorkspace::mails() const {
  std::vector<Mail> out;
  for (const auto &v : store_.load().value(QStringLiteral("mails")).toArray()) {
    const QJsonObject m = v.toObject();
    QStringList files;
    for (const auto &a : m.value(QStringLiteral("attachments")).toArray()) files.append(a.toString());
    out.push_back(Mail{m.value(QStringLiteral("to")).toString(), m.value(QStringLiteral("subject")).toString(),
                       m.value(QStringLiteral("body")).toString(), files});
  }
  return out;
}
QStringList SimWorkspace::revealed() const {
  QStringList out;
  for (const auto &v : store_.load().value(QStringLiteral("revealed")).toArray()) out.append(v.toString());
  return out;
}
void SimWorkspace::setNoMailProgram(bool none) { store_.set(QStringLiteral("noMailProgram"), none); }
QStringList SimWorkspace::opened() const {
  QStringList out;
  for (const auto &v : store_.load().value(QStringLiteral("opened")).toArray()) out.append(v.toString());
  return out;
}
std::vector<std::pair<QString, QStringList>> SimWorkspace::launched() const {
  std::vector<std::pair<QString, QStringList>> out;
  for (const auto &v : store_.load().value(QStringLiteral("launched")).toArray()) {
    QStringList args;
    for (const auto &a : v.toObject().value(QStringLiteral("arguments")).toArray()) args.append(a.toString());
    out.emplace_back(v.toObject().value(QStringLiteral("bundle")).toString(), args);
  }
  return out;
}
int SimWorkspace::activations() const { return store_.load().value(QStringLiteral("activations")).toInt(); }
void SimWorkspace::setFailLaunch(const std::optional<QString> &description) {
  store_.set(QStringLiteral("failLaunch"), description ? QJsonValue(*description) : QJsonValue(QJsonValue::Null));
}

// ---- launch context ----
void SimLaunch::setOpenedAtLogin(bool atLogin) { store_.set(QStringLiteral("openedAtLogin"), atLogin); }
bool SimLaunch::workOutOpenedAtLogin() const {
  // The search starts at index 1 to pass over the program's own name. The argument wins over the
  // stored flag: with it present, setOpenedAtLogin(false) has no effect on the answer.
  if (arguments_.indexOf(QStringLiteral("-opened-at-login"), 1) >= 0) return true;
  return store_.load().value(QStringLiteral("openedAtLogin")).toBool(false);
}

namespace {
// The two stubborn behaviours are written only when wanted. Their absence means that the copy ends
// on the signal, which is how signal() reads these fields.
QJsonObject copyJson(const SimRunningApps::Copy &c) {
  QJsonObject o{{"pid", c.pid}, {"bundlePath", c.bundlePath}, {"terminated", c.terminated}};
  if (c.ignoresTerm) o["onTerm"] = "ignore";
  if (c.survivesKill) o["onKill"] = "never";
  return o;
}
} // namespace

std::vector<RunningApp> SimRunningApps::running(const QString &bundleIdentifier) const {
  std::vector<RunningApp> out;
  const QJsonArray copies = store_.load().value(QStringLiteral("apps")).toObject().value(bundleIdentifier).toArray();
  for (const QJsonValue &v : copies) {
    const QJsonObject o = v.toObject();
    // Copies that have ended stay in the list with their flag set, so a caller interested in live
    // ones has to look at terminated.
    out.push_back(RunningApp{o.value(QStringLiteral("pid")).toInteger(),
                             o.value(QStringLiteral("bundlePath")).toString(),
                             o.value(QStringLiteral("terminated")).toBool()});
  }
  return out;
}
// This is the real process id, although the listed copies are simulated ones.
qint64 SimRunningApps::currentPid() const { return getpid(); }
// Returns 0 or an errno value directly, not -1. Suppose pid 50 has onTerm "ignore": SIGTERM
// returns 0 and the copy lives on, SIGKILL returns 0 and marks it terminated, and a third signal
// returns ESRCH because ended copies no longer match. All three are recorded in "signals", the one
// that reached nobody included.
int SimRunningApps::signal(qint64 pid, int sig) {
  int result = ESRCH;
  store_.update([&](QJsonObject &o) {
    QJsonArray signals = o.value(QStringLiteral("signals")).toArray();
    signals.append(QJsonObject{{"pid", pid}, {"sig", sig}});
    o[QStringLiteral("signals")] = signals;
    QJsonObject apps = o.value(QStringLiteral("apps")).toObject();
    for (auto it = apps.begin(); it != apps.end(); ++it) {
      QJsonArray copies = it->toArray();
      for (qsizetype k = 0; k < copies.size(); ++k) {
        QJsonObject c = copies[k].toObject();
        if (c.value(QStringLiteral("pid")).toInteger() != pid || c.value(QStringLiteral("terminated")).toBool())
          continue;
        result = 0;
        // Other signals change nothing: signal 0 merely tells whether a live copy with that pid
        // exists.
        const bool ends = (sig == SIGTERM && c.value(QStringLiteral("onTerm")).toString() != QLatin1String("ignore")) ||
                          (sig == SIGKILL && c.value(QStringLiteral("onKill")).toString() != QLatin1String("never"));
        if (ends) c[QStringLiteral("terminated")] = true;
        // JSON containers are handed out as copies, so a change has to be written back at each
        // level: the copy into its array, the array into apps, and apps into the document. Leave
        // one out and the terminated flag is lost.
        copies[k] = c;
      }
      *it = copies;
    }
    o[QStringLiteral("apps")] = apps;
    return true;
  });
  return result;
}
void SimRunningApps::add(const QString &bundleIdentifier, const Copy &copy) {
  store_.update([&](QJsonObject &o) {
    QJsonObject apps = o.value(QStringLiteral("apps")).toObject();
    QJsonArray copies = apps.value(bundleIdentifier).toArray();
    // Neither the pid nor the path is checked for duplicates; signal() goes through all entries
    // and reaches each live one with the pid.
    copies.append(copyJson(copy));
    apps[bundleIdentifier] = copies;
    o[QStringLiteral("apps")] = apps;
    return true;
  });
}
std::vector<std::pair<qint64, int>> SimRunningApps::signalled() const {
  std::vector<std::pair<qint64, int>> out;
  for (const QJsonValue &v : store_.load().value(QStringLiteral("signals")).toArray())
    out.emplace_back(v.toObject().value(QStringLiteral("pid")).toInteger(),
                     v.toObject().value(QStringLiteral("sig")).toInt());
  return out;
}

// Shows nothing and answers from a queue. With answers 1 and 0 prepared, the first alert returns
// 1, the second 0 and the third -1, as the queue is then empty. Taking an answer and recording the
// alert belong to one update, so two alerts cannot be given the same entry.
int SimAlerts::run(const QString &title, const QString &text, const QStringList &buttons) {
  int chosen = -1;
  store_.update([&](QJsonObject &o) {
    QJsonArray answers = o.value(QStringLiteral("answers")).toArray();
    if (!answers.isEmpty()) {
      // An entry that is not an integer is used up as well and counts as -1.
      chosen = answers.first().toInt(-1);
      answers.removeFirst();
    }
    o[QStringLiteral("answers")] = answers;
    QJsonArray shown = o.value(QStringLiteral("shown")).toArray();
    shown.append(QJsonObject{
        {"title", title}, {"text", text}, {"buttons", QJsonArray::fromStringList(buttons)}, {"chosen", chosen}});
    o[QStringLiteral("shown")] = shown;
    return true;
  });
  return chosen;
}
void SimAlerts::setAnswers(const QList<int> &answers) {
  QJsonArray a;
  for (int i : answers) a.append(i);
  // Replaces whatever is left of an earlier queue; it does not append.
  store_.set(QStringLiteral("answers"), a);
}
std::vector<SimAlerts::Shown> SimAlerts::shown() const {
  std::vector<Shown> out;
  for (const QJsonValue &v : store_.load().value(QStringLiteral("shown")).toArray()) {
    const QJsonObject o = v.toObject();
    QStringList buttons;
    for (const QJsonValue &b : o.value(QStringLiteral("buttons")).toArray()) buttons << b.toString();
    out.push_back({o.value(QStringLiteral("title")).toString(), o.value(QStringLiteral("text")).toString(), buttons,
                   o.value(QStringLiteral("chosen")).toInt(-1)});
  }
  return out;
}

// Records the call first, whoever answers it. A reply scripted for the method comes next, then the
// handler, and without either the call counts as undelivered.
ServiceConnection::Reply SimServiceConnection::call(const QString &serviceName, const QString &method,
                                                    const QVariantList &args) {
  std::optional<Reply> scripted;
  store_.update([&](QJsonObject &o) {
    QJsonArray calls = o.value(QStringLiteral("calls")).toArray();
    calls.append(
        QJsonObject{{"service", serviceName}, {"method", method}, {"args", QJsonArray::fromVariantList(args)}});
    o[QStringLiteral("calls")] = calls;
    // Scripts are found by method name alone, whatever the service name, and are not used up: the
    // same reply serves later calls until script() replaces it.
    const QJsonValue r = o.value(QStringLiteral("replies")).toObject().value(method);
    if (r.isObject()) {
      const QJsonObject ro = r.toObject();
      Reply reply;
      // A hand-written reply may leave fields out: it then counts as delivered, with no text and
      // an empty error.
      reply.delivered = ro.value(QStringLiteral("delivered")).toBool(true);
      if (ro.value(QStringLiteral("text")).isString()) reply.text = ro.value(QStringLiteral("text")).toString();
      reply.error = ro.value(QStringLiteral("error")).toString();
      scripted = reply;
    }
    return true;
  });
  if (scripted) return *scripted;
  if (!handler) return Reply{false, std::nullopt, QStringLiteral("no service")};
  // Called after the update has returned, so the work of the service, which may change other
  // stores, is not done in the middle of a change to this one.
  return handler(serviceName, method, args);
}
void SimServiceConnection::script(const QString &method, const Reply &reply) {
  store_.update([&](QJsonObject &o) {
    QJsonObject replies = o.value(QStringLiteral("replies")).toObject();
    QJsonObject r{{"delivered", reply.delivered}, {"error", reply.error}};
    // Null keeps "no text" apart from an empty text, which is read back as a text that is present.
    r["text"] = reply.text ? QJsonValue(*reply.text) : QJsonValue(QJsonValue::Null);
    replies[method] = r;
    o[QStringLiteral("replies")] = replies;
    return true;
  });
}
QJsonArray SimServiceConnection::calls() const { return store_.load().value(QStringLiteral("calls")).toArray(); }
std::optional<QString> SimCodeSignature::check(const QString &bundlePath) const {
  // Paths are compared as plain text, so the spelling given to setInvalid() has to be the one
  // checked later; a trailing slash makes it a different path.
  const QJsonValue reason = store_.load().value(QStringLiteral("invalid")).toObject().value(bundlePath);
  if (reason.isUndefined()) return std::nullopt;
  // A listed path is refused whatever the reason's type; a text reason is given as it stands.
  return reason.isString() ? reason.toString() : QStringLiteral("not genuine");
}
void SimCodeSignature::setInvalid(const QString &bundlePath, const std::optional<QString> &reason) {
  store_.update([&](QJsonObject &o) {
    QJsonObject invalid = o.value(QStringLiteral("invalid")).toObject();
    // Without a reason the entry is removed and not set to null, since check() refuses any path
    // that is listed at all.
    if (reason) invalid.insert(bundlePath, *reason);
    else invalid.remove(bundlePath);
    o.insert(QStringLiteral("invalid"), invalid);
    return true;
  });
}

// ---- content filter ----
namespace {
// Only an object counts as a prepared failure, so a missing field and the null written by
// filterErrorJson() both mean success. A failure without a domain gets the filter's own, and one
// without a code gets 0.
std::optional<ContentFilter::Error> filterErrorOf(const QJsonValue &v) {
  if (!v.isObject()) return std::nullopt;
  const QJsonObject e = v.toObject();
  return ContentFilter::Error{
      e.value(QStringLiteral("domain")).toString(QString::fromLatin1(ContentFilter::kErrorDomain)),
      e.value(QStringLiteral("code")).toInt(), e.value(QStringLiteral("text")).toString()};
}
QJsonValue filterErrorJson(const std::optional<ContentFilter::Error> &e) {
  if (!e) return QJsonValue::Null;
  return QJsonObject{{"domain", e->domain}, {"code", e->code}, {"text", e->description}};
}
// Writes only the fields that make up the filter's state. The failure settings, the hang flag and
// the save counter live in the same object and must come through unchanged.
void putFilterState(QJsonObject &o, const FilterState &s) {
  o.insert(QStringLiteral("enabled"), s.enabled);
  o.insert(QStringLiteral("description"), s.localizedDescription);
  const FilterConfiguration &c = s.configuration;
  // An absent configuration becomes null, and its other fields are not stored. load() then leaves
  // present at its default, because it takes up a configuration only from an object.
  if (!c.present) {
    o.insert(QStringLiteral("configuration"), QJsonValue::Null);
    return;
  }
  o.insert(QStringLiteral("configuration"),
           QJsonObject{{"filterSockets", c.filterSockets},
                       {"filterPackets", c.filterPackets},
                       {"vendorConfiguration", c.vendorConfiguration
                                                   ? QJsonValue(QJsonObject::fromVariantMap(*c.vendorConfiguration))
                                                   : QJsonValue(QJsonValue::Null)}});
}
} // namespace

void SimContentFilter::load(std::function<void(FilterState, std::optional<Error>)> done) {
  QJsonObject o;
  {
    QMutexLocker l(&m_);
    o = store_.load();
  }
  // The lock covers just the reading. The completion runs after its release, still within this
  // call, so it can call save() or a setter on the same filter.
  if (auto failed = filterErrorOf(o.value(QStringLiteral("failLoad")))) {
    done({}, failed);
    return;
  }
  FilterState s;
  s.enabled = o.value(QStringLiteral("enabled")).toBool();
  s.localizedDescription = o.value(QStringLiteral("description")).toString();
  if (const QJsonValue c = o.value(QStringLiteral("configuration")); c.isObject()) {
    const QJsonObject conf = c.toObject();
    s.configuration.present = true;
    s.configuration.filterSockets = conf.value(QStringLiteral("filterSockets")).toBool();
    s.configuration.filterPackets = conf.value(QStringLiteral("filterPackets")).toBool();
    // An empty object gives an empty vendor configuration that is present; null gives none.
    if (const QJsonValue vendor = conf.value(QStringLiteral("vendorConfiguration")); vendor.isObject())
      s.configuration.vendorConfiguration = vendor.toObject().toVariantMap();
  }
  done(s, std::nullopt);
}
void SimContentFilter::save(const FilterState &s, std::function<void(std::optional<Error>)> done) {
  std::optional<Error> failed;
  bool hang = false;
  {
    QMutexLocker l(&m_);
    QJsonObject o = store_.load();
    // Attempts are counted, not successes: a save that hangs or fails raises the number too. That
    // is why the document is written in each case, while the new state goes into it only when the
    // save is to succeed.
    o.insert(QStringLiteral("saves"), o.value(QStringLiteral("saves")).toInt() + 1);
    hang = o.value(QStringLiteral("hang")).toBool();
    failed = filterErrorOf(o.value(QStringLiteral("failSave")));
    if (!hang && !failed) putFilterState(o, s);
    store_.save(o);
  }
  // Hanging goes before a prepared failure: with both set, not even the error is reported.
  if (hang) return; // the system never answers: the completion is dropped
  done(failed);
}
void SimContentFilter::setFailLoad(const std::optional<Error> &e) {
  QMutexLocker l(&m_);
  store_.set(QStringLiteral("failLoad"), filterErrorJson(e));
}
void SimContentFilter::setFailSave(const std::optional<Error> &e) {
  QMutexLocker l(&m_);
  store_.set(QStringLiteral("failSave"), filterErrorJson(e));
}
void SimContentFilter::setHang(bool hang) {
  QMutexLocker l(&m_);
  store_.set(QStringLiteral("hang"), hang);
}
void SimContentFilter::setSaved(const FilterState &state) {
  QMutexLocker l(&m_);
  QJsonObject o = store_.load();
  // Puts a state in place as if it had been saved before: the counter stays, and the hang and
  // failure settings are not consulted.
  putFilterState(o, state);
  store_.save(o);
}
int SimContentFilter::saves() const {
  QMutexLocker l(&m_);
  return store_.load().value(QStringLiteral("saves")).toInt();
}

// ---- system extensions ----
namespace {
QJsonObject copyJson(const ExtensionProperties &p) {
  return QJsonObject{{"version", p.bundleVersion},
                     {"shortVersion", p.shortVersion},
                     {"enabled", p.enabled},
                     {"awaiting", p.awaitingUserApproval},
                     {"uninstalling", p.uninstalling}};
}
ExtensionProperties copyOf(const QJsonObject &o) {
  ExtensionProperties p;
  p.bundleVersion = o.value(QStringLiteral("version")).toString();
  p.shortVersion = o.value(QStringLiteral("shortVersion")).toString();
  p.enabled = o.value(QStringLiteral("enabled")).toBool();
  p.awaitingUserApproval = o.value(QStringLiteral("awaiting")).toBool();
  p.uninstalling = o.value(QStringLiteral("uninstalling")).toBool();
  return p;
}
// "name:argument" (the argument may itself hold colons) or "name".
std::pair<QString, QString> knobParts(const QString &knob) {
  // Only the first colon splits: "fail:error: 5" gives "fail" and "error: 5", "late:200" gives
  // "late" and "200", and "silent" has an empty argument.
  const qsizetype colon = knob.indexOf(u':');
  if (colon < 0) return {knob, QString()};
  return {knob.left(colon), knob.mid(colon + 1)};
}
// A delay in milliseconds; none unless the text is a whole non-negative number.
std::optional<Clock::Duration> delayOf(const QString &text) {
  // "200" is 200 ms and "0" a valid delay of none, whereas an empty text, "-5" and "1.5" give no
  // delay. The empty case is what makes a bare "approval" wait without a timer.
  bool ok = false;
  const qint64 ms = text.toLongLong(&ok);
  if (!ok || ms < 0) return std::nullopt;
  return Clock::Duration(ms);
}
} // namespace

// Holds the clock and the bundle by reference, so both must outlive it; Platform declares them
// ahead of the extensions and so destroys them later. Posted and timed work captures this and uses
// the anchor as its context, so that it is dropped when this object goes.
SimSystemExtensions::SimSystemExtensions(const QString &root, Clock &clock, const BundleInfo &bundle)
    : store_(root, QStringLiteral("extensions")), clock_(clock), bundle_(bundle), anchor_(std::make_unique<QObject>()) {
}

SimSystemExtensions::~SimSystemExtensions() = default;

// The extension is taken to carry the versions of the app's own bundle. They are looked up at each
// call, so a changed bundle counts from the next activation on; without a build number the version
// is empty.
ExtensionProperties SimSystemExtensions::beingActivated() const {
  ExtensionProperties p;
  p.bundleVersion = bundle_.buildString().value_or(QString());
  if (const auto v = bundle_.infoValue(QStringLiteral("CFBundleShortVersionString"))) p.shortVersion = v->toString();
  return p;
}

std::vector<ExtensionProperties> SimSystemExtensions::installed() const {
  std::vector<ExtensionProperties> out;
  for (const auto &v : store_.load().value(QStringLiteral("installed")).toArray()) out.push_back(copyOf(v.toObject()));
  return out;
}

void SimSystemExtensions::setInstalled(const std::vector<ExtensionProperties> &copies) {
  // The stored document is loaded first because the knobs and the recorded requests share it with
  // the list; only "installed" is replaced.
  QJsonObject o = store_.load();
  QJsonArray a;
  for (const auto &c : copies) a.append(copyJson(c));
  o.insert(QStringLiteral("installed"), a);
  store_.save(o);
}

QJsonArray SimSystemExtensions::requests() const { return store_.load().value(QStringLiteral("requests")).toArray(); }

void SimSystemExtensions::recordRequest(const QJsonObject &request) {
  QJsonObject o = store_.load();
  QJsonArray a = o.value(QStringLiteral("requests")).toArray();
  a.append(request);
  o.insert(QStringLiteral("requests"), a);
  store_.save(o);
}

void SimSystemExtensions::setPropertiesKnob(const QString &knob) { store_.set(QStringLiteral("properties"), knob); }
void SimSystemExtensions::setActivationKnob(const QString &knob) { store_.set(QStringLiteral("activation"), knob); }
void SimSystemExtensions::setAskReplace(const QString &knob) { store_.set(QStringLiteral("askReplace"), knob); }

// The copy waiting for approval is listed as such (a copy of another version stays as it is).
void SimSystemExtensions::markAwaiting(const ExtensionProperties &copy) {
  auto copies = installed();
  bool found = false;
  for (auto &c : copies) {
    // A copy on its way out is not revived, even with the same version: a new entry is added
    // beside it.
    if (c.uninstalling || c.bundleVersion != copy.bundleVersion) continue;
    c.enabled = false;
    c.awaitingUserApproval = true;
    found = true;
  }
  if (!found) {
    // With version 99 enabled and 100 waiting, both end up listed: 99 still enabled, 100 awaiting
    // approval. 99 gives way only in markActivated().
    ExtensionProperties waiting = copy;
    waiting.awaitingUserApproval = true;
    copies.push_back(waiting);
  }
  setInstalled(copies);
}

// After an activation the activated copy is the one installed, enabled; copies already on their way
// out stay listed. Replacing a copy of another version takes its tunnel down.
void SimSystemExtensions::markActivated(const ExtensionProperties &copy) {
  std::vector<ExtensionProperties> copies;
  bool replacesOther = false;
  for (const auto &c : installed()) {
    // Suppose 98 is uninstalling, 99 enabled and 100 activated: 98 is kept, 99 is dropped and the
    // tunnel goes down, and 100 is added. A waiting or enabled entry of version 100 itself matches
    // neither branch; it is left out and replaced by the fresh one below, without touching the
    // tunnel.
    if (c.uninstalling) copies.push_back(c);
    else if (c.bundleVersion != copy.bundleVersion) replacesOther = true;
  }
  if (replacesOther) tearDownTunnel();
  ExtensionProperties active = copy;
  active.enabled = true;
  active.awaitingUserApproval = false;
  active.uninstalling = false;
  copies.push_back(active);
  setInstalled(copies);
}

// The old extension's process ends, and with it the tunnel it carried: the system changes the status in
// "tunnel.json" under the file's lock, as any other process would, and every client watching the sim
// folder (this process's tunnel backend among them) takes the change over and is notified. A tunnel
// that is not up (or not persisted) is left as it is.
void SimSystemExtensions::tearDownTunnel() const {
  const QString folder = store_.folder();
  // With no folder nothing is kept on disk, so there is no tunnel document to change.
  if (folder.isEmpty()) return;
  SimStore(folder, QStringLiteral("tunnel")).update([](QJsonObject &o) {
    const QJsonValue status = o.value(QStringLiteral("status"));
    if (!status.isDouble() || !tunnelStatusIsUp(status.toInt())) return false;
    o.insert(QStringLiteral("status"), 1);
    return true;
  });
}

void SimSystemExtensions::properties(const QString &identifier, PropertiesDelegate delegate) {
  recordRequest(QJsonObject{{"kind", "properties"}, {"identifier", identifier}});
  const QString knob = store_.load().value(QStringLiteral("properties")).toString();
  const auto [name, argument] = knobParts(knob);
  auto answer = [this, delegate] {
    // The list is read when the answer is given, not when it is asked for: with "late:500" it
    // includes copies changed during those 500 ms.
    if (delegate.found) delegate.found(installed());
  };
  // The request is already recorded, but no callback of the delegate will run.
  if (name == QLatin1String("silent")) return;
  if (name == QLatin1String("finish")) {
    postToMain(anchor_.get(), [delegate] {
      // The request ends without a list: found is not called, so a caller cannot count on hearing
      // it before finished.
      if (delegate.finished) delegate.finished(0);
    });
  } else if (name == QLatin1String("fail")) {
    postToMain(anchor_.get(), [delegate, text = argument] {
      if (delegate.failed) delegate.failed(kFailed, text);
    });
  } else if (name == QLatin1String("late") && delayOf(argument)) {
    clock_.singleShot(*delayOf(argument), anchor_.get(), answer);
  } else {
    if (!name.isEmpty() && name != QLatin1String("answer"))
      qWarning("sim extensions: unusable properties knob \"%s\", answering at once", qPrintable(knob));
    postToMain(anchor_.get(), answer);
  }
}

void SimSystemExtensions::activate(const QString &identifier, ActivationDelegate delegate) {
  const ExtensionProperties next = beingActivated();
  recordRequest(QJsonObject{{"kind", "activate"}, {"identifier", identifier}, {"version", next.bundleVersion}});
  // The version and both knobs are fixed here, before the work is queued, so changing a knob
  // afterwards affects only later activations. The installed copies are read when the queued work
  // runs.
  const QJsonObject o = store_.load();
  const QString knob = o.value(QStringLiteral("activation")).toString(QStringLiteral("ok"));
  const QString ask = o.value(QStringLiteral("askReplace")).toString(QStringLiteral("differs"));
  postToMain(anchor_.get(), [this, delegate, next, knob, ask] {
    // The replacement question comes first, about the installed copy that is not on its way out.
    for (const auto &copy : installed()) {
      if (copy.uninstalling) continue;
      const bool differs = copy.bundleVersion != next.bundleVersion;
      // With 99 installed and 100 coming, "differs" and "always" ask and "never" does not; with
      // 100 on both sides only "always" asks. Either way the loop stops at the first copy that is
      // not uninstalling, so there is at most one question.
      if (ask == QLatin1String("never") || (ask != QLatin1String("always") && !differs)) break;
      // A delegate without a replace callback agrees to the replacement.
      const bool replace = delegate.replace ? delegate.replace(copy, next) : true;
      recordRequest(QJsonObject{{"kind", "replace"},
                                {"from", copy.bundleVersion},
                                {"to", next.bundleVersion},
                                {"answer", replace ? "replace" : "cancel"}});
      // A refusal ends the activation before the activation knob is looked at, and the installed
      // list stays as it was.
      if (!replace) {
        if (delegate.failed) delegate.failed(kCancelled, QStringLiteral("The request was cancelled"));
        return;
      }
      break;
    }
    const auto [name, argument] = knobParts(knob);
    if (name == QLatin1String("silent")) return;
    if (name == QLatin1String("fail")) {
      if (delegate.failed) delegate.failed(kFailed, argument);
      return;
    }
    // The user approves a copy once: activating the same version again asks nothing.
    const auto approvedBefore = [this, &next] {
      const auto copies = installed();
      // The copy has to be enabled: one that is merely waiting has not been approved, so
      // activating it again goes through the approval once more.
      return std::any_of(copies.begin(), copies.end(), [&next](const ExtensionProperties &c) {
        return c.enabled && !c.uninstalling && c.bundleVersion == next.bundleVersion;
      });
    };
    if (name == QLatin1String("approval") && !approvedBefore()) {
      markAwaiting(next);
      // Approved once: by the timer or by approvePending(), whichever comes first.
      auto approve = std::make_shared<std::function<void()>>([this, delegate, next] {
        // The list is updated before the delegate hears of the end, so a callback that asks for
        // the installed copies finds the new one enabled.
        markActivated(next);
        if (delegate.finished) delegate.finished(0);
      });
      // The timer and pendingApproval_ hold copies of this lambda that share one function through
      // the pointer. Whichever runs first takes the function out and leaves it empty, and the
      // other returns at the check. Emptying it before the run also covers a second call made from
      // within the finished callback.
      auto once = [approve] {
        if (!*approve) return;
        auto run = std::move(*approve);
        *approve = nullptr;
        run();
      };
      // Set before the delegate is told, so that it can call approvePending() from inside
      // needsUserApproval; a timer started afterwards then finds nothing left to do.
      pendingApproval_ = once;
      if (delegate.needsUserApproval) delegate.needsUserApproval();
      // "approval:200" approves by itself after 200 ms; a bare "approval" stays pending until
      // approvePending() is called.
      if (const auto delay = delayOf(argument)) clock_.singleShot(*delay, anchor_.get(), once);
      else if (!argument.isEmpty())
        qWarning("sim extensions: approval delay \"%s\" is not a number of ms; waiting for approvePending()",
                 qPrintable(argument));
      return;
    }
    // "approval" also gets here, when this version was approved before, and then completes like
    // "ok" without a warning.
    if (name != QLatin1String("ok") && name != QLatin1String("approval"))
      qWarning("sim extensions: unknown activation knob \"%s\", completing", qPrintable(name));
    markActivated(next);
    if (delegate.finished) delegate.finished(0);
  });
}

void SimSystemExtensions::approvePending() {
  // Taken out and cleared before it runs, so that an approval stored during the call is not wiped
  // afterwards. With nothing pending the call has no effect.
  auto approve = std::move(pendingApproval_);
  pendingApproval_ = nullptr;
  if (approve) approve();
}

} // namespace tessel
