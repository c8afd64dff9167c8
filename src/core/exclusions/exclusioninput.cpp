#include "exclusioninput.h"

#include <QRegularExpression>
#include <QStringList>
#include <arpa/inet.h>

namespace tessel::ExclusionInput {

QString cleaned(const QString &typed) { return typed.trimmed().toLower(); }

bool isDomain(const QString &value) {
  // \A and \z: the whole text, with no allowance for a final line break.
  static const QRegularExpression rule(QStringLiteral("\\A[a-z0-9-]+(\\.[a-z0-9-]+)+\\z"));
  return rule.match(value).hasMatch();
}

bool isCIDR(const QString &value) {
  const QStringList pieces = value.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (pieces.size() != 2) return false;
  const QString &prefix = pieces.at(1);
  // Plain decimal digits only; the length cap keeps the number far from overflow.
  if (prefix.size() > 3) return false;
  for (QChar ch : prefix)
    if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) return false;
  if (prefix.toInt() > 32) return false;
  // inet_pton takes exactly four decimal parts of 0-255 (no octal, hex or shortened forms); it stops
  // at a NUL, so a NUL in the text must not hide what follows it. Other non-Latin-1 text becomes "?".
  const QByteArray address = pieces.at(0).toLatin1();
  if (address.contains('\0')) return false;
  in_addr out{};
  return inet_pton(AF_INET, address.constData(), &out) == 1;
}

std::optional<QString> clean(const QString &kind, const QString &typed) {
  const QString value = cleaned(typed);
  const bool ok = kind == kDomain ? isDomain(value) : isCIDR(value);
  if (!ok) return std::nullopt;
  return value;
}

} // namespace tessel::ExclusionInput
