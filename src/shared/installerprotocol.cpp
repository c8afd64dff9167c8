/*
 * Turns installer requests and replies into JSON bytes and back. Both decoders check the size
 * first, parse without exceptions, then compare the exact member count as well as names and types,
 * which is how an extra member gets refused. A reply doesn't say which call it answers, so
 * decodeReply must be given the call that was sent.
 */
#include "installerprotocol.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace tessel::installer {

QByteArray encodeRequest(const Request &r) {
  nlohmann::json j{{"call", methodName(r.call)}};
  if (r.call == Call::OpenInstalled) j["path"] = r.path.toStdString();
  if (r.call == Call::CloseOthers) j["build"] = static_cast<std::int64_t>(r.build);
  return QByteArray::fromStdString(j.dump());
}

std::optional<Request> decodeRequest(const QByteArray &bytes) {
  if (bytes.size() > kMaxMessage) return std::nullopt;
  // With the last argument false, malformed text gives a discarded value instead of an exception,
  // and is_object is false for that too.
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
    // The parser stores negative integers as signed and the rest as unsigned: -5 is taken here and
    // 7 below, while 9223372036854775808 exceeds INT64_MAX and is refused. A value such as 1.0 is
    // a float and fails both tests.
    if (b->is_number_integer() && !b->is_number_unsigned())
      return Request{Call::CloseOthers, {}, b->get<std::int64_t>()};
    if (b->is_number_unsigned() && b->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return Request{Call::CloseOthers, {}, static_cast<qint64>(b->get<std::uint64_t>())};
    return std::nullopt;
  }
  return std::nullopt;
}

QByteArray encodeReply(Call call, const std::optional<QString> &text) {
  // A text passed for this call is dropped, as its reply has no member for one.
  if (call == Call::CloseOthers) return QByteArrayLiteral("{}");
  nlohmann::json j{{"text", nullptr}};
  if (text) j["text"] = text->toStdString();
  return QByteArray::fromStdString(j.dump());
}

std::optional<std::optional<QString>> decodeReply(Call call, const QByteArray &bytes) {
  if (bytes.size() > kMaxMessage) return std::nullopt;
  const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  if (call == Call::CloseOthers) {
    if (!j.empty()) return std::nullopt;
    // The outer optional is set around an empty inner one. A plain std::nullopt would mean an
    // unreadable reply instead.
    return std::optional<QString>{};
  }
  const auto t = j.find("text");
  if (j.size() != 1 || t == j.end()) return std::nullopt;
  if (t->is_null()) return std::optional<QString>{};
  if (!t->is_string()) return std::nullopt;
  return std::optional<QString>{QString::fromStdString(t->get<std::string>())};
}

} // namespace tessel::installer
