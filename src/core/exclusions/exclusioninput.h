#pragma once
// The rules of the add sheet for a typed exclusion: clean the text, then test it for its kind.
#include <QString>
#include <optional>

namespace tessel::ExclusionInput {

inline const QString kDomain = QStringLiteral("domain");
inline const QString kCidr = QStringLiteral("cidr");

// The typed text trimmed of white space and line breaks at both ends and lower-cased.
QString cleaned(const QString &typed);
// At least two dot-separated labels of a-z, 0-9 and "-", nothing else.
bool isDomain(const QString &value);
// "a.b.c.d/n" with n from 0 to 32; empty pieces between slashes are dropped ("10.0.0.0//8" passes).
bool isCIDR(const QString &value);
// The cleaned value when it passes the test of its kind ("domain"; any other kind is tested as a
// range), none when it does not.
std::optional<QString> clean(const QString &kind, const QString &typed);

} // namespace tessel::ExclusionInput
