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
#include <nlohmann/json.hpp>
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

inline QByteArray encodeRequest(const Request &r) {
  nlohmann::json j{{"call", methodName(r.call)}};
  if (r.call == Call::OpenInstalled) j["path"] = r.path.toStdString();
  if (r.call == Call::CloseOthers) j["build"] = static_cast<std::int64_t>(r.build);
  return QByteArray::fromStdString(j.dump());
}

inline std::optional<Request> decodeRequest(const QByteArray &bytes) {
  if (bytes.size() > kMaxMessage) return std::nullopt;
  const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto call = j.find("call");
  if (call == j.end() || !call->is_string()) return std::nullopt;
  const std::string &c = call->get_ref<const std::string &>();
  if (c == kInstall) {
    if (j.size() != 1) return std::nullopt;
    return Request{Call::Install, {}, 0};
  }
  if (c == kOpenInstalled) {
    const auto p = j.find("path");
    if (j.size() != 2 || p == j.end() || !p->is_string()) return std::nullopt;
    return Request{Call::OpenInstalled, QString::fromStdString(p->get<std::string>()), 0};
  }
  if (c == kCloseOthers) {
    const auto b = j.find("build");
    if (j.size() != 2 || b == j.end()) return std::nullopt;
    if (b->is_number_integer() && !b->is_number_unsigned())
      return Request{Call::CloseOthers, {}, b->get<std::int64_t>()};
    if (b->is_number_unsigned() && b->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return Request{Call::CloseOthers, {}, static_cast<qint64>(b->get<std::uint64_t>())};
    return std::nullopt;
  }
  return std::nullopt;
}

inline QByteArray encodeReply(Call call, const std::optional<QString> &text) {
  if (call == Call::CloseOthers) return QByteArrayLiteral("{}");
  nlohmann::json j{{"text", nullptr}};
  if (text) j["text"] = text->toStdString();
  return QByteArray::fromStdString(j.dump());
}

// The reply's text (none: success); nothing when the bytes are not a reply to that call.
inline std::optional<std::optional<QString>> decodeReply(Call call, const QByteArray &bytes) {
  if (bytes.size() > kMaxMessage) return std::nullopt;
  const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  if (call == Call::CloseOthers) {
    if (!j.empty()) return std::nullopt;
    return std::optional<QString>{};
  }
  const auto t = j.find("text");
  if (j.size() != 1 || t == j.end()) return std::nullopt;
  if (t->is_null()) return std::optional<QString>{};
  if (!t->is_string()) return std::nullopt;
  return std::optional<QString>{QString::fromStdString(t->get<std::string>())};
}

} // namespace tessel::installer
