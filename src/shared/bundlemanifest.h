#pragma once
// The signed manifest of an application bundle: every entry under the bundle (files, folders, links)
// with its permission bits, and for a file its size and SHA-256, for a link its target. The manifest
// (Contents/_CodeSignature/manifest.json) is signed with Ed25519 (manifest.sig); both files are left
// out of their own listing. The walk here is shared by the signing tool and the signature check, so
// the two never disagree about what a bundle holds.
//
// The walk never follows a link: folders are opened with O_NOFOLLOW|O_DIRECTORY relative to their
// parent's descriptor, files with O_RDONLY|O_NOFOLLOW, and each descriptor's fstat must be the entry
// the walk saw (same device and inode, same type, same size). It refuses what no signed bundle may
// hold: devices, fifos, sockets; set-uid, set-gid or sticky bits; group- or world-writable entries; names
// that are not UTF-8 or hold control characters; links that are absolute or lead outside the bundle.
#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessel::codesign {

inline constexpr char kIdentifier[] = "app.tesselvpn";
inline constexpr char kFolder[] = "Contents/_CodeSignature";
inline constexpr char kManifest[] = "Contents/_CodeSignature/manifest.json";
inline constexpr char kSignature[] = "Contents/_CodeSignature/manifest.sig";
inline constexpr char kAlgorithm[] = "Ed25519";
// Neither signature file is read past this size.
inline constexpr std::int64_t kMaxFile = 8 << 20;

using PublicKey = std::array<std::uint8_t, 32>;
// A reason for refusing (a bundle, a manifest, a key); none: fine.
using Refusal = std::optional<QString>;

struct Entry {
  enum class Type { File, Dir, Link };
  std::string path; // relative to the bundle, "/"-separated, UTF-8
  Type type = Type::File;
  unsigned mode = 0;      // the 0777 bits
  std::uint64_t size = 0; // files
  std::string sha256;     // files: lower-case hex; empty when the walk was told not to hash it
  std::string target;     // links
  // From the walk only (not in the manifest): the entry's device and inode.
  std::uint64_t dev = 0, ino = 0;
};

const char *typeName(Entry::Type t);

// Walks the bundle at `bundle`, appending every entry below it except the two signature files, sorted
// bytewise by path. Each regular file is hashed when `hash(entry)` says so (null: every file), reading
// through `buffer` (one buffer for the whole walk). The first refusal ends the walk.
Refusal walk(const QString &bundle, std::vector<Entry> &out, std::vector<char> &buffer,
             const std::function<bool(const Entry &)> &hash = {});

// Whether a manifest path is in normal form: relative, non-empty components other than "." and "..",
// no trailing "/", no control characters (NUL among them).
bool normalPath(const std::string &path);

// The manifest's bytes for these entries (sorted, as walk() gives them).
QByteArray manifestJson(const std::vector<Entry> &entries, const QString &team);

// The manifest as read back. Strict: exactly the members the format has, of their types; `type` one of
// "file", "dir", "link"; `mode` at most 0777; `sha256` 64 lower-case hex digits. Order, duplicates and
// path form are left to the caller, which reports them as such.
struct Manifest {
  QString identifier, team;
  std::vector<Entry> entries;
};
std::variant<Manifest, QString> parseManifest(const QByteArray &json);

// Reads one of the two signature files (kManifest, kSignature) through descriptors that never follow a
// link, refusing one that is missing, not a regular file, unreadable or over kMaxFile. `what` names it
// in the reason ("manifest", "signature").
std::variant<QByteArray, QString> readSignatureFile(const QString &bundle, bool manifest, const QString &what);

// manifest.sig for a 64-byte signature.
QByteArray signatureJson(const QString &team, const QByteArray &signature);
// Strict standard base64 (padded, canonical): none when `text` is anything else.
std::optional<QByteArray> strictBase64(const std::string &text);

// "64 hex digits" to a raw Ed25519 public key.
std::optional<PublicKey> publicKeyFromHex(const QString &hex);
// Ed25519 over `message`: whether `signature` is valid under `key`.
bool verifyEd25519(const PublicKey &key, const QByteArray &message, const QByteArray &signature);

// A private Ed25519 key read from a PEM file (its content never leaves this object).
class SigningKey {
public:
  static std::variant<SigningKey, QString> fromPem(const QString &path);
  // From a raw 32-byte seed (tests).
  static std::optional<SigningKey> fromSeed(const QByteArray &seed);
  SigningKey(SigningKey &&other) noexcept;
  SigningKey &operator=(SigningKey &&other) noexcept;
  SigningKey(const SigningKey &) = delete;
  SigningKey &operator=(const SigningKey &) = delete;
  ~SigningKey();

  PublicKey publicKey() const;
  std::optional<QByteArray> sign(const QByteArray &message) const;

private:
  explicit SigningKey(void *pkey) : pkey_(pkey) {}
  void *pkey_ = nullptr; // EVP_PKEY
};

// Signs the bundle: makes Contents/_CodeSignature (0755) if missing, walks and hashes the bundle, and
// writes manifest.json and manifest.sig (0644, each through a temporary file renamed into place; a file
// whose content is already the same is left untouched). Refuses what walk() refuses.
Refusal signBundle(const QString &bundle, const QString &team, const SigningKey &key);

} // namespace tessel::codesign
