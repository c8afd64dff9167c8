#pragma once
// The login item as an XDG autostart entry, and "opened at login" as the argument that entry passes.
#include "../loginitem.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tessel {

class BundleInfo;

// "<folder>/app.tesselvpn.desktop" ($XDG_CONFIG_HOME/autostart): a desktop entry that starts the
// bundle's executable with "-opened-at-login". Status: 0 no entry, 1 an enabled entry whose program
// exists, 2 an entry the user disabled in the desktop's start-up settings (Hidden=true or
// X-GNOME-Autostart-enabled=false), 3 an enabled entry whose program is gone (or an entry that cannot be
// read). Registering writes the entry atomically with mode 0644; unregistering deletes it.
class AutostartLoginItem final : public LoginItem {
public:
  static constexpr char kFileName[] = "app.tesselvpn.desktop";
  static constexpr char kArgument[] = "-opened-at-login";
  // Entries are small; a bigger file is not read (it counts as unreadable).
  static constexpr qint64 kMaxEntryBytes = qint64{64} * 1024;

  AutostartLoginItem(QString folder, const BundleInfo &bundle);
  QString entryPath() const;

  int status() const override;
  std::optional<QString> registerItem() override;
  std::optional<QString> unregisterItem() override;

  // The pieces, public for tests.
  // The Exec value (already escaped as a desktop-entry string) that starts program with kArgument;
  // none when the path holds a control character, which no quoting can carry.
  static std::optional<QString> execValue(const QString &program);
  // The whole entry for program; none as for execValue.
  static std::optional<QByteArray> entryFor(const QString &program);
  // An Exec value split back into its arguments (string escapes, quoting and "%%" undone; other field
  // codes dropped); none when it is not well formed.
  static std::optional<QStringList> splitExec(const QString &value);
  struct Entry {
    bool disabled = false; // Hidden=true or X-GNOME-Autostart-enabled=false
    QString exec;          // the raw Exec value; empty when missing
  };
  // The [Desktop Entry] group of an entry file; none when there is no such group.
  static std::optional<Entry> parse(const QByteArray &bytes);

private:
  QString folder_;
  const BundleInfo &bundle_;
};

// Opened at login exactly when an argument after the program's name is "-opened-at-login".
class ArgumentLaunchContext final : public LaunchContext {
public:
  explicit ArgumentLaunchContext(QStringList arguments) : arguments_(std::move(arguments)) {}
  // Whether the argument list (arguments[0] being the program) carries the login marker.
  static bool hasLoginArgument(const QStringList &arguments);

protected:
  bool workOutOpenedAtLogin() const override { return hasLoginArgument(arguments_); }

private:
  QStringList arguments_;
};

} // namespace tessel
