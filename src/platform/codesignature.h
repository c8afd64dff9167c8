#pragma once
// CodeSignature port: static signature check of a bundle on disk.
#include <QString>
#include <optional>

namespace tessel {

class CodeSignature {
public:
  virtual ~CodeSignature() = default;
  // None when the bundle's signature is valid and from the expected signer; else the reason.
  virtual std::optional<QString> check(const QString &bundlePath) const = 0;
};

} // namespace tessel
