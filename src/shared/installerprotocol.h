#pragma once
// The protocol between the app and its bundled installer service: one request and one reply per
// service process, each a single SOCK_SEQPACKET message of UTF-8 JSON of at most kMaxMessage bytes.
//   requests  {"call":"install:"}  {"call":"openInstalled::","path":"…"}  {"call":"closeOthers::","build":N}
//   replies   {"text":null|"…"} for install: and openInstalled::, {} for closeOthers::
// Decoding is strict: an unknown call, a missing, extra or wrongly typed member, or a build that is not
// an exact signed 64-bit integer is no message at all (the service then closes without a reply).
#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <optional>

namespace tessel::installer {

inline constexpr char kServiceName[] = "app.tesselvpn.installer";
inline constexpr char kInstall[] = "install:";
inline constexpr char kOpenInstalled[] = "openInstalled::";
inline constexpr char kCloseOthers[] = "closeOthers::";
inline constexpr qsizetype kMaxMessage = qsizetype{64} * 1024;

enum class Call { Install, OpenInstalled, CloseOthers };

struct Request {
  Call call = Call::Install;
  QString path;     // openInstalled::
  qint64 build = 0; // closeOthers::
  bool operator==(const Request &) const = default;
};

inline const char *methodName(Call c) {
  switch (c) {
  case Call::Install: return kInstall;
  case Call::OpenInstalled: return kOpenInstalled;
  case Call::CloseOthers: return kCloseOthers;
  }
  return "";
}

// The request a ServiceConnection::call(name, method, args) stands for; none for an unknown method or
// arguments of the wrong number or type.
inline std::optional<Request> requestFrom(const QString &method, const QVariantList &args) {
  if (method == QLatin1String(kInstall) && args.isEmpty()) return Request{Call::Install, {}, 0};
  if (method == QLatin1String(kOpenInstalled) && args.size() == 1 && args[0].typeId() == QMetaType::QString)
    return Request{Call::OpenInstalled, args[0].toString(), 0};
  if (method == QLatin1String(kCloseOthers) && args.size() == 1 &&
      (args[0].typeId() == QMetaType::LongLong || args[0].typeId() == QMetaType::Int))
    return Request{Call::CloseOthers, {}, args[0].toLongLong()};
  return std::nullopt;
}

QByteArray encodeRequest(const Request &r);
std::optional<Request> decodeRequest(const QByteArray &bytes);
QByteArray encodeReply(Call call, const std::optional<QString> &text);
// The reply's text (none: success); nothing when the bytes are not a reply to that call.
std::optional<std::optional<QString>> decodeReply(Call call, const QByteArray &bytes);

} // namespace tessel::installer
