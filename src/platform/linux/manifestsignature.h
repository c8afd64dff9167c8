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
  // check(), and exe (a path relative to the bundle) is a file of the bundle whose device and inode are
  // dev and ino: those of a running program (stat of /proc/<pid>/exe), so that what runs is what was
  // hashed.
  std::optional<QString> checkRunning(const QString &bundlePath, const QString &exe, quint64 dev, quint64 ino) const;

  // The built-in key; none when the build has none (every bundle is then refused).
  static std::optional<codesign::PublicKey> builtInKey();

private:
  std::optional<QString> checkTree(const QString &bundlePath, std::vector<codesign::Entry> &tree) const;
  std::optional<codesign::PublicKey> key_;
  QString team_;
};

} // namespace tessel
