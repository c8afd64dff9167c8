// Account preparation: gateway directory, update verdict, device identifier, device session, then the
// account, session and profile records and the two routing lists.
#include "core/gate/gateclient.h"
#include "core/identity/keychaininstallid.h"
#include "core/identity/machardware.h"
#include "core/identity/shareddevicesecret.h"
#include "core/log/vpnlog.h"
#include "core/net/serviceorigin.h"
#include "core/notice/updatenotice.h"
#include "core/state/appfiles.h"
#include "platform/platform.h"
#include "statejson.h"
#include "vpncontroller.h"

#include <QUuid>

namespace tessel {

namespace {

// The gateway's entries and session as the tunnel profile's servers and fields.

std::vector<VPNServer> servers(const std::vector<GateEntry> &entries) {
  std::vector<VPNServer> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateEntry &e = entries[i];
    for (qint64 port : e.listenPorts()) {
      VPNServer s;
      s.id = QStringLiteral("entry-%1-%2").arg(i).arg(port);
      s.transport = QStringLiteral("awg");
      s.host = e.ip;
      s.port = port;
      s.publicKey = e.publicKey;
      for (size_t k = 0; k < kAwgKeys.size(); ++k) s.*kServerAwgFields[k] = e.*kEntryAwgFields[k];
      out.push_back(std::move(s));
    }
  }
  return out;
}

VPNProfile profileFrom(const GateClient::Opened &opened, const QString &base) {
  VPNProfile p;
  p.version = 1;
  p.name = QStringLiteral("ВармоVPN");
  p.privateKey = opened.session.privateKey;
  p.address = opened.session.address;
  p.dns = {QStringLiteral("10.97.0.53")};
  p.mtu = 1280;
  p.peerPublicKey = opened.entry.publicKey;
  p.endpoint = opened.entry.ip + ':' + QString::number(opened.entry.port);
  p.keepalive = 25;
  p.listURL = base + QStringLiteral("domains");
  p.listToken = opened.session.userId;
  p.listCertSHA256 = QString();
  p.apiURL = base;
  p.servers = servers(opened.entries);
  p.ranges = opened.session.ranges;
  return p;
}

} // namespace

QCoro::Task<> VPNController::prepareAccount() {
  QPointer<VPNController> self(this);
  auto fail = [this](const QString &description) {
    setLastError(description);
    VPNLog::event(QStringLiteral("sub.down"), QStringLiteral("err=") + description);
  };
  try {
    // 1.
    const GateObject directory = co_await GateClient::load(platform_);
    if (!self) co_return;
    // 2.–3. The service's verdict on this build.
    UpdateNotice::apply(directory.version >= ownBuild() ? QStringLiteral("1") : QStringLiteral("0"));
    readNotice();
    if (updateRequired()) {
      setProfile(std::nullopt);
      co_return;
    }
    // 4. Device identifier: the hardware one when readable, else the remembered one, else a new one.
    const QString remembered = rememberedInstallId();
    QString identifier;
    if (auto hw = MacHardware::id(platform_)) {
      identifier = *hw;
    } else if (!remembered.isEmpty()) {
      identifier = remembered;
    } else {
      identifier = rememberedInstallId();
      if (identifier.isEmpty()) identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
      KeychainInstallID::save(*platform_.keychain, identifier);
    }
    // 5.
    const GateClient::Opened opened = co_await GateClient::session(platform_, directory, identifier);
    if (!self) co_return;
    // 6. A hardware identifier used successfully becomes the remembered one too.
    if (identifier != remembered) KeychainInstallID::save(*platform_.keychain, identifier);
    // 7. The secret is written once; a different stored one is kept.
    if (!opened.session.secret.isEmpty()) {
      const bool saved = SharedDeviceSecret::save(platform_, opened.session.secret, QStringLiteral("device.key"));
      VPNLog::event(saved ? QStringLiteral("secret.saved") : QStringLiteral("secret.save.fail"));
    }
    // 8.–10.
    const VPNProfile profile = profileFrom(opened, TesselAPI(platform_.settings).base().toString());
    const AccountFile account{identifier, opened.session.userId, kAccessKeyPlaceholder, opened.session.message,
                              platform_.clock->nowSeconds()};
    AppFiles::write(account, QStringLiteral("account.json"));
    setAccount(account);
    // 11.
    store(kAccessKeyPlaceholder, profile);
    // 12. The lists are best effort: the extension keeps its previous copies otherwise.
    try {
      AppFiles::writeData(opened.session.names.join('\n').toUtf8(), QStringLiteral("blocked.txt"));
    } catch (const Error &) {
    }
    try {
      AppFiles::writeData(opened.session.ranges.join('\n').toUtf8(), QStringLiteral("ranges.txt"));
    } catch (const Error &) {
    }
    // 13.–14.
    loadSharedNames();
    setLastError(std::nullopt);
  } catch (const std::exception &e) {
    if (self) fail(describe(e));
  }
}

} // namespace tessel
