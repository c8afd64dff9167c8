/*
 * Turns requests to open files, links, folders, mail and bundles into argument lists for
 * detached::spawn, refusing unusable input before a process starts. openFile, openURL and reveal
 * check their own kind of argument and then go through open(), which adds the checks common to
 * them; composeMail and launch call the spawner directly. Success means that the program started,
 * not that it did what was asked, since its result is not waited for.
 */
#include "linuxworkspace.h"

#include "bundlefiles.h"
#include "detachedspawn.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <cstring>

#ifndef TESSEL_OPENER
#define TESSEL_OPENER "/usr/bin/xdg-open"
#endif

namespace tessel {

LinuxWorkspace::LinuxWorkspace(QString opener, QString mailer)
    : opener_(std::move(opener)), mailer_(std::move(mailer)) {}

QString LinuxWorkspace::defaultOpener() { return QStringLiteral(TESSEL_OPENER); }

bool LinuxWorkspace::open(const QString &argument) {
  // A leading dash could be read as an option, and a NUL would cut the text short as a C string.
  if (argument.isEmpty() || argument.startsWith(u'-') || argument.contains(QChar(0))) return false;
  return detached::spawn(opener_, {argument}) == 0;
}

bool LinuxWorkspace::openFile(const QString &path) {
  // isAbsolutePath also accepts Qt resource paths such as ":/icon.png", which mean nothing to
  // another program, hence the test for a slash.
  if (!QDir::isAbsolutePath(path) || !path.startsWith(u'/')) return false;
  return open(path);
}

bool LinuxWorkspace::openURL(const QString &url) {
  const QUrl u(url, QUrl::StrictMode);
  if (!u.isValid()) return false;
  // QUrl gives the scheme in lower case, while the prefix test below is case-sensitive: a text
  // starting with "HTTPS:" is refused.
  const QString scheme = u.scheme();
  const bool web = (scheme == QLatin1String("https") || scheme == QLatin1String("http")) && !u.host().isEmpty();
  const bool file = scheme == QLatin1String("file") && u.path().startsWith(u'/');
  // The scheme is the text's own start ("https:" …), so it can never read as an option.
  if (!(web || file) || !url.startsWith(scheme + u':')) return false;
  return open(url);
}

bool LinuxWorkspace::reveal(const QString &path) {
  if (!QDir::isAbsolutePath(path) || !path.startsWith(u'/') || path.contains(QChar(0))) return false;
  // The parent folder is opened: "/a/b.txt" gives "/a".
  return open(QFileInfo(path).absolutePath());
}

std::optional<QStringList> LinuxWorkspace::mailArguments(const QString &to, const QString &subject, const QString &body,
                                                         const QStringList &attachments) {
  // Only this test trims; the recipient goes on as given. Percent-encoding turns "a?cc=b" into
  // "a%3Fcc%3Db", so it cannot add mail fields.
  if (to.trimmed().isEmpty()) return std::nullopt;
  for (const QString &text : {to, subject, body})
    if (text.contains(QChar(0))) return std::nullopt;
  QStringList args{QStringLiteral("--utf8")};
  // Each text follows its option as that option's value, never in an option's place.
  if (!subject.isEmpty()) args << QStringLiteral("--subject") << subject;
  if (!body.isEmpty()) args << QStringLiteral("--body") << body;
  for (const QString &file : attachments) {
    // One unusable attachment refuses the whole mail instead of leaving that file out.
    if (!file.startsWith(u'/') || file.contains(QChar(0))) return std::nullopt;
    args << QStringLiteral("--attach") << file;
  }
  // A "mailto:" address begins with its scheme, whatever the mailbox's own first character.
  args << QStringLiteral("mailto:") + QString::fromLatin1(QUrl::toPercentEncoding(to, "@+"));
  return args;
}

bool LinuxWorkspace::composeMail(const QString &to, const QString &subject, const QString &body,
                                 const QStringList &attachments) {
  const auto args = mailArguments(to, subject, body, attachments);
  if (!args) return false;
  // The spawner does no PATH search, so a bare name is resolved here; findExecutable gives an
  // empty text when nothing is found.
  const QString program = mailer_.contains(u'/') ? mailer_ : QStandardPaths::findExecutable(mailer_);
  if (program.isEmpty()) return false;
  return detached::spawn(program, *args) == 0;
}

std::optional<QString> LinuxWorkspace::launch(const QString &bundlePath, const QStringList &arguments) {
  QVariantMap info;
  if (!bundlefiles::readInfo(bundlePath, &info))
    return QStringLiteral("The application “%1” can’t be opened: no readable Info.plist.").arg(bundlePath);
  QString why;
  const auto exe = bundlefiles::executable(bundlePath, info, &why);
  if (!exe) return QStringLiteral("The application “%1” can’t be opened: %2.").arg(bundlePath, why);
  if (const int err = detached::spawn(*exe, arguments); err != 0)
    return QStringLiteral("The application “%1” can’t be opened: %2.")
        .arg(bundlePath, QString::fromLocal8Bit(std::strerror(err)));
  return std::nullopt;
}

} // namespace tessel
