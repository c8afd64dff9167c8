#include "userexclusions.h"

#include "core/lists/blocklist.h"
#include "core/log/vpnlog.h"
#include "core/state/appfiles.h"
#include "platform/platform.h"
#include "platform/tunnelmanagers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QUuid>
#include <algorithm>

namespace tessel {

UserExclusions::UserExclusions(Platform &platform, QObject *parent) : QObject(parent), platform_(platform) {}

std::optional<Overrides> UserExclusions::readStored() const { return AppFiles::read<Overrides>(Overrides::kFile); }

// A copy that does not decode is moved aside, so that the write that follows loses none of its bytes.
std::optional<Overrides> UserExclusions::readForUpdate() const {
  return AppFiles::readForRewrite<Overrides>(Overrides::kFile);
}

std::optional<Overrides> UserExclusions::readLatest() const {
  AppFiles::Exclusive held;
  return readStored();
}

Overrides UserExclusions::loadDroppingCovered() const { return droppingCovered(Overrides::empty()); }

Overrides UserExclusions::droppingCovered(const Overrides &current) const {
  // Another process (tesselctl beside the window) may have added an entry since this one read: the
  // file as it is now is what gets cleaned, and what this process goes on with.
  AppFiles::Exclusive held;
  // Read as it is: an undecodable file is left alone here (it runs at every start, also of commands
  // that only read), and the next add moves it aside.
  const std::optional<Overrides> stored = readStored();
  const Overrides &base = stored ? *stored : current;
  const auto isDomain = [](const UserExclusion &e) { return e.kind == QLatin1String("domain"); };
  if (std::none_of(base.mine.begin(), base.mine.end(), isDomain)) return base;
  // One set of the stored list for both the file and the value in memory.
  const BlockList::NameSet known(BlockList::read(*platform_.bundle));
  if (known.empty()) return base;
  // An unreadable file is left as it is.
  if (!stored) return BlockList::withoutCovered(current, known);
  Overrides out;
  BlockList::writeWithoutCovered(*stored, known, &out);
  return out;
}

void UserExclusions::dropCovered(const Overrides &current) { Q_EMIT changed(droppingCovered(current)); }

std::optional<Error> UserExclusions::add(const Overrides &current, const QString &kind, const QString &value,
                                         const QString &note) {
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  std::optional<Error> failed;
  Overrides next;
  {
    // Another process (tesselctl beside the window) may have added an entry since this one read.
    AppFiles::Exclusive held;
    next = readForUpdate().value_or(current);
    next.mine.push_back(UserExclusion{id, kind, value, note, true});
    try {
      AppFiles::write(next, Overrides::kFile);
    } catch (const Error &e) {
      failed = e;
    }
  }
  Q_EMIT changed(next);
  VPNLog::event(QStringLiteral("local.add"), QStringLiteral("kind=") + kind + QStringLiteral(" value=") + value);
  return failed;
}

void UserExclusions::notifyTunnel(TunnelManager *manager, int status, const Overrides &overrides, bool routes) {
  if (!manager || !manager->isProviderSession() || status != int(TunnelStatus::Connected)) return;
  QByteArray bytes;
  try {
    bytes = json::encode(TunnelMessage{overrides, routes}.toJson());
  } catch (...) {
    return;
  }
  // A refusal is dropped; the reply is not read.
  (void)manager->sendProviderMessage(bytes, nullptr);
}

void UserExclusions::watchStored() {
  if (watcher_ || !QCoreApplication::instance()) return;
  watcher_ = new QFileSystemWatcher(this);
  const auto touched = [this] {
    rewatch();
    Q_EMIT storedTouched();
  };
  QObject::connect(watcher_, &QFileSystemWatcher::directoryChanged, this, touched);
  QObject::connect(watcher_, &QFileSystemWatcher::fileChanged, this, touched);
  rewatch();
}

void UserExclusions::rewatch() {
  QStringList wanted;
  for (const QString &folder : AppFiles::folders()) {
    if (QFileInfo(folder).isDir()) {
      wanted.append(folder);
      // A watch on a file follows its inode, which a rename over it replaces: set again at each change.
      const QString file = QDir(folder).filePath(Overrides::kFile);
      if (QFileInfo(file).isFile()) wanted.append(file);
      continue;
    }
    QString up = QFileInfo(folder).absolutePath();
    while (!QFileInfo(up).isDir() && !QDir(up).isRoot()) up = QFileInfo(up).absolutePath();
    if (QFileInfo(up).isDir() && !wanted.contains(up)) wanted.append(up);
  }
  QStringList watched = watcher_->files() + watcher_->directories();
  QStringList gone, fresh;
  for (const QString &p : watched)
    if (!wanted.contains(p)) gone.append(p);
  for (const QString &p : wanted)
    if (!watched.contains(p)) fresh.append(p);
  if (!gone.isEmpty()) watcher_->removePaths(gone);
  if (!fresh.isEmpty()) watcher_->addPaths(fresh);
}

} // namespace tessel
