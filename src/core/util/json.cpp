#include "json.h"

template class nlohmann::basic_json<tessel::json::IndexedMap>;

namespace tessel::json {

QByteArray encode(const Json &j) {
  const std::string out = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return QByteArray(out.data(), qsizetype(out.size()));
}

std::optional<Json> parse(const QByteArray &bytes) {
  Json j = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

} // namespace tessel::json
