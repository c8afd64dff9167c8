#pragma once
// CodeSignature on Linux: the bundle's Ed25519-signed manifest (shared/bundlemanifest.h). A bundle is
// genuine when its manifest.sig verifies under the key built into this program, names the team, and the
// manifest it signs describes the bundle exactly: every entry, its type, its permission bits, every
// file's size and SHA-256, every link's target, nothing more and nothing less. The key is a build
// setting (TESSEL_SIGNING_KEY); it is never taken from the bundle under check or from the environment.
#include "../codesignature.h"
#include "shared/bundlemanifest.h"

namespace tessel {

class ManifestSignature final : public CodeSignature {
public:
  // The key and the team this program was built with.
  ManifestSignature();
  ManifestSignature(const codesign::PublicKey &key, QString team);
  std::optional<QString> check(const QString &bundlePath) const override;

  // The built-in key; none when the build has none (every bundle is then refused).
  static std::optional<codesign::PublicKey> builtInKey();

private:
  std::optional<codesign::PublicKey> key_;
  QString team_;
};

} // namespace tessel
