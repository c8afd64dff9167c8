// A stand-in for a desktop panel's status-notifier watcher on a private session bus: it owns
// org.kde.StatusNotifierWatcher, says a host is there, and accepts items. Each registration is printed
// to stdout as "item <service as given> <sender>"; "ready" once the name is owned.
//   tessel-fakewatcher [--delay MS]   (own the name only after MS milliseconds)
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <cstdio>

namespace {

void say(const QString &line) {
  const QByteArray b = line.toUtf8() + '\n';
  std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
  std::fflush(stdout);
}

} // namespace

class FakeWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return items_; }

public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString &service) {
    const QString sender = message().service();
    // An item may name itself by an object path on its own connection.
    const QString item = service.startsWith(QLatin1Char('/')) ? sender + service : service;
    items_ << item;
    say(QStringLiteral("item %1 %2").arg(service, sender));
    Q_EMIT StatusNotifierItemRegistered(item);
  }
  void RegisterStatusNotifierHost(const QString &) {}

Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString &service);
  void StatusNotifierItemUnregistered(const QString &service);
  void StatusNotifierHostRegistered();

private:
  QStringList items_;
};

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  int delay = 0;
  if (const qsizetype at = args.indexOf(QStringLiteral("--delay")); at > 0 && at + 1 < args.size())
    delay = args.at(at + 1).toInt();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    say(QStringLiteral("no session bus"));
    return 1;
  }
  FakeWatcher watcher;
  // The object first, so that whoever sees the name appear finds the watcher behind it.
  if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                              QDBusConnection::ExportAllProperties)) {
    say(QStringLiteral("cannot register the object"));
    return 1;
  }
  QTimer::singleShot(delay, &app, [&bus] {
    if (!bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
      say(QStringLiteral("cannot own the name"));
      QCoreApplication::exit(1);
      return;
    }
    say(QStringLiteral("ready"));
  });
  return QCoreApplication::exec();
}

#include "fakewatcher.moc"
