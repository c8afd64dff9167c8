#pragma once
#include "bundleinfo.h"

#include <QVariantMap>

namespace tessel {

// Reads a property list of the XML form (dict of string, integer, real, true/false, array, dict).
// Returns false when the file cannot be read or is not a plist dict.
bool readPlist(const QString &path, QVariantMap *out);
// The same, from the bytes of a property list already read.
bool readPlistData(const QByteArray &bytes, QVariantMap *out);

// The bundle that contains a given executable: <bundle>/Contents/MacOS/<exe>. Resources and the
// information dictionary are read from disk on every call (cheap; the files are tiny).
class PlistBundleInfo final : public BundleInfo {
public:
  explicit PlistBundleInfo(QString bundlePath);
  // The bundle around the running executable (QCoreApplication::applicationDirPath()/../..).
  static QString bundleOfExecutable(const QString &executableDir);

  QString bundlePath() const override { return path_; }
  std::optional<QVariant> infoValue(const QString &key) const override;
  std::optional<QString> resource(const QString &name) const override;

private:
  QString path_;
};

// A bundle whose information dictionary is given in memory; tests change single keys.
class SettableBundleInfo final : public BundleInfo {
public:
  SettableBundleInfo(QString bundlePath, QVariantMap info) : path_(std::move(bundlePath)), info_(std::move(info)) {}
  QVariantMap &info() { return info_; }
  QString bundlePath() const override { return path_; }
  std::optional<QVariant> infoValue(const QString &key) const override {
    auto it = info_.constFind(key);
    if (it == info_.constEnd()) return std::nullopt;
    return *it;
  }
  std::optional<QString> resource(const QString &name) const override;

private:
  QString path_;
  QVariantMap info_;
};

} // namespace tessel
