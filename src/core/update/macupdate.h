#pragma once
// Self-update: the service's update manifest names the newest build and its disk image; the image is
// downloaded into the caches folder, its size and SHA-256 checked against the manifest, and handed to
// the system to open. Without a manifest (404) the download page is opened instead. Nothing is kept
// between runs except the downloaded file; one run at a time is the caller's business (UpdateRun).
#include "platform/clock.h"
#include "shared/printederror.h"
#include "shared/sha256.h"

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tessel {
struct Platform;
struct RunSettings;
class BundleInfo;
} // namespace tessel

namespace tessel::MacUpdate {

using namespace std::chrono_literals;

// The service's names for the update (its interface, so they stay as they are).
inline constexpr char kManifestPath[] = "/mac-update.json";
inline constexpr char kImagePath[] = "/TesselVPN.dmg";
inline constexpr char kPlatformKey[] = "mac";
// The folder inside the caches folder, and the image's name there.
inline constexpr char kFolder[] = "update";
inline const QString kImageName = QStringLiteral("ВармоVPN.dmg");
// A manifest longer than this is refused before it is decoded.
inline constexpr qint64 kManifestCap = 65535;
// The most bytes of a disk image whose manifest gives no "size" (or one below 1): the build setting
// TESSEL_UPDATE_IMAGE_CAP. With a "size", the image may have at most that many. Either is checked while
// the image arrives; past it the download ends as a wrong image does (`hash`).
qint64 imageCap();
inline constexpr Clock::Duration kManifestLimit = 20s;
inline constexpr Clock::Duration kImageLimit = 600s;
inline constexpr Clock::Duration kIdleLimit = 30s;

// The "mac" entry of the manifest's "files".
struct File {
  QString url;
  QString sha256;
  std::optional<qint64> size;
};

// The manifest: its build and the "mac" entry when there is one.
struct Manifest {
  qint64 build = 0;
  std::optional<File> mac;
};
// None when the bytes are not a manifest (the other platforms' entries may hold anything).
std::optional<Manifest> decodeManifest(const QByteArray &bytes);

// The outcomes that end a run early.
enum class Failure { link, old, hash, network, missing };
// "link", "old", "hash", "network", "missing".
QString name(Failure failure);

// A failure, or a file-system error (printed form), or the value.
template <class T> struct Outcome {
  std::optional<T> value;
  std::optional<Failure> failure;
  std::optional<PrintedError> error;
};

struct Fetched {
  File file;
  qint64 build = 0;
};

// Where the service lives for the update: the origin in effect (the build's service host, or the run
// settings' service origin), its host in both forms and the port every address must name.
struct Service {
  QString origin;    // "https://host[:port]"
  QStringList hosts; // lower case: the ASCII (punycode) form and the Unicode form
  int port = 443;    // an address without a port counts as 443

  static Service of(const RunSettings &settings);
  QUrl manifest() const; // origin + "/mac-update.json"
  QUrl page() const;     // origin + "/TesselVPN.dmg"
};

// Whether an address may be fetched (and, with `file`, is the disk image's).
bool allowed(const Service &service, const std::optional<QUrl> &url, bool file);

// The digest text as bytes: white space and line ends around it dropped, either case, an even number
// of hexadecimal digits; none for anything else.
std::optional<QByteArray> bytesOfHex(const QString &text);
// Lower-case hexadecimal.
QString hexOf(const QByteArray &bytes);

// The running copy's build (CFBundleVersion read strictly, 0 when missing or not a number).
qint64 ownBuild(const BundleInfo &bundle);

// The file's SHA-256, computed on the thread pool (never on the main thread) with `buffer` (1 MiB,
// reused); none when the file cannot be opened or a read fails. Awaited with co_await.
QFuture<std::optional<sha256::Digest>> sha256Of(const QString &path, std::shared_ptr<std::vector<char>> buffer);

QCoro::Task<Outcome<Fetched>> fetch(Platform &platform);
// The location of the verified image.
QCoro::Task<Outcome<QString>> download(Platform &platform, File file, qint64 build);
// One whole run: the text for the update screen, none after success or after opening the download
// page. Never fails.
QCoro::Task<std::optional<QString>> run(Platform &platform);

namespace testing {
// Called with the image's path between the download and the second digest check (none: nothing).
void setBeforeSecondCheck(std::function<void(const QString &path)> hook);
// Replaces imageCap() (a value below 0: the build setting again).
void setImageCap(qint64 cap);
} // namespace testing

} // namespace tessel::MacUpdate
