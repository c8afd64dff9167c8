#pragma once
// Reading bundles that someone else may have made: the information dictionary with a size cap, and the
// executable a bundle names, which must be a plain file name of a regular executable file directly
// inside its Contents/MacOS (never a link, a path or "..").
#include <QString>
#include <QVariantMap>
#include <optional>

namespace tessel::bundlefiles {

// An information dictionary larger than this is not read at all.
inline constexpr qint64 kMaxInfoPlist = qint64{1024} * 1024;

// <bundle>/Contents/Info.plist; false when it is not a regular file of at most kMaxInfoPlist bytes or
// not a property-list dictionary.
bool readInfo(const QString &bundle, QVariantMap *out);

// realpath(3): every link resolved; empty when the path does not resolve.
QString canonical(const QString &path);

// Whether name can stand for one entry of a folder: not empty, no "/", not "." or "..", no NUL.
bool plainName(const QString &name);

// <bundle>/Contents/MacOS/<CFBundleExecutable of info>, when that is a plain name of a regular,
// executable file (checked without following links); else none, with the reason in why.
std::optional<QString> executable(const QString &bundle, const QVariantMap &info, QString *why);

} // namespace tessel::bundlefiles
