// The update manifest and the address rule applied to what it names; the rule also takes the raw
// input as an address (redirect targets come from the network too).
#include "core/update/macupdate.h"
#include "fuzzsupport.h"

#include <QUrl>

using namespace tessel;

namespace {

const MacUpdate::Service kService{
    QStringLiteral("https://api.tesselvpn.invalid"), {QStringLiteral("api.tesselvpn.invalid")}, 443};

void tryAddress(const QString &text) {
  const QUrl url(text, QUrl::StrictMode);
  const std::optional<QUrl> parsed = url.isValid() && !url.isRelative() ? std::optional<QUrl>(url) : std::nullopt;
  const bool image = MacUpdate::allowed(kService, parsed, true);
  const bool page = MacUpdate::allowed(kService, parsed, false);
  fuzz::check(!image || page, "an image address that is not allowed as an address");
  if (page) {
    fuzz::check(parsed->scheme() == QLatin1String("https"), "allowed without https");
    fuzz::check(parsed->userInfo().isEmpty(), "allowed with a user");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray input = fuzz::bytes(data, size);
  if (const auto manifest = MacUpdate::decodeManifest(input); manifest && manifest->mac) {
    tryAddress(manifest->mac->url);
    (void)MacUpdate::bytesOfHex(manifest->mac->sha256);
  }
  tryAddress(QString::fromUtf8(input));
  if (const auto digest = MacUpdate::bytesOfHex(QString::fromUtf8(input)))
    fuzz::check(MacUpdate::bytesOfHex(MacUpdate::hexOf(*digest)) == digest, "hex round trip");
  return 0;
}
