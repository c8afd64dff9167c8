#pragma once
// BundleInfo port: the running application bundle (TesselVPN.app) and its information dictionary.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVariant>
#include <optional>

namespace tessel {

class BundleInfo {
public:
  virtual ~BundleInfo() = default;
  // Absolute path of the bundle folder ("…/TesselVPN.app").
  virtual QString bundlePath() const = 0;
  // A value of the information dictionary (Info.plist); none when absent. Strings come back as QString.
  virtual std::optional<QVariant> infoValue(const QString &key) const = 0;
  // Path of a file shipped in Contents/Resources; none when the bundle has no such file.
  virtual std::optional<QString> resource(const QString &name) const = 0;

  // The bytes of a shipped resource; none when there is no such file or it cannot be read.
  std::optional<QByteArray> resourceBytes(const QString &name) const {
    const auto path = resource(name);
    if (!path) return std::nullopt;
    QFile f(*path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
  }

  std::optional<QString> identifier() const {
    auto v = infoValue(QStringLiteral("CFBundleIdentifier"));
    if (!v || v->typeId() != QMetaType::QString) return std::nullopt;
    return v->toString();
  }
  // "CFBundleVersion" when present as text.
  std::optional<QString> buildString() const {
    auto v = infoValue(QStringLiteral("CFBundleVersion"));
    if (!v || v->typeId() != QMetaType::QString) return std::nullopt;
    return v->toString();
  }
};

} // namespace tessel
