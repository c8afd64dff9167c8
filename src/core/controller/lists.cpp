// Lists: block-list and address downloads, and the names shown on the lists screen. All silent towards
// the user: outcomes go to the event log only, and a failed download leaves the stored files alone.
#include "core/lists/blocklist.h"
#include "core/lists/listurl.h"
#include "core/lists/utf8.h"
#include "core/log/vpnlog.h"
#include "core/net/api.h"
#include "core/net/clientbuild.h"
#include "core/net/serviceorigin.h"
#include "core/notice/updatenotice.h"
#include "core/state/appfiles.h"
#include "platform/platform.h"
#include "vpncontroller.h"

namespace tessel {

using namespace std::chrono_literals;

namespace {

const QString kBlocked = QStringLiteral("blocked.txt");

// GET of base + path as both list downloads send it.
API::Request listRequest(const Platform &platform, const QString &path, const std::optional<VPNProfile> &profile) {
  const TesselAPI api(platform.settings);
  API::Request request = api.request(api.at(path));
  request.setTimeout(12s).setReloadIgnoringCache();
  if (profile && !profile->listToken.isEmpty()) request.setHeader(QByteArrayLiteral("X-Tessel-Key"), profile->listToken.toUtf8());
  ClientBuild::stamp(*platform.bundle, request.http);
  return request;
}

struct Sent {
  std::optional<API::Result> result;
  QString error; // description, when sending failed
};

QCoro::Task<Sent> sendList(API::Request request) {
  const auto pin = API::pin(request, AppFiles::read<VPNProfile>(QStringLiteral("profile.json")));
  Sent out;
  try {
    out.result = co_await API::send(std::move(request), pin);
  } catch (const std::exception &e) {
    out.error = describe(e);
  }
  co_return out;
}

// Writes by the write rule; the error's description when no folder took the bytes.
std::optional<QString> writeList(const QByteArray &bytes, const QString &name) {
  try {
    AppFiles::writeData(bytes, name);
    return std::nullopt;
  } catch (const std::exception &e) {
    return describe(e);
  }
}

QString bytesDetail(const QByteArray &body) { return QStringLiteral("bytes=%1").arg(body.size()); }

} // namespace

QCoro::Task<> VPNController::refreshBlockList() {
  QPointer<VPNController> self(this);
  AppFiles::shareBlockList();
  // Seed from the bundle when no folder holds a usable list (write failures are of no consequence).
  if (const auto resource = BlockList::resourceBytes(); resource && BlockList::read().empty()) (void)writeList(*resource, kBlocked);

  Sent sent = co_await sendList(listRequest(platform_, QStringLiteral("domains"), profile_));
  if (!self) co_return;
  if (!sent.result) {
    VPNLog::event(QStringLiteral("list.fail"), QStringLiteral("err=") + sent.error);
  } else if (const API::Result &r = *sent.result; r.response.status == 200 && ListURL::accepts(r.body)) {
    if (const auto failed = writeList(r.body, kBlocked)) {
      VPNLog::event(QStringLiteral("list.fail"), QStringLiteral("err=") + *failed);
    } else {
      const auto header = r.response.header("X-Tessel-Update");
      UpdateNotice::apply(header ? std::optional<QString>(QString::fromUtf8(*header)) : std::nullopt);
      readNotice();
      VPNLog::event(QStringLiteral("list.ok"), bytesDetail(r.body));
    }
  } else {
    VPNLog::event(QStringLiteral("list.fail"), QStringLiteral("http=%1").arg(r.response.status));
  }

  loadSharedNames();
  setOverrides(BlockList::droppingCovered(overrides_));
  co_await refreshAddresses();
}

QCoro::Task<> VPNController::refreshAddresses() {
  QPointer<VPNController> self(this);
  Sent sent = co_await sendList(listRequest(platform_, QStringLiteral("addresses"), profile_));
  if (!self) co_return;
  if (!sent.result) {
    VPNLog::event(QStringLiteral("addr.fail"), QStringLiteral("err=") + sent.error);
    co_return;
  }
  const API::Result &r = *sent.result;
  // Any other answer leaves the stored list in use without a word in the log.
  if (r.response.status != 200 || r.body.isEmpty()) co_return;
  if (const auto failed = writeList(r.body, QStringLiteral("addresses.txt")))
    VPNLog::event(QStringLiteral("addr.fail"), QStringLiteral("err=") + *failed);
  else
    VPNLog::event(QStringLiteral("addr.ok"), bytesDetail(r.body));
}

void VPNController::loadSharedNames() {
  // The first folder's own copy wins even when it holds no names: it is what the extension reads.
  const QStringList folders = AppFiles::folders();
  if (!folders.isEmpty()) {
    if (const auto bytes = AppFiles::readBytesIn(folders.first(), kBlocked); bytes && Utf8::isValid(*bytes)) {
      setSharedNames(BlockList::names(*bytes).toStringList());
      return;
    }
  }
  setSharedNames(BlockList::read().toStringList());
}

} // namespace tessel
