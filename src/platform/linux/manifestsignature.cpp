#include "manifestsignature.h"

#include "../plistbundle.h"

#include <QFile>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#ifndef TESSEL_SIGNING_KEY
#define TESSEL_SIGNING_KEY ""
#endif
#ifndef TESSEL_TEAM_ID
#define TESSEL_TEAM_ID "R4T8WQ2MZN"
#endif

namespace tessel {

namespace {

using codesign::Entry;

QString q(const std::string &s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// manifest.sig: exactly {"alg", "keyId", "sig"}, all texts; none when it verifies.
std::optional<QString> checkSignature(const QByteArray &sigFile, const QByteArray &manifest,
                                      const codesign::PublicKey &key, const QString &team) {
  const nlohmann::json j =
      nlohmann::json::parse(sigFile.constData(), sigFile.constData() + sigFile.size(), nullptr, false);
  if (j.is_discarded()) return QStringLiteral("signature is not JSON");
  if (!j.is_object() || j.size() != 3 || !j.contains("alg") || !j.contains("keyId") || !j.contains("sig") ||
      !j["alg"].is_string() || !j["keyId"].is_string() || !j["sig"].is_string())
    return QStringLiteral("signature has wrong member types");
  if (j["alg"].get<std::string>() != codesign::kAlgorithm) return QStringLiteral("signature algorithm is not Ed25519");
  if (q(j["keyId"].get<std::string>()) != team) return QStringLiteral("signature key id is not the team id");
  const auto sig = codesign::strictBase64(j["sig"].get<std::string>());
  if (!sig) return QStringLiteral("signature is not strict base64");
  if (sig->size() != 64) return QStringLiteral("signature is not 64 bytes");
  if (!codesign::verifyEd25519(key, manifest, *sig)) return QStringLiteral("signature does not verify");
  return std::nullopt;
}

// The manifest's own order: normal paths, strictly increasing bytewise.
std::optional<QString> checkOrder(const std::vector<Entry> &entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string &p = entries[i].path;
    if (!codesign::normalPath(p)) return QStringLiteral("manifest path not in normal form: %1").arg(q(p));
    if (i == 0) continue;
    const std::string &before = entries[i - 1].path;
    if (before == p) return QStringLiteral("manifest has a duplicate path: %1").arg(q(p));
    if (before > p) return QStringLiteral("manifest entries are not sorted: %1").arg(q(p));
  }
  return std::nullopt;
}

const Entry *find(const std::vector<Entry> &sorted, const std::string &path) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), path,
                                   [](const Entry &e, const std::string &p) { return e.path < p; });
  return it != sorted.end() && it->path == path ? &*it : nullptr;
}

// The walked tree against the manifest, both sorted.
std::optional<QString> compare(const std::vector<Entry> &tree, const std::vector<Entry> &listed) {
  std::size_t t = 0, m = 0;
  while (t < tree.size() || m < listed.size()) {
    if (m == listed.size() || (t < tree.size() && tree[t].path < listed[m].path))
      return QStringLiteral("entry not in the manifest: %1").arg(q(tree[t].path));
    if (t == tree.size() || listed[m].path < tree[t].path)
      return QStringLiteral("entry missing: %1").arg(q(listed[m].path));
    const Entry &a = tree[t++], &b = listed[m++];
    const QString path = q(a.path);
    if (a.type != b.type)
      return QStringLiteral("type differs (%1, manifest %2): %3")
          .arg(QLatin1String(codesign::typeName(a.type)), QLatin1String(codesign::typeName(b.type)), path);
    if (a.mode != b.mode)
      return QStringLiteral("permissions differ (%1, manifest %2): %3")
          .arg(a.mode, 3, 8, QLatin1Char('0'))
          .arg(b.mode, 3, 8, QLatin1Char('0'))
          .arg(path);
    if (a.type == Entry::Type::File && a.size != b.size) return QStringLiteral("size differs: %1").arg(path);
    if (a.type == Entry::Type::File && a.sha256 != b.sha256) return QStringLiteral("content differs: %1").arg(path);
    if (a.type == Entry::Type::Link && a.target != b.target) return QStringLiteral("link target differs: %1").arg(path);
  }
  return std::nullopt;
}

} // namespace

std::optional<codesign::PublicKey> ManifestSignature::builtInKey() {
  return codesign::publicKeyFromHex(QStringLiteral(TESSEL_SIGNING_KEY));
}

ManifestSignature::ManifestSignature() : key_(builtInKey()), team_(QStringLiteral(TESSEL_TEAM_ID)) {}

ManifestSignature::ManifestSignature(const codesign::PublicKey &key, QString team)
    : key_(key), team_(std::move(team)) {}

std::optional<QString> ManifestSignature::check(const QString &bundlePath) const {
  std::vector<Entry> tree;
  return checkTree(bundlePath, tree);
}

std::optional<QString> ManifestSignature::checkRunning(const QString &bundlePath, const QString &exe, quint64 dev,
                                                       quint64 ino) const {
  std::vector<Entry> tree;
  if (auto why = checkTree(bundlePath, tree)) return why;
  const Entry *e = find(tree, exe.toStdString());
  if (!e || e->type != Entry::Type::File) return QStringLiteral("program not in the manifest: %1").arg(exe);
  // The running image is the file the walk hashed (a file being executed cannot be written to).
  if (e->dev != dev || e->ino != ino) return QStringLiteral("the running program is not the signed file: %1").arg(exe);
  return std::nullopt;
}

std::optional<QString> ManifestSignature::checkTree(const QString &bundlePath, std::vector<Entry> &tree) const {
  const QByteArray path = QFile::encodeName(bundlePath);
  struct stat st {};
  if (bundlePath.isEmpty() || ::lstat(path.constData(), &st) != 0) return QStringLiteral("bundle missing");
  if (S_ISLNK(st.st_mode)) return QStringLiteral("bundle is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return QStringLiteral("bundle is not a folder");
  if (!key_) return QStringLiteral("no signing key built in");

  const auto sigFile = codesign::readSignatureFile(bundlePath, false, QStringLiteral("signature"));
  if (const auto *why = std::get_if<QString>(&sigFile)) return *why;
  const auto manifestFile = codesign::readSignatureFile(bundlePath, true, QStringLiteral("manifest"));
  if (const auto *why = std::get_if<QString>(&manifestFile)) return *why;
  const QByteArray &manifestBytes = std::get<QByteArray>(manifestFile);
  // Nothing of the manifest is read before its signature holds.
  if (auto why = checkSignature(std::get<QByteArray>(sigFile), manifestBytes, *key_, team_)) return why;

  auto parsed = codesign::parseManifest(manifestBytes);
  if (const auto *why = std::get_if<QString>(&parsed)) return *why;
  const codesign::Manifest &manifest = std::get<codesign::Manifest>(parsed);
  if (manifest.identifier != QLatin1String(codesign::kIdentifier))
    return QStringLiteral("manifest identifier is not %1").arg(QLatin1String(codesign::kIdentifier));
  if (manifest.team != team_) return QStringLiteral("manifest team is not the team id");
  if (auto why = checkOrder(manifest.entries)) return why;

  // Only files the manifest lists with this very size are read: anything else fails below anyway.
  std::vector<char> buffer;
  const auto worthHashing = [&manifest](const Entry &e) {
    const Entry *m = find(manifest.entries, e.path);
    return m && m->type == Entry::Type::File && m->size == e.size;
  };
  if (auto why = codesign::walk(bundlePath, tree, buffer, worthHashing)) return why;
  if (auto why = compare(tree, manifest.entries)) return why;

  // The copy must also say it is this application, as the signed Info.plist has it.
  QVariantMap info;
  if (!readPlist(bundlePath + QStringLiteral("/Contents/Info.plist"), &info))
    return QStringLiteral("Info.plist unreadable");
  const QVariant id = info.value(QStringLiteral("CFBundleIdentifier"));
  if (id.typeId() != QMetaType::QString || id.toString() != QLatin1String(codesign::kIdentifier))
    return QStringLiteral("Info.plist CFBundleIdentifier is not %1").arg(QLatin1String(codesign::kIdentifier));
  return std::nullopt;
}

} // namespace tessel
