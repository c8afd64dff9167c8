// The manifest signature check in-process: a small bundle signed with a key made for the test, then
// changed in one way per row; every change is refused with its reason, the untouched copy is genuine.
#include "platform/linux/manifestsignature.h"
#include "platform/platform.h"
#include "platform/sim/simbackends.h"
#include "shared/bundlemanifest.h"
#include "shared/sha256.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tessel;

namespace tessel::test {

const QString kTeam = QStringLiteral("R4T8WQ2MZN");

codesign::SigningKey freshKey() {
  QByteArray seed(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char *>(seed.data()), 32) != 1) qFatal("no random bytes");
  auto k = codesign::SigningKey::fromSeed(seed);
  if (!k) qFatal("no Ed25519 key");
  return std::move(*k);
}

void write(const QString &path, const QByteArray &bytes, int mode = 0644) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
  f.write(bytes);
  f.close();
  ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
}

QByteArray read(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void link(const QString &target, const QString &at) {
  if (::symlink(target.toUtf8().constData(), QFile::encodeName(at).constData()) != 0) qFatal("symlink failed");
}

QByteArray plist(const QString &identifier) {
  return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                        "<key>CFBundleIdentifier</key><string>%1</string>\n"
                        "<key>CFBundleVersion</key><string>100</string>\n</dict>\n</plist>\n")
      .arg(identifier)
      .toUtf8();
}

// A bundle with what a real one holds: folders, an executable, resources, a link inside, a nested
// service bundle.
void makeBundle(const QString &b) {
  QDir().mkpath(b + "/Contents/Resources/sub");
  write(b + "/Contents/Info.plist", plist("app.tesselvpn"));
  write(b + "/Contents/MacOS/tesselctl", QByteArray(5000, 'x'), 0755);
  write(b + "/Contents/Resources/blocked.txt", "example.com\n");
  write(b + "/Contents/Resources/sub/empty", QByteArray());
  link("blocked.txt", b + "/Contents/Resources/names");
  link("../MacOS", b + "/Contents/Resources/tools");
  write(b + "/Contents/XPCServices/app.tesselvpn.installer.xpc/Contents/Info.plist", plist("app.tesselvpn.installer"));
  write(b + "/Contents/XPCServices/app.tesselvpn.installer.xpc/Contents/MacOS/app.tesselvpn.installer", "#!\n", 0755);
  for (const char *d : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources", "/Contents/Resources/sub",
                        "/Contents/XPCServices", "/Contents/XPCServices/app.tesselvpn.installer.xpc",
                        "/Contents/XPCServices/app.tesselvpn.installer.xpc/Contents",
                        "/Contents/XPCServices/app.tesselvpn.installer.xpc/Contents/MacOS"})
    ::chmod(QFile::encodeName(b + d).constData(), 0755);
}

} // namespace tessel::test

namespace {

using tessel::test::kTeam;
using Json = nlohmann::ordered_json;

// One fresh signed copy per row, and the ways a row changes it.
struct Fixture {
  QTemporaryDir dir;
  codesign::SigningKey key = tessel::test::freshKey();
  QString bundle;

  Fixture() {
    bundle = dir.path() + "/TesselVPN.app";
    tessel::test::makeBundle(bundle);
    if (auto why = codesign::signBundle(bundle, kTeam, key)) qFatal("signing failed: %s", qPrintable(*why));
  }
  QString at(const QString &rel) const { return bundle + '/' + rel; }
  QString manifestPath() const { return at(codesign::kManifest); }
  QString sigPath() const { return at(codesign::kSignature); }
  void resign() {
    if (auto why = codesign::signBundle(bundle, kTeam, key)) qFatal("signing failed: %s", qPrintable(*why));
  }
  // Writes these manifest bytes with a valid signature of the fixture's key.
  void signedManifest(const QByteArray &bytes) {
    tessel::test::write(manifestPath(), bytes);
    tessel::test::write(sigPath(), codesign::signatureJson(kTeam, *key.sign(bytes)));
  }
  Json manifest() const { return Json::parse(tessel::test::read(manifestPath()).toStdString()); }
  void signedManifest(const Json &j) { signedManifest(QByteArray::fromStdString(j.dump())); }
  // Changes the manifest's entry for `path` and signs the result.
  void editEntry(const std::string &path, const std::function<void(Json &)> &edit) {
    Json m = manifest();
    for (Json &e : m["files"])
      if (e["path"] == path) edit(e);
    signedManifest(m);
  }
  void sig(const Json &j) { tessel::test::write(sigPath(), QByteArray::fromStdString(j.dump())); }
  Json sigJson() const { return Json::parse(tessel::test::read(sigPath()).toStdString()); }
  void chmod(const QString &rel, int mode) { ::chmod(QFile::encodeName(at(rel)).constData(), mode_t(mode)); }
};

struct Case {
  QString expected; // part of the reason
  std::function<void(Fixture &)> change;
  // The path checked instead of the bundle (relative to the fixture's folder); empty: the bundle.
  QString path;
};

const std::map<QString, Case> &cases() {
  using tessel::test::link;
  using tessel::test::write;
  static const std::map<QString, Case> table{
      // The bundle itself.
      {"bundle missing", {"bundle missing", [](Fixture &) {}, "Nothing.app"}},
      {"bundle is a file", {"not a folder", [](Fixture &f) { write(f.dir.path() + "/File.app", "x"); }, "File.app"}},
      {"bundle is a link",
       {"symbolic link", [](Fixture &f) { link("TesselVPN.app", f.dir.path() + "/Link.app"); }, "Link.app"}},
      {"bundle folder group-writable", {"group- or world-writable", [](Fixture &f) { f.chmod("", 0775); }}},
      // The two files: present, readable, bounded.
      {"manifest missing", {"manifest missing", [](Fixture &f) { QFile::remove(f.manifestPath()); }}},
      {"signature missing", {"signature missing", [](Fixture &f) { QFile::remove(f.sigPath()); }}},
      {"signature folder missing",
       {"signature missing", [](Fixture &f) { QDir(f.at(codesign::kFolder)).removeRecursively(); }}},
      {"manifest is a link",
       {"manifest unreadable",
        [](Fixture &f) {
          QFile::rename(f.manifestPath(), f.at("Contents/m.json"));
          link("../m.json", f.manifestPath());
        }}},
      {"manifest is a folder",
       {"manifest unreadable",
        [](Fixture &f) {
          QFile::remove(f.manifestPath());
          QDir().mkpath(f.manifestPath());
        }}},
      {"signature folder is a link",
       {"signature missing",
        [](Fixture &f) {
          QDir().rename(f.at(codesign::kFolder), f.at("Contents/cs"));
          link("cs", f.at(codesign::kFolder));
        }}},
      {"manifest over 8 MiB",
       {"manifest over 8 MiB", [](Fixture &f) { f.signedManifest(QByteArray(codesign::kMaxFile + 1, ' ') + "{}"); }}},
      {"signature over 8 MiB",
       {"signature over 8 MiB", [](Fixture &f) { write(f.sigPath(), QByteArray(codesign::kMaxFile + 1, ' ')); }}},
      // The signature file.
      {"signature not JSON", {"signature is not JSON", [](Fixture &f) { write(f.sigPath(), "{\"alg\":"); }}},
      {"signature not an object", {"signature has wrong member types", [](Fixture &f) { f.sig(Json::array()); }}},
      {"signature sig a number",
       {"signature has wrong member types",
        [](Fixture &f) {
          Json s = f.sigJson();
          s["sig"] = 5;
          f.sig(s);
        }}},
      {"signature extra member",
       {"signature has wrong member types",
        [](Fixture &f) {
          Json s = f.sigJson();
          s["more"] = "x";
          f.sig(s);
        }}},
      {"alg not Ed25519",
       {"not Ed25519",
        [](Fixture &f) {
          Json s = f.sigJson();
          s["alg"] = "ed25519";
          f.sig(s);
        }}},
      {"keyId not the team",
       {"key id is not the team id",
        [](Fixture &f) {
          Json s = f.sigJson();
          s["keyId"] = "AAAAAAAAAA";
          f.sig(s);
        }}},
      {"sig without padding",
       {"not strict base64",
        [](Fixture &f) {
          Json s = f.sigJson();
          std::string t = s["sig"].get<std::string>();
          s["sig"] = t.substr(0, t.size() - 2);
          f.sig(s);
        }}},
      {"sig with a line break",
       {"not strict base64",
        [](Fixture &f) {
          Json s = f.sigJson();
          std::string t = s["sig"].get<std::string>();
          s["sig"] = t.substr(0, 44) + "\n" + t.substr(44);
          f.sig(s);
        }}},
      {"sig url-safe alphabet",
       {"not strict base64",
        [](Fixture &f) {
          Json s = f.sigJson();
          s["sig"] = std::string(86, '-') + "==";
          f.sig(s);
        }}},
      {"sig not canonical (unused bits set)",
       {"not strict base64",
        [](Fixture &f) {
          Json s = f.sigJson();
          std::string t = s["sig"].get<std::string>();
          // The last digit before "==" carries 4 unused bits; setting one keeps the bytes.
          const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
          char &c = t[t.size() - 3];
          c = alphabet[alphabet.find(c) | 1];
          s["sig"] = t;
          f.sig(s);
        }}},
      {"sig 63 bytes",
       {"not 64 bytes",
        [](Fixture &f) {
          Json s = f.sigJson();
          s["sig"] = QByteArray(63, 'a').toBase64().toStdString();
          f.sig(s);
        }}},
      {"sig 65 bytes",
       {"not 64 bytes",
        [](Fixture &f) {
          Json s = f.sigJson();
          s["sig"] = QByteArray(65, 'a').toBase64().toStdString();
          f.sig(s);
        }}},
      {"one manifest byte flipped",
       {"signature does not verify",
        [](Fixture &f) {
          QByteArray m = tessel::test::read(f.manifestPath());
          m[m.size() / 2] = char(m[m.size() / 2] ^ 0x01);
          write(f.manifestPath(), m);
        }}},
      {"signed by another key",
       {"signature does not verify",
        [](Fixture &f) {
          const auto other = tessel::test::freshKey();
          QVERIFY(!codesign::signBundle(f.bundle, kTeam, other));
        }}},
      {"signature of another manifest",
       {"signature does not verify",
        [](Fixture &f) {
          const QByteArray sig = tessel::test::read(f.sigPath());
          write(f.at("Contents/Resources/blocked.txt"), "changed\n");
          f.resign();
          write(f.sigPath(), sig);
        }}},
      // The manifest's content (each one signed: only the format refuses it).
      {"manifest not JSON", {"manifest is not JSON", [](Fixture &f) { f.signedManifest(QByteArray("{\"files\":[")); }}},
      {"manifest an array",
       {"manifest has wrong member types", [](Fixture &f) { f.signedManifest(QByteArray("[]")); }}},
      {"identifier a number",
       {"manifest has wrong member types",
        [](Fixture &f) {
          Json m = f.manifest();
          m["identifier"] = 1;
          f.signedManifest(m);
        }}},
      {"files an object",
       {"manifest has wrong member types",
        [](Fixture &f) {
          Json m = f.manifest();
          m["files"] = Json::object();
          f.signedManifest(m);
        }}},
      {"unknown top-level member",
       {"manifest has wrong member types",
        [](Fixture &f) {
          Json m = f.manifest();
          m["extra"] = true;
          f.signedManifest(m);
        }}},
      {"mode a text",
       {"manifest has wrong member types",
        [](Fixture &f) { f.editEntry("Contents/Info.plist", [](Json &e) { e["mode"] = "0644"; }); }}},
      {"mode above 0777",
       {"manifest has wrong member types",
        [](Fixture &f) { f.editEntry("Contents/Info.plist", [](Json &e) { e["mode"] = 04644; }); }}},
      {"size negative",
       {"manifest has wrong member types",
        [](Fixture &f) { f.editEntry("Contents/Info.plist", [](Json &e) { e["size"] = -1; }); }}},
      {"size a fraction",
       {"manifest has wrong member types",
        [](Fixture &f) { f.editEntry("Contents/Info.plist", [](Json &e) { e["size"] = 1.5; }); }}},
      {"sha256 upper case",
       {"manifest has wrong member types",
        [](Fixture &f) {
          f.editEntry("Contents/Info.plist", [](Json &e) {
            e["sha256"] = QString::fromStdString(e["sha256"].get<std::string>()).toUpper().toStdString();
          });
        }}},
      {"file entry without sha256",
       {"manifest has wrong member types",
        [](Fixture &f) { f.editEntry("Contents/Info.plist", [](Json &e) { e.erase("sha256"); }); }}},
      {"dir entry with a size",
       {"manifest has wrong member types",
        [](Fixture &f) { f.editEntry("Contents/MacOS", [](Json &e) { e["size"] = 0; }); }}},
      {"link entry without target",
       {"manifest has wrong member types",
        [](Fixture &f) { f.editEntry("Contents/Resources/names", [](Json &e) { e.erase("target"); }); }}},
      {"type missing",
       {"manifest has wrong member types",
        [](Fixture &f) { f.editEntry("Contents/MacOS", [](Json &e) { e.erase("type"); }); }}},
      {"unknown type",
       {"unknown entry type: fifo",
        [](Fixture &f) { f.editEntry("Contents/MacOS", [](Json &e) { e["type"] = "fifo"; }); }}},
      {"identifier another app",
       {"manifest identifier is not app.tesselvpn",
        [](Fixture &f) {
          Json m = f.manifest();
          m["identifier"] = "app.tesselvpn.installer";
          f.signedManifest(m);
        }}},
      {"team another",
       {"manifest team is not the team id",
        [](Fixture &f) {
          Json m = f.manifest();
          m["team"] = "AAAAAAAAAA";
          f.signedManifest(m);
        }}},
      // Order and form of the listing.
      {"duplicate path",
       {"duplicate path: Contents/MacOS",
        [](Fixture &f) {
          Json m = f.manifest();
          Json files = Json::array();
          for (const Json &e : m["files"]) {
            files.push_back(e);
            if (e["path"] == "Contents/MacOS") files.push_back(e);
          }
          m["files"] = files;
          f.signedManifest(m);
        }}},
      {"unsorted",
       {"not sorted",
        [](Fixture &f) {
          Json m = f.manifest();
          std::swap(m["files"][1], m["files"][2]);
          f.signedManifest(m);
        }}},
      // Paths not in normal form, each put first (so the order holds) and signed.
      {"absolute path", {"not in normal form", nullptr}},
      {"empty path", {"not in normal form", nullptr}},
      {"dot path", {"not in normal form", nullptr}},
      {"dot-dot component", {"not in normal form", nullptr}},
      {"trailing slash", {"not in normal form", nullptr}},
      {"empty component", {"not in normal form", nullptr}},
      {"control character", {"not in normal form", nullptr}},
      // The tree against the manifest.
      {"added file in MacOS",
       {"entry not in the manifest: Contents/MacOS/helper",
        [](Fixture &f) { write(f.at("Contents/MacOS/helper"), "x", 0755); }}},
      {"added file in Resources",
       {"entry not in the manifest: Contents/Resources/more.txt",
        [](Fixture &f) { write(f.at("Contents/Resources/more.txt"), "x"); }}},
      {"added file inside the service",
       {"entry not in the manifest: Contents/XPCServices/app.tesselvpn.installer.xpc/Contents/MacOS/extra",
        [](Fixture &f) { write(f.at("Contents/XPCServices/app.tesselvpn.installer.xpc/Contents/MacOS/extra"), "x"); }}},
      {"added file beside the signature",
       {"entry not in the manifest: Contents/_CodeSignature/CodeResources",
        [](Fixture &f) { write(f.at("Contents/_CodeSignature/CodeResources"), "x"); }}},
      {"added folder",
       {"entry not in the manifest: Contents/Plugins",
        [](Fixture &f) {
          QDir().mkpath(f.at("Contents/Plugins"));
          f.chmod("Contents/Plugins", 0755);
        }}},
      {"added hidden file", {"entry not in the manifest: .hidden", [](Fixture &f) { write(f.at(".hidden"), "x"); }}},
      {"missing file",
       {"entry missing: Contents/Resources/sub/empty",
        [](Fixture &f) { QFile::remove(f.at("Contents/Resources/sub/empty")); }}},
      {"missing service",
       {"entry missing: Contents/XPCServices/app.tesselvpn.installer.xpc",
        [](Fixture &f) { QDir(f.at("Contents/XPCServices/app.tesselvpn.installer.xpc")).removeRecursively(); }}},
      {"file replaced by a folder",
       {"type differs (dir, manifest file): Contents/Resources/sub/empty",
        [](Fixture &f) {
          QFile::remove(f.at("Contents/Resources/sub/empty"));
          QDir().mkpath(f.at("Contents/Resources/sub/empty"));
          f.chmod("Contents/Resources/sub/empty", 0755);
        }}},
      {"file replaced by a link",
       {"type differs (link, manifest file): Contents/Resources/blocked.txt",
        [](Fixture &f) {
          QFile::rename(f.at("Contents/Resources/blocked.txt"), f.at("Contents/Resources/sub/b"));
          link("sub/b", f.at("Contents/Resources/blocked.txt"));
        }}},
      {"one byte longer",
       {"size differs: Contents/MacOS/tesselctl",
        [](Fixture &f) { write(f.at("Contents/MacOS/tesselctl"), QByteArray(5001, 'x'), 0755); }}},
      {"one byte changed",
       {"content differs: Contents/MacOS/tesselctl",
        [](Fixture &f) { write(f.at("Contents/MacOS/tesselctl"), QByteArray(4999, 'x') + 'y', 0755); }}},
      {"one byte changed in the service",
       {"content differs: Contents/XPCServices/app.tesselvpn.installer.xpc/Contents/MacOS/app.tesselvpn.installer",
        [](Fixture &f) {
          write(f.at("Contents/XPCServices/app.tesselvpn.installer.xpc/Contents/MacOS/app.tesselvpn.installer"), "#?\n",
                0755);
        }}},
      {"mode change of a file",
       {"permissions differ (700, manifest 755): Contents/MacOS/tesselctl",
        [](Fixture &f) { f.chmod("Contents/MacOS/tesselctl", 0700); }}},
      {"mode change of a folder",
       {"permissions differ (700, manifest 755): Contents/Resources",
        [](Fixture &f) { f.chmod("Contents/Resources", 0700); }}},
      {"set-uid file",
       {"set-uid, set-gid or sticky bit", [](Fixture &f) { f.chmod("Contents/MacOS/tesselctl", 04755); }}},
      {"set-gid folder", {"set-uid, set-gid or sticky bit", [](Fixture &f) { f.chmod("Contents/MacOS", 02755); }}},
      {"sticky folder", {"set-uid, set-gid or sticky bit", [](Fixture &f) { f.chmod("Contents/Resources", 01755); }}},
      {"group-writable file",
       {"group- or world-writable: Contents/Info.plist", [](Fixture &f) { f.chmod("Contents/Info.plist", 0664); }}},
      {"world-writable file",
       {"group- or world-writable: Contents/Info.plist", [](Fixture &f) { f.chmod("Contents/Info.plist", 0646); }}},
      {"world-writable folder signed as such",
       {"group- or world-writable: Contents/Resources/sub",
        [](Fixture &f) {
          f.chmod("Contents/Resources/sub", 0757);
          f.editEntry("Contents/Resources/sub", [](Json &e) { e["mode"] = 0757; });
        }}},
      {"link target changed",
       {"link target differs: Contents/Resources/names",
        [](Fixture &f) {
          QFile::remove(f.at("Contents/Resources/names"));
          link("sub/empty", f.at("Contents/Resources/names"));
        }}},
      {"absolute link",
       {"absolute target: Contents/Resources/names",
        [](Fixture &f) {
          QFile::remove(f.at("Contents/Resources/names"));
          link(f.at("Contents/Resources/blocked.txt"), f.at("Contents/Resources/names"));
          f.editEntry("Contents/Resources/names",
                      [&f](Json &e) { e["target"] = f.at("Contents/Resources/blocked.txt").toStdString(); });
        }}},
      {"link out of the bundle, signed as such",
       {"outside the bundle: Contents/Resources/names",
        [](Fixture &f) {
          QFile::remove(f.at("Contents/Resources/names"));
          link("../../../outside", f.at("Contents/Resources/names"));
          f.editEntry("Contents/Resources/names", [](Json &e) { e["target"] = "../../../outside"; });
        }}},
      {"link out through another link",
       {"outside the bundle: Contents/Resources/names",
        [](Fixture &f) {
          // tools -> ../MacOS stays inside; names -> tools/../../.. climbs from MacOS, not Resources.
          QFile::remove(f.at("Contents/Resources/names"));
          link("tools/../../..", f.at("Contents/Resources/names"));
          f.editEntry("Contents/Resources/names", [](Json &e) { e["target"] = "tools/../../.."; });
        }}},
      {"links in a loop",
       {"outside the bundle: Contents/Resources/names",
        [](Fixture &f) {
          QFile::remove(f.at("Contents/Resources/names"));
          link("names/x", f.at("Contents/Resources/names"));
          f.editEntry("Contents/Resources/names", [](Json &e) { e["target"] = "names/x"; });
        }}},
      {"fifo",
       {"special file (device, fifo or socket): Contents/Resources/pipe",
        [](Fixture &f) {
          QCOMPARE(::mkfifo(QFile::encodeName(f.at("Contents/Resources/pipe")).constData(), 0644), 0);
        }}},
      {"device",
       {"special file (device, fifo or socket): Contents/Resources/null",
        [](Fixture &f) {
          QCOMPARE(
              ::mknod(QFile::encodeName(f.at("Contents/Resources/null")).constData(), S_IFCHR | 0644, makedev(1, 3)),
              0);
        }}},
      {"socket",
       {"special file (device, fifo or socket): Contents/Resources/sock",
        [](Fixture &f) {
          const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
          sockaddr_un a{};
          a.sun_family = AF_UNIX;
          const QByteArray p = QFile::encodeName(f.at("Contents/Resources/sock"));
          QVERIFY(size_t(p.size()) < sizeof a.sun_path);
          std::memcpy(a.sun_path, p.constData(), size_t(p.size()));
          QCOMPARE(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
          ::close(s);
          f.chmod("Contents/Resources/sock", 0755);
        }}},
      {"name with a control character",
       {"name not in normal form", [](Fixture &f) { write(f.at("Contents/Resources/a\tb"), "x"); }}},
      // The information dictionary (re-signed: only the identifier is wrong).
      {"Info.plist of another app",
       {"Info.plist CFBundleIdentifier is not app.tesselvpn",
        [](Fixture &f) {
          write(f.at("Contents/Info.plist"), tessel::test::plist("app.other"));
          f.resign();
        }}},
      {"Info.plist missing",
       {"Info.plist unreadable",
        [](Fixture &f) {
          QFile::remove(f.at("Contents/Info.plist"));
          f.resign();
        }}},
  };
  return table;
}

const std::map<QString, std::string> &oddPaths() {
  static const std::map<QString, std::string> paths{
      {"absolute path", "/Contents"},
      {"empty path", ""},
      {"dot path", "."},
      {"dot-dot component", "../Contents"},
      {"trailing slash", "Contents/"},
      {"empty component", ".//Contents"},
      {"control character", "\x01"},
  };
  return paths;
}

} // namespace

class TestManifestSignature : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void untouchedCopyIsGenuine();
  void refusals_data();
  void refusals();
  void signingRefusesWhatTheCheckRefuses_data();
  void signingRefusesWhatTheCheckRefuses();
  void fileSwappedDuringTheWalk_data();
  void fileSwappedDuringTheWalk();
  void resigningAnUnchangedBundleTouchesNothing();
  void manifestFormat();
  void builtInKeyIsTheBuildsKey();
  void linuxPlatformChecksManifests();
  void simVerdictsArePersisted();
  void aRunningProgramIsTheSignedFile();
};

void TestManifestSignature::untouchedCopyIsGenuine() {
  Fixture f;
  const ManifestSignature check(f.key.publicKey(), kTeam);
  QCOMPARE(check.check(f.bundle), std::optional<QString>());
  // A trailing slash names the same folder.
  QCOMPARE(check.check(f.bundle + '/'), std::optional<QString>());
  // Another team's check, or another key, refuses the same bundle.
  QVERIFY(ManifestSignature(f.key.publicKey(), QStringLiteral("AAAAAAAAAA")).check(f.bundle));
  QVERIFY(ManifestSignature(tessel::test::freshKey().publicKey(), kTeam).check(f.bundle));
}

void TestManifestSignature::refusals_data() {
  QTest::addColumn<QString>("name");
  for (const auto &[name, c] : cases()) QTest::newRow(qPrintable(name)) << name;
}

void TestManifestSignature::refusals() {
  QFETCH(QString, name);
  const Case &c = cases().at(name);
  if (name == "device" && ::geteuid() != 0) QSKIP("making a device needs root");
  Fixture f;
  if (c.change) {
    c.change(f);
    if (QTest::currentTestFailed()) return;
  } else {
    // A path not in normal form, first in the listing.
    Json m = f.manifest();
    m["files"].insert(m["files"].begin(), Json{{"path", oddPaths().at(name)}, {"type", "dir"}, {"mode", 0755}});
    f.signedManifest(m);
  }
  const QString path = c.path.isEmpty() ? f.bundle : f.dir.path() + '/' + c.path;
  const auto reason = ManifestSignature(f.key.publicKey(), kTeam).check(path);
  QVERIFY2(reason, "taken as genuine");
  QVERIFY2(reason->contains(c.expected), qPrintable(*reason));
}

void TestManifestSignature::signingRefusesWhatTheCheckRefuses_data() {
  QTest::addColumn<QString>("name");
  for (const char *n :
       {"set-uid file", "set-gid folder", "sticky folder", "group-writable file", "world-writable file", "fifo",
        "socket", "absolute link", "link out of the bundle, signed as such", "link out through another link",
        "name with a control character", "bundle is a link", "bundle missing"})
    QTest::newRow(n) << QString::fromLatin1(n);
}

void TestManifestSignature::signingRefusesWhatTheCheckRefuses() {
  QFETCH(QString, name);
  const Case &c = cases().at(name);
  Fixture f;
  const QByteArray before = tessel::test::read(f.manifestPath());
  c.change(f);
  if (QTest::currentTestFailed()) return;
  const QString path = c.path.isEmpty() ? f.bundle : f.dir.path() + '/' + c.path;
  const auto reason = codesign::signBundle(path, kTeam, f.key);
  QVERIFY2(reason, "signed");
  if (name.startsWith("bundle")) return;
  QVERIFY2(reason->contains(c.expected), qPrintable(*reason));
  // The refused bundle keeps the manifest it had (rows that edit the manifest change it themselves).
  if (!name.contains("signed as such") && !name.contains("absolute") && !name.contains("another link"))
    QCOMPARE(tessel::test::read(f.manifestPath()), before);
}

void TestManifestSignature::fileSwappedDuringTheWalk_data() {
  QTest::addColumn<QString>("by");
  QTest::newRow("another file of the same size") << "file";
  QTest::newRow("a link to a file of the same size") << "link";
  QTest::newRow("a fifo (the open must not block)") << "fifo";
}

// Between the walk's lstat of a file and its open, the file is replaced: the descriptor's fstat is not
// the entry the walk saw, and the walk refuses rather than hash something else.
void TestManifestSignature::fileSwappedDuringTheWalk() {
  QFETCH(QString, by);
  Fixture f;
  const QString target = f.at("Contents/MacOS/tesselctl");
  tessel::test::write(f.dir.path() + "/same", QByteArray(5000, 'x'), 0755);
  bool swapped = false;
  // Returns false (so nothing is hashed) only when the swap itself failed.
  const auto swap = [&](const codesign::Entry &e) {
    if (e.path != "Contents/MacOS/tesselctl") return true;
    swapped = true;
    const QByteArray t = QFile::encodeName(target);
    if (by == "file") return ::rename(QFile::encodeName(f.dir.path() + "/same").constData(), t.constData()) == 0;
    if (::unlink(t.constData()) != 0) return false;
    if (by == "link") tessel::test::link(f.dir.path() + "/same", target);
    return by != "fifo" || ::mkfifo(t.constData(), 0755) == 0;
  };
  std::vector<codesign::Entry> out;
  std::vector<char> buffer;
  const auto reason = codesign::walk(f.bundle, out, buffer, swap);
  QVERIFY(swapped);
  QCOMPARE(reason.value_or(QString()), QString("changed while read: Contents/MacOS/tesselctl"));
  // One buffer, grown once, for the whole walk.
  QCOMPARE(buffer.size(), sha256::kChunk);
}

void TestManifestSignature::resigningAnUnchangedBundleTouchesNothing() {
  Fixture f;
  struct stat a {
  }, b{};
  QCOMPARE(::stat(QFile::encodeName(f.manifestPath()).constData(), &a), 0);
  f.resign();
  QCOMPARE(::stat(QFile::encodeName(f.manifestPath()).constData(), &b), 0);
  QCOMPARE(b.st_ino, a.st_ino);
  // A change is picked up by the next signing, which makes the copy genuine again.
  tessel::test::write(f.at("Contents/Resources/blocked.txt"), "changed\n");
  QVERIFY(ManifestSignature(f.key.publicKey(), kTeam).check(f.bundle));
  f.resign();
  QCOMPARE(ManifestSignature(f.key.publicKey(), kTeam).check(f.bundle), std::optional<QString>());
}

void TestManifestSignature::manifestFormat() {
  Fixture f;
  const QByteArray bytes = tessel::test::read(f.manifestPath());
  QVERIFY2(bytes.startsWith("{\"identifier\":\"app.tesselvpn\",\"team\":\"R4T8WQ2MZN\",\"files\":["),
           bytes.constData());
  const Json m = Json::parse(bytes.toStdString());
  std::vector<std::string> paths;
  for (const Json &e : m["files"]) paths.push_back(e["path"].get<std::string>());
  QVERIFY(std::is_sorted(paths.begin(), paths.end()));
  // Folders are listed (the signature folder among them); the two signature files are not.
  QVERIFY(std::count(paths.begin(), paths.end(), "Contents/_CodeSignature"));
  QVERIFY(!std::count(paths.begin(), paths.end(), codesign::kManifest));
  QVERIFY(!std::count(paths.begin(), paths.end(), codesign::kSignature));
  const auto entry = [&](const std::string &p) {
    for (const Json &e : m["files"])
      if (e["path"] == p) return e;
    return Json();
  };
  QCOMPARE(
      QByteArray::fromStdString(entry("Contents/MacOS/tesselctl").dump()),
      QByteArray("{\"path\":\"Contents/MacOS/tesselctl\",\"type\":\"file\",\"mode\":493,\"size\":5000,\"sha256\":\"") +
          QCryptographicHash::hash(QByteArray(5000, 'x'), QCryptographicHash::Sha256).toHex() + "\"}");
  QCOMPARE(QByteArray::fromStdString(entry("Contents/MacOS").dump()),
           QByteArray("{\"path\":\"Contents/MacOS\",\"type\":\"dir\",\"mode\":493}"));
  QCOMPARE(
      QByteArray::fromStdString(entry("Contents/Resources/names").dump()),
      QByteArray("{\"path\":\"Contents/Resources/names\",\"type\":\"link\",\"mode\":511,\"target\":\"blocked.txt\"}"));
  const Json sig = Json::parse(tessel::test::read(f.sigPath()).toStdString());
  QCOMPARE(sig.size(), std::size_t(3));
  QCOMPARE(QString::fromStdString(sig["alg"].get<std::string>()), QString("Ed25519"));
  QCOMPARE(QString::fromStdString(sig["keyId"].get<std::string>()), QString("R4T8WQ2MZN"));
  QCOMPARE(QByteArray::fromBase64(QByteArray::fromStdString(sig["sig"].get<std::string>())).size(), 64);
}

void TestManifestSignature::builtInKeyIsTheBuildsKey() {
  const auto key = ManifestSignature::builtInKey();
  QVERIFY(key);
  QCOMPARE(QByteArray(reinterpret_cast<const char *>(key->data()), 32).toHex(), QByteArray(TESSEL_TEST_SIGNING_KEY));
}

void TestManifestSignature::linuxPlatformChecksManifests() {
  QTemporaryDir root;
  QProcessEnvironment env;
  env.insert("TESSEL_ROOT", root.path());
  env.insert("TESSEL_PLATFORM", "linux");
  const auto onLinux = makePlatform(env, {});
  QVERIFY(dynamic_cast<ManifestSignature *>(onLinux->codeSignature.get()));
  // A bundle signed with a key other than the build's is not genuine to the platform's check.
  Fixture f;
  QCOMPARE(onLinux->codeSignature->check(f.bundle).value_or(QString()), QString("signature does not verify"));
  env.insert("TESSEL_PLATFORM", "sim");
  QVERIFY(dynamic_cast<SimCodeSignature *>(makePlatform(env, {})->codeSignature.get()));
}

void TestManifestSignature::simVerdictsArePersisted() {
  QTemporaryDir root;
  SimCodeSignature one(root.path() + "/sim");
  QCOMPARE(one.check("/x/A.app"), std::optional<QString>());
  one.setInvalid("/x/A.app", QString("edited"));
  one.setInvalid("/x/B.app", QString("foreign"));
  // Another process on the same root sees the verdicts, by exact path.
  SimCodeSignature two(root.path() + "/sim");
  QCOMPARE(two.check("/x/A.app"), std::optional<QString>("edited"));
  QCOMPARE(two.check("/x/B.app"), std::optional<QString>("foreign"));
  QCOMPARE(two.check("/x/A.app/"), std::optional<QString>());
  const QJsonObject file =
      QJsonDocument::fromJson(tessel::test::read(root.path() + "/sim/codesignature.json")).object();
  QCOMPARE(file["invalid"].toObject()["/x/A.app"].toString(), QString("edited"));
  two.setInvalid("/x/A.app", std::nullopt);
  QCOMPARE(one.check("/x/A.app"), std::optional<QString>());
  QCOMPARE(one.check("/x/B.app"), std::optional<QString>("foreign"));
}

// checkRunning: the bundle is genuine and the given identity is that of the signed file at the path (as
// stat of /proc/<pid>/exe gives it for a program started from there).
void TestManifestSignature::aRunningProgramIsTheSignedFile() {
  Fixture f;
  const ManifestSignature check(f.key.publicKey(), kTeam);
  const QString exe = "Contents/MacOS/tesselctl";
  struct stat st {};
  QCOMPARE(::stat(QFile::encodeName(f.at(exe)).constData(), &st), 0);
  QCOMPARE(check.checkRunning(f.bundle, exe, st.st_dev, st.st_ino), std::optional<QString>());
  // Another file (a program replaced after it started: it runs the old inode), or a path the manifest
  // has no file at.
  QVERIFY(check.checkRunning(f.bundle, exe, st.st_dev, st.st_ino + 1));
  QVERIFY(check.checkRunning(f.bundle, "Contents/MacOS", st.st_dev, st.st_ino));
  QVERIFY(check.checkRunning(f.bundle, "Contents/MacOS/sh", st.st_dev, st.st_ino));
  // A bundle that is not genuine, whatever runs.
  tessel::test::write(f.at("Contents/MacOS/sh"), "#!\n", 0755);
  QVERIFY(check.checkRunning(f.bundle, exe, st.st_dev, st.st_ino));
}

QTEST_GUILESS_MAIN(TestManifestSignature)
#include "tst_manifestsignature.moc"
