#pragma once
// The full printed form of a failure, as the installer service replies it and the event log records
// it: Error Domain=<domain> Code=<code> "<description>" UserInfo={<key>=<value>, …}.
#include <QList>
#include <QPair>
#include <QString>
#include <cerrno>
#include <cstring>

namespace tessel {

struct PrintedError {
  QString domain;
  qint64 code = 0;
  QString description; // the user-facing message
  QList<QPair<QString, QString>> details;

  QString printed() const {
    QString out = QStringLiteral("Error Domain=%1 Code=%2 \"%3\"").arg(domain).arg(code).arg(description);
    if (!details.isEmpty()) {
      QStringList parts;
      for (const auto &d : details) parts << d.first + u'=' + d.second;
      out += QStringLiteral(" UserInfo={") + parts.join(QStringLiteral(", ")) + u'}';
    }
    return out;
  }

  // A failed system call on a file: the POSIX domain, errno, its text, the path and the operation.
  static PrintedError posix(int err, const QString &operation, const QString &path) {
    return PrintedError{QStringLiteral("NSPOSIXErrorDomain"),
                        err,
                        QString::fromLocal8Bit(std::strerror(err)),
                        {{QStringLiteral("NSFilePath"), path}, {QStringLiteral("operation"), operation}}};
  }
};

// The file-system error of a copy that is corrupt or not genuine (the file-read-corrupt error of the
// Cocoa domain, 259).
inline constexpr qint64 kFileReadCorruptFile = 259;
inline PrintedError corruptFile(const QString &path, const QString &reason) {
  return PrintedError{QStringLiteral("NSCocoaErrorDomain"),
                      kFileReadCorruptFile,
                      QStringLiteral("The file couldn’t be opened because it isn’t in the correct format."),
                      {{QStringLiteral("NSFilePath"), path}, {QStringLiteral("reason"), reason}}};
}

} // namespace tessel
