/*
 * Asks the platform to check one bundle path and prints the verdict. The check answers with a
 * reason on failure and nothing on success, so one optional decides the flag, the text and the
 * exit code.
 */
#include "signature.h"

#include "core/util/json.h"
#include "platform/platform.h"

#include <cstdio>

namespace tessel::cli {

int signatureCommand(const Platform &platform, const QStringList &args) {
  if (args.size() != 1 || args.at(0).isEmpty()) {
    std::fputs("usage: tesselctl signature PATH\n", stderr);
    return 2;
  }
  const std::optional<QString> reason = platform.codeSignature->check(args.at(0));
  const Json out{{"genuine", !reason}, {"reason", reason ? Json(reason->toStdString()) : Json(nullptr)}};
  const QByteArray line = json::encode(out) + '\n';
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fflush(stdout);
  return reason ? 1 : 0;
}

} // namespace tessel::cli
