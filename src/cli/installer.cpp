/*
 * Turns a verb and its argument into one call of the installer service and prints the reply as
 * JSON. The verb picks the method and the argument list, and the accepted forms then share the
 * call, the print and the choice of exit code. Bad input returns before the call.
 */
#include "installer.h"

#include "cli/output.h"
#include "core/util/json.h"
#include "platform/platform.h"
#include "shared/buildnumber.h"
#include "shared/installerprotocol.h"

#include <cstdio>

namespace tessel::cli {

namespace {

// Exit codes 1 and 3 under names that fit a reply: 1 for a delivered reply with a text, 3 for no
// delivery.
constexpr int kText = kFailed, kNotDelivered = kTimedOut;

int installerUsage() {
  err(QByteArrayLiteral("usage: tesselctl installer install\n"
                        "       tesselctl installer open PATH\n"
                        "       tesselctl installer close BUILD\n"));
  return kUsage;
}

} // namespace

int installerCommand(Platform &platform, const QStringList &args) {
  // Without words this is an empty string, which matches no verb and ends in the usage text.
  const QString verb = args.value(0);
  QString method;
  QVariantList callArgs;
  if (verb == QLatin1String("install") && args.size() == 1) {
    method = QLatin1String(installer::kInstall);
  } else if (verb == QLatin1String("open") && args.size() == 2) {
    method = QLatin1String(installer::kOpenInstalled);
    callArgs = {args.at(1)};
  } else if (verb == QLatin1String("close") && args.size() == 2) {
    const auto build = parseBuild(args.at(1));
    if (!build) {
      err(QStringLiteral("tesselctl: \"%1\" is not a build number\n").arg(args.at(1)).toUtf8());
      return kUsage;
    }
    method = QLatin1String(installer::kCloseOthers);
    callArgs = {QVariant::fromValue<qlonglong>(*build)};
  } else {
    return installerUsage();
  }
  const ServiceConnection::Reply reply =
      platform.services->call(QLatin1String(installer::kServiceName), method, callArgs);
  // `text` is tested for presence and `error` for emptiness, so an empty error prints as null.
  const Json shown{{"delivered", reply.delivered},
                   {"text", reply.text ? Json(json::s(*reply.text)) : Json(nullptr)},
                   {"error", reply.error.isEmpty() ? Json(nullptr) : Json(json::s(reply.error))}};
  out(json::encode(shown) + '\n');
  if (!reply.delivered) return kNotDelivered;
  return reply.text ? kText : kOk;
}

} // namespace tessel::cli
