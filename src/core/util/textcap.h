#pragma once
// Length caps of the texts that records take from outside (the gateway's session, the profile made
// from it): far above any real value, so that a value of any size is refused at decoding (the record
// is undecodable, DecodeError) instead of being carried along. Lengths count UTF-16 code units.
#include "core/util/json.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace tessel::TextCap {

// Keys, tokens, secrets, identifiers, digests; hosts, addresses, endpoints, domain names, ranges.
inline constexpr qsizetype kShort = 1024;
// Free texts and addresses of pages: the service's message, URLs.
inline constexpr qsizetype kLong = 16384;

inline QString capped(QString value, qsizetype cap) {
  if (value.size() > cap) throw DecodeError("text longer than its cap");
  return value;
}
inline std::optional<QString> capped(std::optional<QString> value, qsizetype cap) {
  if (value) capped(*value, cap);
  return value;
}
// Every text of the list.
inline QStringList capped(QStringList values, qsizetype cap) {
  for (const QString &v : values) capped(v, cap);
  return values;
}
inline std::optional<QStringList> capped(std::optional<QStringList> values, qsizetype cap) {
  if (values) capped(*values, cap);
  return values;
}

} // namespace tessel::TextCap
