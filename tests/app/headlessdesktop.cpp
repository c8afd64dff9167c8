/*
 * Gives a test a private X server and D-Bus session bus as child processes, starts the app on them
 * and reads back its windows and tray menu. The constructor brings up the X server, then the bus;
 * the watcher, the monitor and the app need the display number or bus address found there, so
 * error() must be checked first. Helper processes report through their standard output, which is
 * consumed line by line: what one call has read past is gone for the next. Menus are read and
 * clicked over the test's own bus connection, and both kinds of menu listing are reduced to the
 * same text lines for comparison.
 */
#include "headlessdesktop.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUuid>
#include <atomic>

namespace tessel::test {

namespace {

const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
// Limit in milliseconds for one start-up wait and for one runX() command; the constructor can
// spend it twice, once for each server.
constexpr int kStartMs = 10000;

// Reads lines from a starting process until `want` matches one (or the time is up).
QString waitForLine(QProcess &p, const QRegularExpression &want, int ms) {
  QDeadlineTimer deadline(ms);
  QByteArray seen;
  while (!deadline.hasExpired()) {
    while (p.canReadLine()) {
      const QString line = QString::fromUtf8(p.readLine()).trimmed();
      if (want.match(line).hasMatch()) return line;
    }
    // Checked only after the buffer is drained, so the last lines of a process that has already
    // exited still count.
    if (p.state() == QProcess::NotRunning) break;
    p.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
  }
  return {};
}

// Takes up to six seconds for a process that ignores SIGTERM. One that never started counts as not
// running and returns at once.
void end(QProcess &p) {
  if (p.state() == QProcess::NotRunning) return;
  p.terminate();
  if (!p.waitForFinished(3000)) {
    p.kill();
    p.waitForFinished(3000);
  }
}

// One layout node: (ia{sv}av).
DBusMenuEntry readEntry(const QDBusArgument &node, QList<DBusMenuEntry> *children) {
  DBusMenuEntry e;
  QVariantMap props;
  node.beginStructure();
  node >> e.id >> props;
  node.beginArray();
  while (!node.atEnd()) {
    QDBusVariant child;
    node >> child;
    if (children) children->append(readEntry(qvariant_cast<QDBusArgument>(child.variant()), nullptr));
  }
  node.endArray();
  node.endStructure();
  e.label = props.value(QStringLiteral("label")).toString();
  // A dbusmenu server may leave out properties that have their default value, so a missing
  // "enabled" or "visible" has to read as true.
  e.enabled = props.value(QStringLiteral("enabled"), true).toBool();
  e.visible = props.value(QStringLiteral("visible"), true).toBool();
  e.separator = props.value(QStringLiteral("type")).toString() == QLatin1String("separator");
  e.toggleType = props.value(QStringLiteral("toggle-type")).toString();
  e.toggleState = props.value(QStringLiteral("toggle-state"), -1).toInt();
  return e;
}

// A failed property read arrives as an invalid variant, which casts to an empty path, so it ends
// in the same message as an absent property.
QString menuPath(const QDBusConnection &bus, const QString &service, QString *why) {
  const QVariant menu = itemProperty(bus, service, QStringLiteral("Menu"));
  const QString path = qvariant_cast<QDBusObjectPath>(menu).path();
  if (path.isEmpty() && why) *why = QStringLiteral("the item has no Menu property");
  return path;
}

} // namespace

QStringList HeadlessDesktop::missingPrograms() {
  QStringList missing;
  // These are the programs the constructor, monitorBus() and windows() start by name; a new helper
  // program belongs in this list too.
  for (const char *name : {"Xvfb", "dbus-daemon", "dbus-monitor", "xwininfo"})
    if (QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty()) missing << QString::fromLatin1(name);
  return missing;
}

HeadlessDesktop::HeadlessDesktop() {
  // QtDBus keeps connections by name for the whole process, so each desktop needs its own name:
  // the first gets "headless-desktop-1", the next "headless-desktop-2".
  static std::atomic<int> count{0};
  connectionName_ = QStringLiteral("headless-desktop-%1").arg(++count);
  // The server picks a free display itself and writes its number to our end of stdout.
  xvfb_.setProcessChannelMode(QProcess::SeparateChannels);
  xvfb_.start(QStringLiteral("Xvfb"),
              {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
               QStringLiteral("1440x900x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
  // Only a line made up wholly of digits counts; "99" becomes the display ":99".
  const QString number = waitForLine(xvfb_, QRegularExpression(QStringLiteral("^\\d+$")), kStartMs);
  if (number.isEmpty()) {
    error_ = QStringLiteral("Xvfb gave no display: ") + QString::fromUtf8(xvfb_.readAllStandardError());
    return;
  }
  display_ = QLatin1Char(':') + number;
  // With --nofork the daemon stays our direct child, so ending busDaemon_ ends the bus itself.
  busDaemon_.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
  busAddress_ = waitForLine(busDaemon_, QRegularExpression(QStringLiteral("^unix:")), kStartMs);
  if (busAddress_.isEmpty()) {
    error_ = QStringLiteral("dbus-daemon gave no address: ") + QString::fromUtf8(busDaemon_.readAllStandardError());
    return;
  }
  if (!bus().isConnected()) error_ = QStringLiteral("cannot connect to the bus: ") + bus().lastError().message();
}

HeadlessDesktop::~HeadlessDesktop() {
  // The bus's clients end before the bus does. The named connection is dropped explicitly because
  // QtDBus would otherwise keep it beyond this object's life.
  end(monitor_);
  end(watcher_);
  QDBusConnection::disconnectFromBus(connectionName_);
  end(busDaemon_);
  end(xvfb_);
}

QDBusConnection HeadlessDesktop::bus() const {
  // This looks up an existing connection by name and gives an unconnected one if there is none.
  // The first call with an address connects; later calls share that connection.
  QDBusConnection c(connectionName_);
  if (c.isConnected() || busAddress_.isEmpty()) return c;
  return QDBusConnection::connectToBus(busAddress_, connectionName_);
}

void HeadlessDesktop::addTo(QProcessEnvironment &env) const {
  env.insert(QStringLiteral("DISPLAY"), display_);
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
  // Without this an inherited platform setting could put the app's windows somewhere other than
  // the X server that windows() queries.
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
}

bool HeadlessDesktop::startWatcher(int delayMs) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  addTo(env);
  watcher_.setProcessEnvironment(env);
  watcher_.start(QStringLiteral(TESSEL_FAKEWATCHER_EXE), {QStringLiteral("--delay"), QString::number(delayMs)});
  // With a delay, true means only that the process runs. Its "ready" line is not awaited here;
  // registrations() drops it later, as it does not begin with "item ".
  if (delayMs > 0) return watcher_.waitForStarted(kStartMs);
  return waitForLine(watcher_, QRegularExpression(QStringLiteral("^ready$")), kStartMs) == QLatin1String("ready");
}

QStringList HeadlessDesktop::registrations() {
  // Does not wait: it takes only what QProcess has already buffered and adds it to registrations_,
  // so earlier registrations are kept between calls.
  while (watcher_.canReadLine()) {
    const QString line = QString::fromUtf8(watcher_.readLine()).trimmed();
    if (line.startsWith(QLatin1String("item "))) registrations_ << line.mid(5);
  }
  return registrations_;
}

QString HeadlessDesktop::itemService(int waitMs) {
  QDeadlineTimer deadline(waitMs);
  for (;;) {
    // Buffered output is looked at before the deadline, so a wait of 0 still finds a registration
    // that has already arrived. For "/StatusNotifierItem :1.7" the second field, ":1.7", is the
    // result.
    const QStringList seen = registrations();
    if (!seen.isEmpty()) {
      // Items register by a bus name, or by a path on their own connection: either way the sender
      // serves the item's objects.
      return seen.first().section(QLatin1Char(' '), 1, 1);
    }
    if (deadline.hasExpired() || watcher_.state() == QProcess::NotRunning) return {};
    watcher_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
  }
}

bool HeadlessDesktop::monitorBus(const QString &rule) {
  // Must be called before the traffic of interest. The wait below consumes output up to the
  // NameLost line, so seenOnBus() starts reading after it.
  monitor_.start(QStringLiteral("dbus-monitor"), {QStringLiteral("--address"), busAddress_, rule});
  // Becoming a monitor drops its name: from then on it sees the traffic.
  return !waitForLine(monitor_, QRegularExpression(QStringLiteral("member=NameLost")), kStartMs).isEmpty();
}

bool HeadlessDesktop::seenOnBus(const QString &text, int waitMs) {
  // Escaping makes `text` match literally, within a single line. The search consumes output
  // through the match, so several texts must be asked for in the order they appear on the bus.
  return !waitForLine(monitor_, QRegularExpression(QRegularExpression::escape(text)), waitMs).isEmpty();
}

QByteArray HeadlessDesktop::runX(const QString &program, const QStringList &args, bool *ok) const {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), display_);
  p.setProcessEnvironment(env);
  p.start(program, args);
  // A program that cannot start, runs over the limit, crashes or exits with a nonzero code gives
  // false; whatever it printed is returned all the same.
  const bool finished = p.waitForFinished(kStartMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  if (ok) *ok = finished;
  return p.readAllStandardOutput();
}

QList<XWindow> HeadlessDesktop::windows() const {
  QList<XWindow> out;
  // Lines like: 0x200007 "ВармоVPN": ("TesselVPN.gui" "ВармоVPN")  480x600+0+0  +0+0
  static const QRegularExpression child(QStringLiteral("^\\s*(0x[0-9a-fA-F]+) \"(.*)\": \\("));
  const QString tree =
      QString::fromUtf8(runX(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-children")}));
  // The listing gives ids and names, and a second xwininfo per id gives the details. A window
  // without a name is listed without quotes and does not match the pattern.
  for (const QString &line : tree.split(QLatin1Char('\n'))) {
    const auto m = child.match(line);
    if (!m.hasMatch()) continue;
    bool ok = false;
    const QString info =
        QString::fromUtf8(runX(QStringLiteral("xwininfo"), {QStringLiteral("-id"), m.captured(1)}, &ok));
    if (!ok) continue; // gone meanwhile
    const auto number = [&info](const char *label) {
      // Multiline mode lets ^ match at each line of the output, and the optional minus covers
      // windows placed left of or above the screen. A label that is not found yields 0.
      const QRegularExpression re(QStringLiteral("^\\s*%1:\\s*(-?\\d+)").arg(QString::fromLatin1(label)),
                                  QRegularExpression::MultilineOption);
      return re.match(info).captured(1).toInt();
    };
    XWindow w;
    w.id = m.captured(1);
    w.name = m.captured(2);
    w.geometry =
        QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height"));
    w.viewable = info.contains(QLatin1String("Map State: IsViewable"));
    w.overrideRedirect = info.contains(QLatin1String("Override Redirect State: yes"));
    out << w;
  }
  return out;
}

QList<XWindow> HeadlessDesktop::mainWindows(const QString &name) const {
  QList<XWindow> out;
  for (const XWindow &w : windows())
    if (w.name == name && w.viewable && !w.overrideRedirect) out << w;
  return out;
}

QVariant itemProperty(const QDBusConnection &bus, const QString &service, const QString &name) {
  QDBusMessage get =
      QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << kItemInterface << name;
  const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
  // An error reply or a timeout gives an invalid QVariant. Structured values such as ToolTip come
  // back as a QDBusArgument that the caller must unpack.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
}

QList<DBusMenuEntry> readMenu(const QDBusConnection &bus, const QString &service, QString *why) {
  const QString path = menuPath(bus, service, why);
  if (path.isEmpty()) return {};
  QDBusMessage get = QDBusMessage::createMethodCall(service, path, kMenuInterface, QStringLiteral("GetLayout"));
  // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list asks for all
  // properties. The reply holds a revision, then the layout.
  get << 0 << -1 << QStringList();
  const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
    if (why) *why = QStringLiteral("GetLayout failed: ") + reply.errorMessage();
    return {};
  }
  QList<DBusMenuEntry> children;
  // The root's own entry is dropped; its children are the menu. An empty menu and a failure both
  // return an empty list, but only a failure sets `why`.
  readEntry(qvariant_cast<QDBusArgument>(reply.arguments().at(1)), &children);
  return children;
}

bool clickMenu(const QDBusConnection &bus, const QString &service, int id) {
  const QString path = menuPath(bus, service, nullptr);
  if (path.isEmpty()) return false;
  QDBusMessage event = QDBusMessage::createMethodCall(service, path, kMenuInterface, QStringLiteral("Event"));
  // The argument types make up the call's signature, "isvu": the wrapped 0 is sent as a variant
  // and 0u as an unsigned timestamp. A reply shows that the event was delivered, so callers still
  // poll for its effect.
  event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
  return bus.call(event, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

QStringList menuLines(const QList<DBusMenuEntry> &entries) {
  QStringList out;
  for (const DBusMenuEntry &e : entries) {
    if (!e.visible) continue;
    if (e.separator) {
      out << QStringLiteral("separator");
      continue;
    }
    QString line = e.label + (e.enabled ? QStringLiteral(" enabled") : QStringLiteral(" disabled"));
    // A toggle state of -1 (not given) also reads as unchecked. A checkmark entry "A" with state 1
    // becomes "A enabled checkmark checked".
    if (!e.toggleType.isEmpty())
      line += QLatin1Char(' ') + e.toggleType +
              (e.toggleState == 1 ? QStringLiteral(" checked") : QStringLiteral(" unchecked"));
    out << line;
  }
  return out;
}

QStringList menuLines(const QByteArray &tesselctlMenu) {
  QStringList out;
  // Invalid JSON yields an empty list. The wording must stay identical to the other overload's,
  // since tests compare the two lists directly.
  for (const QJsonValue &v : QJsonDocument::fromJson(tesselctlMenu).array()) {
    const QJsonObject item = v.toObject();
    if (item.value(QStringLiteral("key")).toString() == QLatin1String("separator")) {
      out << QStringLiteral("separator");
      continue;
    }
    QString line =
        item.value(QStringLiteral("text")).toString() +
        (item.value(QStringLiteral("enabled")).toBool() ? QStringLiteral(" enabled") : QStringLiteral(" disabled"));
    // The one item with a check mark shows it on or off.
    if (item.value(QStringLiteral("key")).toString() == QLatin1String("menu.autostart"))
      line += item.value(QStringLiteral("checked")).toBool() ? QStringLiteral(" checkmark checked")
                                                             : QStringLiteral(" checkmark unchecked");
    out << line;
  }
  return out;
}

// Stopping here gives the app its SIGTERM first; QProcess's own destructor would kill it outright.
AppProcess::~AppProcess() { stop(); }

bool AppProcess::start(const QProcessEnvironment &env, const QStringList &args) {
  process_.setProcessEnvironment(env);
  // Started before the launch, so elapsed() includes the time taken to spawn the process.
  since_.start();
  // The build tree's copy is not installed: without "-no-install" it would offer the install and end.
  process_.start(QStringLiteral(TESSEL_APP_EXE), QStringList{QStringLiteral("-no-install")} + args);
  return process_.waitForStarted(kStartMs);
}

bool AppProcess::stop() {
  // A process that never started or has already ended counts as stopped cleanly, so a repeated
  // stop() returns true even after a kill.
  if (process_.state() == QProcess::NotRunning) return true;
  process_.terminate();
  if (process_.waitForFinished(2000)) return true;
  // Not an error of this test: the process is ended all the same.
  process_.kill();
  process_.waitForFinished(3000);
  return false;
}

} // namespace tessel::test
