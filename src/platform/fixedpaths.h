#pragma once
#include "paths.h"

#include <QProcessEnvironment>

namespace tessel {

// Paths given as plain values. The Linux backend fills them from the XDG environment; the sim backend
// from one root folder, and tests change single entries (for example drop the group container).
class FixedPaths final : public Paths {
public:
  struct Values {
    QString home;
    QString librarySupport;
    std::optional<QString> groupContainer;
    std::optional<QString> privateSupport;
    std::optional<QString> caches;
    QString applications;
    QString usersShared;
    QString runtimeShared;
    QString autostart;
    QString lockFolder;
  };
  explicit FixedPaths(Values v) : v_(std::move(v)) {}
  Values &values() { return v_; }

  QString home() const override { return v_.home; }
  QString librarySupport() const override { return v_.librarySupport; }
  std::optional<QString> groupContainer() const override { return v_.groupContainer; }
  std::optional<QString> privateSupport() const override { return v_.privateSupport; }
  std::optional<QString> caches() const override { return v_.caches; }
  QString applications() const override { return v_.applications; }
  QString usersShared() const override { return v_.usersShared; }
  QString runtimeShared() const override { return v_.runtimeShared; }
  QString autostart() const override { return v_.autostart; }
  QString lockFolder() const override { return v_.lockFolder; }

  // Every folder under one root: <root>/home, <root>/home/.local/share, … (TESSEL_ROOT).
  static Values underRoot(const QString &root, const QString &teamId);
  // The Linux defaults: getpwuid home, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME, /opt/Applications, …
  static Values fromEnvironment(const QProcessEnvironment &env, const QString &teamId);
  // TESSEL_ROOT made absolute; empty when it is not set.
  static QString rootOf(const QProcessEnvironment &env);
  // The folders of a process started with env: underRoot(rootOf(env)) when re-rooted, else
  // fromEnvironment. Every composition root (the app's, the installer service's) takes them from here.
  static Values forProcess(const QProcessEnvironment &env, const QString &teamId);

private:
  Values v_;
};

// "<team>.group.app.tesselvpn"
QString groupIdentifier(const QString &teamId);

} // namespace tessel
