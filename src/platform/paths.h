#pragma once
// Paths port: the application's fixed folder locations (macOS names, Linux mapping in
// docs/platform-linux.md). Every location is a plain absolute path; an empty optional means "the system
// reports none". Nothing here creates folders.
#include <QString>
#include <optional>

namespace tessel {

class Paths {
public:
  virtual ~Paths() = default;
  // The user's home folder from the user database (getpwuid(getuid())->pw_dir), else the process home.
  virtual QString home() const = 0;
  // Per-user "Library/Application Support" (on Linux the XDG data home).
  virtual QString librarySupport() const = 0;
  // The shared app-group container "<team>.group.app.tesselvpn"; none when the system gives none.
  virtual std::optional<QString> groupContainer() const = 0;
  // The first per-user application-support folder the system reports for this (sandboxed) app, used
  // unchanged as the second state folder; none when the system reports none.
  virtual std::optional<QString> privateSupport() const = 0;
  // The application's own caches folder (holds only this application's data); none when unknown.
  virtual std::optional<QString> caches() const = 0;
  // Where installed copies of the application live ("/Applications" on macOS).
  virtual QString applications() const = 0;
  // The folder shared by all local users ("/Users/Shared" on macOS).
  virtual QString usersShared() const = 0;
  // Runtime folder shared by the processes of this machine (system-wide signals).
  virtual QString runtimeShared() const = 0;
  // Where the desktop looks for the user's start-at-login entries (on Linux the XDG autostart folder,
  // $XDG_CONFIG_HOME/autostart).
  virtual QString autostart() const = 0;
  // The per-user folder of the one-application lock and the start lock (shared/applock.h): on Linux
  // $XDG_RUNTIME_DIR/app.tesselvpn, else the XDG state home's app.tesselvpn.
  virtual QString lockFolder() const = 0;
};

} // namespace tessel
