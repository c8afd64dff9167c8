#include "autostart.h"

#include "../bundleinfo.h"
#include "shared/fileops.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel {

namespace {

bool hasControl(const QString &s) {
  for (const QChar c : s)
    if (c.category() == QChar::Other_Control) return true;
  return false;
}

QString posixText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// A desktop-entry string value with its escapes (\s \n \t \r \\) undone; none for any other escape.
std::optional<QString> unescapeString(const QString &value) {
  QString out;
  for (qsizetype i = 0; i < value.size(); ++i) {
    const QChar c = value[i];
    if (c != u'\\') {
      out += c;
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i].unicode()) {
    case u's': out += u' '; break;
    case u'n': out += u'\n'; break;
    case u't': out += u'\t'; break;
    case u'r': out += u'\r'; break;
    case u'\\': out += u'\\'; break;
    default: return std::nullopt;
    }
  }
  return out;
}

} // namespace

AutostartLoginItem::AutostartLoginItem(QString folder, const BundleInfo &bundle)
    : folder_(std::move(folder)), bundle_(bundle) {}

QString AutostartLoginItem::entryPath() const { return folder_ + u'/' + QLatin1String(kFileName); }

std::optional<QString> AutostartLoginItem::execValue(const QString &program) {
  if (hasControl(program)) return std::nullopt;
  // Quoted as an Exec argument: inside double quotes, " ` $ and \ take a backslash.
  QString quoted = QStringLiteral("\"");
  for (const QChar c : program) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    quoted += c;
  }
  quoted += u'"';
  // Then as a string value: every backslash doubled; and a literal % is %% (field codes).
  quoted.replace(u'\\', QStringLiteral("\\\\"));
  quoted.replace(u'%', QStringLiteral("%%"));
  return quoted + u' ' + QLatin1String(kArgument);
}

std::optional<QByteArray> AutostartLoginItem::entryFor(const QString &program) {
  const auto exec = execValue(program);
  if (!exec) return std::nullopt;
  const QString text = QStringLiteral("[Desktop Entry]\n"
                                      "Type=Application\n"
                                      "Name=ВармоVPN\n"
                                      "Exec=%1\n"
                                      "Terminal=false\n"
                                      "X-GNOME-Autostart-enabled=true\n")
                           .arg(*exec);
  return text.toUtf8();
}

std::optional<QStringList> AutostartLoginItem::splitExec(const QString &value) {
  const auto unescaped = unescapeString(value);
  if (!unescaped) return std::nullopt;
  const QString &s = *unescaped;
  QStringList args;
  qsizetype i = 0;
  while (i < s.size()) {
    if (s[i] == u' ') {
      ++i;
      continue;
    }
    QString arg;
    bool fieldCodeOnly = false;
    if (s[i] == u'"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const QChar c = s[i];
        if (c == u'"') {
          closed = true;
          ++i;
          break;
        }
        if (c == u'\\') {
          if (i + 1 == s.size()) return std::nullopt;
          const QChar n = s[i + 1];
          if (n != u'"' && n != u'`' && n != u'$' && n != u'\\') return std::nullopt;
          arg += n;
          i += 2;
          continue;
        }
        if (c == u'%') {
          if (i + 1 == s.size() || s[i + 1] != u'%') return std::nullopt;
          arg += u'%';
          i += 2;
          continue;
        }
        arg += c;
        ++i;
      }
      if (!closed) return std::nullopt;
      if (i < s.size() && s[i] != u' ') return std::nullopt;
    } else {
      while (i < s.size() && s[i] != u' ') {
        const QChar c = s[i];
        if (c == u'"' || c == u'\\') return std::nullopt;
        if (c == u'%') {
          if (i + 1 == s.size()) return std::nullopt;
          if (s[i + 1] == u'%') arg += u'%';
          else fieldCodeOnly = arg.isEmpty() && (i + 2 == s.size() || s[i + 2] == u' ');
          i += 2;
          continue;
        }
        arg += c;
        ++i;
      }
      // A field code standing alone (%f, %U, …) expands to nothing for a start at login.
      if (fieldCodeOnly) continue;
    }
    args << arg;
  }
  return args;
}

std::optional<AutostartLoginItem::Entry> AutostartLoginItem::parse(const QByteArray &bytes) {
  std::optional<Entry> entry;
  bool inGroup = false;
  for (const QByteArray &raw : bytes.split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    if (line.startsWith(u'[')) {
      inGroup = line == QLatin1String("[Desktop Entry]");
      // Only the first such group counts.
      if (inGroup && entry) break;
      if (inGroup) entry = Entry{};
      continue;
    }
    if (!inGroup) continue;
    const qsizetype eq = line.indexOf(u'=');
    if (eq <= 0) continue;
    const QString key = line.left(eq).trimmed();
    const QString value = line.mid(eq + 1).trimmed();
    const bool hidden = key == QLatin1String("Hidden") && value == QLatin1String("true");
    const bool turnedOff = key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false");
    if (hidden || turnedOff) entry->disabled = true;
    else if (key == QLatin1String("Exec")) entry->exec = value;
  }
  return entry;
}

int AutostartLoginItem::status() const {
  struct stat st {};
  // No entry: none there, or a folder that cannot hold one (a file in its place).
  if (::lstat(QFile::encodeName(entryPath()).constData(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return 0;
  const auto bytes = files::readSmall(entryPath(), kMaxEntryBytes);
  const auto entry = bytes ? parse(*bytes) : std::nullopt;
  if (!entry) return 3;
  if (entry->disabled) return 2;
  const auto args = splitExec(entry->exec);
  if (!args || args->isEmpty() || args->first().isEmpty()) return 3;
  const QString &program = args->first();
  const QString found = program.contains(u'/') ? (QFileInfo(program).isFile() ? program : QString())
                                               : QStandardPaths::findExecutable(program);
  return found.isEmpty() ? 3 : 1;
}

std::optional<QString> AutostartLoginItem::registerItem() {
  const auto exe = bundle_.infoValue(QStringLiteral("CFBundleExecutable"));
  const QString name = exe && exe->typeId() == QMetaType::QString ? exe->toString() : QString();
  if (name.isEmpty() || name.contains(u'/') || name == QLatin1String(".") || name == QLatin1String(".."))
    return QStringLiteral("The bundle %1 names no executable").arg(bundle_.bundlePath());
  const QString program = bundle_.bundlePath() + QStringLiteral("/Contents/MacOS/") + name;
  const auto entry = entryFor(program);
  if (!entry) return QStringLiteral("The program path holds a control character and cannot be started at login");
  if (!QDir().mkpath(folder_)) return QStringLiteral("Could not make the folder %1").arg(folder_);
  // A temporary that a killed write left behind goes first; the entry is replaced whole, readable by
  // the desktop's session manager whatever the umask.
  files::removeLeftovers(folder_, QFileInfo(entryPath()).fileName());
  if (const auto failed = files::writeAtomic(entryPath(), *entry, 0644))
    return QStringLiteral("Could not write %1: %2").arg(entryPath(), posixText(int(failed->code)));
  return std::nullopt;
}

std::optional<QString> AutostartLoginItem::unregisterItem() {
  if (::unlink(QFile::encodeName(entryPath()).constData()) == 0) return std::nullopt;
  const int err = errno;
  if (err == ENOENT) return std::nullopt;
  return QStringLiteral("Could not remove %1: %2").arg(entryPath(), posixText(err));
}

bool ArgumentLaunchContext::hasLoginArgument(const QStringList &arguments) {
  return arguments.indexOf(QLatin1String(AutostartLoginItem::kArgument), 1) >= 0;
}

} // namespace tessel
