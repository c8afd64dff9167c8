#pragma once
// Workspace (open URLs and files, launch bundles, bring the app forward) and RunningApps (other
// running copies).
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace tessel {

class Workspace {
public:
  virtual ~Workspace() = default;
  virtual bool openURL(const QString &url) = 0;
  virtual bool openFile(const QString &path) = 0;
  // Launches the bundle at path with arguments; error description on failure.
  virtual std::optional<QString> launch(const QString &bundlePath, const QStringList &arguments) = 0;
  // Opens the user's mail program with a new message to `to` (subject, body, the files attached),
  // leaving the sending to the user. True once a mail program has taken it; false when there is none
  // (the caller falls back to reveal()). Arguments reach the program as they are, never through a shell.
  virtual bool composeMail(const QString &to, const QString &subject, const QString &body,
                           const QStringList &attachments) {
    (void)to, (void)subject, (void)body, (void)attachments;
    return false;
  }
  // Shows the file in the user's file manager (its folder opened); false when nothing opened it.
  virtual bool reveal(const QString &path) {
    (void)path;
    return false;
  }
  // Brings this application to the front, ahead of the others (a window of ours is about to ask the
  // user something). A front end without windows has nothing to bring forward.
  virtual void activateApp() {}
};

struct RunningApp {
  qint64 pid = 0;
  QString bundlePath;
  bool terminated = false;
};

class RunningApps {
public:
  virtual ~RunningApps() = default;
  virtual std::vector<RunningApp> running(const QString &bundleIdentifier) const = 0;
  virtual qint64 currentPid() const = 0;
  // Sends sig to the running copy pid (0: only probes whether it still exists). 0 on success, else the
  // errno (ESRCH once it has ended). Only a copy the port lists is ever signalled: a pid that is not a
  // running copy of ours gets ESRCH and no signal.
  virtual int signal(qint64 pid, int sig) = 0;
};

} // namespace tessel
