#include "accountpreparation.h"

#include "core/gate/gateclient.h"
#include "core/identity/keychaininstallid.h"
#include "core/identity/machardware.h"
#include "core/identity/shareddevicesecret.h"
#include "core/log/vpnlog.h"
#include "core/net/serviceorigin.h"
#include "core/notice/updatenotice.h"
#include "core/state/appfiles.h"
#include "core/util/buildnumber.h"
#include "platform/platform.h"

#include <QPointer>
#include <QUuid>

namespace tessel {

namespace AccountStore {
void save(const QString &key, const VPNProfile &profile) {
  AppFiles::write(SessionFile{key}, SessionFile::kFile);
  AppFiles::write(profile, VPNProfile::kFile);
}
} // namespace AccountStore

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

// Host and port as one text; an IPv6 address goes in brackets, or its last group would read as the port.
QString endpointOf(const QString &host, qint64 port) {
  const bool bracket = host.contains(':') && !host.startsWith('[');
  return (bracket ? '[' + host + ']' : host) + ':' + QString::number(port);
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
  p.endpoint = endpointOf(opened.entry.ip, opened.entry.port);
  p.keepalive = 25;
  p.listURL = base + QStringLiteral("domains");
  p.listToken = opened.session.userId;
  p.listCertSHA256 = QString();
  p.apiURL = base;
  p.servers = servers(opened.entries);
  p.ranges = opened.session.ranges;
  return p;
}

// The lists are best effort: the extension keeps its previous copies otherwise.
void writeListQuietly(const QStringList &lines, const QString &name) {
  try {
    AppFiles::writeData(lines.join('\n').toUtf8(), name);
  } catch (const Error &) {
  }
}

} // namespace

AccountPreparation::AccountPreparation(Platform &platform, QObject *parent) : QObject(parent), platform_(platform) {}

QString AccountPreparation::rememberedInstallId() const { return KeychainInstallID::remembered(*platform_.keychain); }

QCoro::Task<> AccountPreparation::run() {
  QPointer<AccountPreparation> self(this);
  Outcome outcome = co_await prepare();
  if (!self) co_return;
  if (outcome.error) VPNLog::event(QStringLiteral("sub.down"), QStringLiteral("err=") + *outcome.error);
  Q_EMIT finished(outcome);
}

QCoro::Task<AccountPreparation::Outcome> AccountPreparation::prepare() {
  QPointer<AccountPreparation> self(this);
  Outcome out;
  try {
    const GateObject directory = co_await GateClient::load(platform_);
    if (!self) co_return out;
    // The service's verdict on this build decides whether anything else happens.
    UpdateNotice::apply(platform_,
                        directory.version >= ownBuild(*platform_.bundle) ? QStringLiteral("1") : QStringLiteral("0"));
    Q_EMIT verdictStored();
    if (const auto notice = UpdateNotice::stored(); notice && notice->updateRequired) {
      out.updateRequired = true;
      co_return out;
    }
    // Device identifier: the hardware one when readable, else the remembered one, else a new one.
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
    const GateClient::Opened opened = co_await GateClient::session(platform_, directory, identifier);
    if (!self) co_return out;
    // A hardware identifier used successfully becomes the remembered one too.
    if (identifier != remembered) KeychainInstallID::save(*platform_.keychain, identifier);
    // The secret is written once; a different stored one is kept.
    if (!opened.session.secret.isEmpty()) {
      const bool saved = SharedDeviceSecret::save(platform_, opened.session.secret,
                                                  QString::fromLatin1(SharedDeviceSecret::kDeviceKey));
      VPNLog::event(saved ? QStringLiteral("secret.saved") : QStringLiteral("secret.save.fail"));
    }
    const VPNProfile profile = profileFrom(opened, TesselAPI(platform_.settings).base().toString());
    const AccountFile account{identifier, opened.session.userId, kAccessKeyPlaceholder, opened.session.message,
                              platform_.clock->nowSeconds()};
    AppFiles::write(account, AccountFile::kFile);
    out.account = account;
    AccountStore::save(kAccessKeyPlaceholder, profile);
    out.key = kAccessKeyPlaceholder;
    out.profile = profile;
    writeListQuietly(opened.session.names, QStringLiteral("blocked.txt"));
    writeListQuietly(opened.session.ranges, QStringLiteral("ranges.txt"));
  } catch (const std::exception &e) {
    out.error = describe(e);
  }
  co_return out;
}

} // namespace tessel
