#include "listrefresh.h"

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

#include <QPointer>

namespace tessel {

using namespace std::chrono_literals;

namespace {

const QString kBlocked = QStringLiteral("blocked.txt");

// GET of base + path as both list downloads send it.
API::Request listRequest(const Platform &platform, const QString &path, qint64 cap,
                         const std::optional<VPNProfile> &profile) {
  const TesselAPI api(platform.settings);
  API::Request request = api.request(api.at(path));
  request.setTimeout(12s).setReloadIgnoringCache();
  request.maxBodyBytes = cap;
  if (profile && !profile->listToken.isEmpty())
    request.setHeader(QByteArrayLiteral("X-Tessel-Key"), profile->listToken.toUtf8());
  ClientBuild::stamp(*platform.bundle, request.http);
  return request;
}

using Sent = API::Attempt;

// Pinned to the stored profile's certificate, when it names one.
QCoro::Task<Sent> sendList(API::Request request) {
  auto pin = API::pin(request, AppFiles::read<VPNProfile>(VPNProfile::kFile));
  co_return co_await API::attempt(std::move(request), std::move(pin));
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

// Stores an accepted list with the verdict of its answer and logs the outcome; true when the verdict
// was applied.
bool takeList(Platform &platform, const Sent &sent) {
  if (!sent.result && sent.status) {
    // An answer longer than any list is refused as an implausible one is, while it arrives.
    VPNLog::event(QStringLiteral("list.fail"), QStringLiteral("http=%1").arg(*sent.status));
    return false;
  }
  if (!sent.result) {
    VPNLog::event(QStringLiteral("list.fail"), QStringLiteral("err=") + sent.error);
    return false;
  }
  const API::Result &r = *sent.result;
  if (r.response.status != 200 || !ListURL::accepts(r.body)) {
    VPNLog::event(QStringLiteral("list.fail"), QStringLiteral("http=%1").arg(r.response.status));
    return false;
  }
  if (const auto failed = writeList(r.body, kBlocked)) {
    VPNLog::event(QStringLiteral("list.fail"), QStringLiteral("err=") + *failed);
    return false;
  }
  const auto header = r.response.header("X-Tessel-Update");
  UpdateNotice::apply(platform, header ? std::optional<QString>(QString::fromUtf8(*header)) : std::nullopt);
  VPNLog::event(QStringLiteral("list.ok"), bytesDetail(r.body));
  return true;
}

} // namespace

ListRefresh::ListRefresh(Platform &platform, QObject *parent) : QObject(parent), platform_(platform) {}

QCoro::Task<> ListRefresh::refreshBlockList(std::optional<VPNProfile> profile) {
  QPointer<ListRefresh> self(this);
  AppFiles::shareBlockList();
  // Seed from the bundle when no folder holds a usable list (write failures are of no consequence).
  if (const auto resource = BlockList::resourceBytes(*platform_.bundle);
      resource && BlockList::read(*platform_.bundle).empty())
    (void)writeList(*resource, kBlocked);

  Sent sent = co_await sendList(listRequest(platform_, QStringLiteral("domains"), ListURL::kMaxBytes, profile));
  if (!self) co_return;
  if (takeList(platform_, sent)) Q_EMIT verdictStored();
  Q_EMIT namesChanged();
}

QCoro::Task<> ListRefresh::refreshAddresses(std::optional<VPNProfile> profile) {
  QPointer<ListRefresh> self(this);
  Sent sent = co_await sendList(listRequest(platform_, QStringLiteral("addresses"), kAddressesCap, profile));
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
  else VPNLog::event(QStringLiteral("addr.ok"), bytesDetail(r.body));
}

BlockList::NameList ListRefresh::sharedNames() const {
  const QStringList folders = AppFiles::folders();
  if (!folders.isEmpty()) {
    if (const auto bytes = AppFiles::readBytesIn(folders.first(), kBlocked); bytes && Utf8::isValid(*bytes))
      return BlockList::names(*bytes);
  }
  return BlockList::read(*platform_.bundle);
}

} // namespace tessel
