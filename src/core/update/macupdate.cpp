#include "macupdate.h"

#include "core/log/vpnlog.h"
#include "core/net/serviceorigin.h"
#include "core/update/transfer.h"
#include "core/util/buildnumber.h"
#include "core/util/json.h"
#include "platform/platform.h"
#include "shared/fileops.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>

namespace tessel::MacUpdate {

namespace {

std::function<void(const QString &)> &beforeSecondCheck() {
  static std::function<void(const QString &)> hook;
  return hook;
}

std::atomic<qint64> &imageCapOverride() {
  static std::atomic<qint64> cap{-1};
  return cap;
}

// The event of an image that is not the one the manifest names (`digest` none: not computed).
void logWrongImage(const File &file, const std::optional<sha256::Digest> &digest, qint64 size);

// The manifest record. Throws DecodeError.
struct ManifestRecord {
  Manifest m;

  static ManifestRecord fromJson(const Json &j) {
    json::requireObject(j);
    ManifestRecord r;
    r.m.build = json::req<qint64>(j, "build");
    if (!j.contains("files") || !j.at("files").is_object()) throw DecodeError("expected files");
    const Json &files = j.at("files");
    // Only the entry that is used is decoded; the others may hold anything.
    if (const auto it = files.find(kPlatformKey); it != files.end()) {
      json::requireObject(*it);
      r.m.mac = File{json::req<QString>(*it, "url"), json::req<QString>(*it, "sha256"), json::opt<qint64>(*it, "size")};
    }
    return r;
  }
};

std::optional<QUrl> parseUrl(const QString &text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) return std::nullopt;
  return url;
}

// mkdir -p with the error of the call that failed.
std::optional<PrintedError> makePath(const QString &path) {
  const QByteArray p = QFile::encodeName(path);
  for (qsizetype i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p.at(i) != '/') continue;
    const QByteArray part = p.left(i);
    if (::mkdir(part.constData(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(part.constData(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something else in the way: the next level's mkdir says what (ENOTDIR).
    if (err == EEXIST && i != p.size()) continue;
    return PrintedError::posix(err, QStringLiteral("mkdir"), QFile::decodeName(part));
  }
  return std::nullopt;
}

PrintedError noCachesFolder() {
  return PrintedError{QStringLiteral("NSCocoaErrorDomain"),
                      4,
                      QStringLiteral("The caches folder couldn’t be found."),
                      {{QStringLiteral("operation"), QStringLiteral("caches")}}};
}

// A file the system did not open (the port says only that it failed).
PrintedError notOpened(const QString &what) {
  return PrintedError{QStringLiteral("NSCocoaErrorDomain"),
                      256,
                      QStringLiteral("The file couldn’t be opened."),
                      {{QStringLiteral("NSFilePath"), what}, {QStringLiteral("operation"), QStringLiteral("open")}}};
}

// Deletes the file at path when the scope ends, however it ends (errors ignored).
struct Removal {
  QString path;
  ~Removal() {
    if (!path.isEmpty()) (void)files::removeTree(path);
  }
};

QByteArray bytesOf(const sha256::Digest &d) {
  return QByteArray(reinterpret_cast<const char *>(d.data()), qsizetype(d.size()));
}

void open(Platform &platform, bool file, const QString &what) {
  const bool opened = file ? platform.workspace->openFile(what) : platform.workspace->openURL(what);
  // The run still counts as done (the file is in place); the log says the system did not open it.
  if (!opened) VPNLog::event(QStringLiteral("update.open.fail"), QStringLiteral("err=") + notOpened(what).printed());
}

// The note for the update screen.
QString text(Failure failure) {
  switch (failure) {
  case Failure::link: return qtTrId("home.update.link");
  case Failure::old: return qtTrId("home.update.old");
  case Failure::hash: return qtTrId("home.update.hash");
  case Failure::network:
  case Failure::missing: break;
  }
  return qtTrId("home.update.network");
}

} // namespace

QString name(Failure failure) {
  switch (failure) {
  case Failure::link: return QStringLiteral("link");
  case Failure::old: return QStringLiteral("old");
  case Failure::hash: return QStringLiteral("hash");
  case Failure::network: return QStringLiteral("network");
  case Failure::missing: return QStringLiteral("missing");
  }
  return QStringLiteral("network");
}

Service Service::of(const RunSettings &settings) {
  Service s;
  s.origin = ServiceOrigin::current(settings);
  const QUrl origin(s.origin);
  const QString ascii = QString::fromLatin1(QUrl::toAce(origin.host())).toLower();
  const QString unicode = QUrl::fromAce(ascii.toLatin1()).toLower();
  s.hosts = QStringList{ascii};
  if (unicode != ascii && !unicode.isEmpty()) s.hosts.append(unicode);
  s.port = origin.port(443);
  return s;
}

QUrl Service::manifest() const { return QUrl(origin + QLatin1String(kManifestPath)); }
QUrl Service::page() const { return QUrl(origin + QLatin1String(kImagePath)); }

std::optional<Manifest> decodeManifest(const QByteArray &bytes) {
  const auto record = json::decode<ManifestRecord>(bytes);
  if (!record) return std::nullopt;
  return record->m;
}

bool allowed(const Service &service, const std::optional<QUrl> &url, bool file) {
  if (!url || !url->isValid()) return false;
  if (url->scheme() != QLatin1String("https")) return false;
  if (!url->userName().isEmpty() || !url->password().isEmpty()) return false;
  if (url->port(443) != service.port) return false;
  const QString host = url->host().toLower();
  const QString ace = QString::fromLatin1(QUrl::toAce(url->host())).toLower();
  if (host.isEmpty() || (!service.hosts.contains(host) && !service.hosts.contains(ace))) return false;
  if (file) {
    if (url->path(QUrl::FullyEncoded) != QLatin1String(kImagePath)) return false;
    if (url->hasQuery() || url->hasFragment()) return false;
  }
  return true;
}

std::optional<QByteArray> bytesOfHex(const QString &text) {
  const QString hex = text.trimmed().toLower();
  if (hex.size() % 2 != 0) return std::nullopt;
  QByteArray out;
  out.reserve(hex.size() / 2);
  auto digit = [](QChar c) -> int {
    if (c >= u'0' && c <= u'9') return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f') return c.unicode() - u'a' + 10;
    return -1;
  };
  for (qsizetype i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex.at(i)), lo = digit(hex.at(i + 1));
    if (hi < 0 || lo < 0) return std::nullopt;
    out.append(char(hi * 16 + lo));
  }
  return out;
}

QString hexOf(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex()); }

qint64 imageCap() {
  const qint64 cap = imageCapOverride().load();
  return cap >= 0 ? cap : qint64{TESSEL_UPDATE_IMAGE_CAP};
}

qint64 ownBuild(const BundleInfo &bundle) { return tessel::ownBuild(bundle); }

QFuture<std::optional<sha256::Digest>> sha256Of(const QString &path, std::shared_ptr<std::vector<char>> buffer) {
  return QtConcurrent::run([path, buffer] { return sha256::ofFile(path, *buffer, true); });
}

QCoro::Task<Outcome<Fetched>> fetch(Platform &platform) {
  const Service service = Service::of(platform.settings);
  update::TransferOptions options;
  options.url = service.manifest();
  options.cap = kManifestCap;
  options.whole = kManifestLimit;
  options.idle = kIdleLimit;
  options.redirectAllowed = [service](const QUrl &to) { return allowed(service, to, false); };
  const update::TransferResult got = co_await update::get(platform, options);

  Outcome<Fetched> out;
  if (got.failed) {
    out.failure = Failure::network;
    co_return out;
  }
  if (!got.status || !allowed(service, got.url, false)) {
    out.failure = Failure::link;
    co_return out;
  }
  if (*got.status == 404) {
    out.failure = Failure::missing;
    co_return out;
  }
  if (*got.status != 200 || got.body.size() > kManifestCap) {
    out.failure = Failure::network;
    co_return out;
  }
  const auto manifest = decodeManifest(got.body);
  if (!manifest) {
    out.failure = Failure::network;
    co_return out;
  }
  if (!manifest->mac) {
    out.failure = Failure::link;
    co_return out;
  }
  const auto digest = bytesOfHex(manifest->mac->sha256);
  if (!allowed(service, parseUrl(manifest->mac->url), true) || !digest || digest->size() != 32) {
    out.failure = Failure::link;
    co_return out;
  }
  if (MacUpdate::ownBuild(*platform.bundle) >= manifest->build) {
    out.failure = Failure::old;
    co_return out;
  }
  out.value = Fetched{*manifest->mac, manifest->build};
  co_return out;
}

QCoro::Task<Outcome<QString>> download(Platform &platform, File file, qint64 /*build*/) {
  Outcome<QString> out;
  const Service service = Service::of(platform.settings);
  const auto url = parseUrl(file.url);
  const auto want = bytesOfHex(file.sha256);
  if (!allowed(service, url, true) || !want || want->size() != 32) {
    out.failure = Failure::link;
    co_return out;
  }
  const auto caches = platform.paths->caches();
  if (!caches) {
    out.error = noCachesFolder();
    co_return out;
  }
  const QString folder = *caches + u'/' + QLatin1String(kFolder);
  // Whatever an earlier run left goes first; links in it are removed, never followed.
  (void)files::removeTree(folder);
  if (auto failed = makePath(folder)) {
    out.error = *failed;
    co_return out;
  }

  const QString part = folder + QStringLiteral("/.download");
  Removal removal{part};
  QFile sink(part);
  if (!sink.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    const int err = errno;
    out.error = PrintedError::posix(err ? err : EIO, QStringLiteral("open"), part);
    co_return out;
  }
  update::TransferOptions options;
  options.url = *url;
  options.sink = &sink;
  // Never more than the manifest says: an image that goes on past it is refused while it streams.
  options.cap = file.size && *file.size >= 1 ? *file.size : imageCap();
  options.whole = kImageLimit;
  options.idle = kIdleLimit;
  options.redirectAllowed = [service](const QUrl &to) { return allowed(service, to, true); };
  const update::TransferResult got = co_await update::get(platform, options);
  const bool flushed = sink.flush();
  sink.close();
  if (got.failed && got.why == QLatin1String("cap")) {
    // Not the image the manifest names; the size is what the answer claimed or brought, the larger.
    logWrongImage(file, std::nullopt, std::max(got.received, got.announced.value_or(0)));
    out.failure = Failure::hash;
    co_return out;
  }
  if (got.failed || !flushed || !got.status || *got.status != 200 || !allowed(service, got.url, true)) {
    out.failure = Failure::network;
    co_return out;
  }

  const QFileInfo info(part);
  const qint64 measured = info.exists() ? info.size() : -1;
  auto buffer = std::make_shared<std::vector<char>>();
  const auto digest = co_await sha256Of(part, buffer);
  const bool sizeOk = !file.size || *file.size < 1 || *file.size == measured;
  if (sizeOk && digest && bytesOf(*digest) == *want) {
    const QString target = folder + u'/' + kImageName;
    if (auto failed = files::move(part, target)) {
      out.error = *failed;
      co_return out;
    }
    out.value = target;
    co_return out;
  }
  logWrongImage(file, digest, measured);
  out.failure = Failure::hash;
  co_return out;
}

namespace {
void logWrongImage(const File &file, const std::optional<sha256::Digest> &digest, qint64 size) {
  // The manifest's text as given, but on one line: the event log keeps one event per line.
  QString wantText = file.sha256;
  wantText.remove(u'\r').remove(u'\n');
  VPNLog::event(QStringLiteral("update.hash"),
                QStringLiteral("want=%1 got=%2 size=%3")
                    .arg(wantText, digest ? hexOf(bytesOf(*digest)) : QStringLiteral("-"))
                    .arg(size));
}
} // namespace

QCoro::Task<std::optional<QString>> run(Platform &platform) {
  VPNLog::event(QStringLiteral("update.start"), QStringLiteral("build=%1").arg(MacUpdate::ownBuild(*platform.bundle)));
  std::optional<Failure> failure;
  std::optional<PrintedError> error;
  const Outcome<Fetched> fetched = co_await fetch(platform);
  if (fetched.value) {
    const Outcome<QString> image = co_await download(platform, fetched.value->file, fetched.value->build);
    if (image.value) {
      if (const auto &hook = beforeSecondCheck()) hook(*image.value);
      const auto want = bytesOfHex(fetched.value->file.sha256);
      const auto again = co_await sha256Of(*image.value, std::make_shared<std::vector<char>>());
      if (again && want && bytesOf(*again) == *want) {
        VPNLog::event(QStringLiteral("update.open"), QStringLiteral("build=%1").arg(fetched.value->build));
        open(platform, true, *image.value);
        co_return std::nullopt;
      }
      (void)files::removeTree(*image.value);
      failure = Failure::hash;
    } else {
      failure = image.failure;
      error = image.error;
    }
  } else {
    failure = fetched.failure;
    error = fetched.error;
  }

  if (failure == Failure::missing) {
    VPNLog::event(QStringLiteral("update.page"));
    open(platform, false, Service::of(platform.settings).page().toString(QUrl::FullyEncoded));
    co_return std::nullopt;
  }
  if (failure) {
    VPNLog::event(QStringLiteral("update.fail"), QStringLiteral("err=") + name(*failure));
    co_return text(*failure);
  }
  VPNLog::event(QStringLiteral("update.fail"),
                QStringLiteral("err=") + (error ? error->printed() : QStringLiteral("unknown")));
  co_return qtTrId("home.update.network");
}

namespace testing {
void setBeforeSecondCheck(std::function<void(const QString &)> hook) { beforeSecondCheck() = std::move(hook); }
void setImageCap(qint64 cap) { imageCapOverride() = cap; }
} // namespace testing

} // namespace tessel::MacUpdate
