#pragma once
// Strict JSON field access for the stored records: a missing required key or a value of the wrong JSON
// type makes the whole record unreadable (DecodeError); unknown keys are ignored; an optional key that
// is absent or null has no value.
#include "indexedmap.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tessel {

// Objects keep their members in insertion order and find them through a hash index (indexedmap.h).
using Json = nlohmann::basic_json<json::IndexedMap>;

} // namespace tessel

// The class is compiled once, in util/json.cpp; without this every file that uses Json compiles all of
// it again (most of a test's build time).
extern template class nlohmann::basic_json<tessel::json::IndexedMap>;

namespace tessel {

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace json {

template <class T> struct Get;

template <> struct Get<QString> {
  static QString from(const Json &v) {
    if (!v.is_string()) throw DecodeError("expected text");
    const auto &s = v.get_ref<const std::string &>();
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
  }
};
template <> struct Get<bool> {
  static bool from(const Json &v) {
    if (!v.is_boolean()) throw DecodeError("expected flag");
    return v.get<bool>();
  }
};
// Whole numbers: a JSON integer within signed 64 bits, or a float that is a whole number of magnitude
// below 2^53, where every whole number is a double of its own and so reads back as written. Everything
// else is refused rather than clamped or rounded into range: an integer below -2^63 or above 2^64-1
// (the parser hands both over as floats), a whole float of 2^53 or more, a fraction, NaN. A fraction
// finer than a double holds (4503599627370496.5) arrives already rounded and cannot be told apart.
template <> struct Get<qint64> {
  static constexpr double kExactLimit = 9007199254740992.0; // 2^53
  static qint64 from(const Json &v) {
    if (v.is_number_unsigned()) {
      const std::uint64_t u = v.get<std::uint64_t>();
      if (u > std::uint64_t(std::numeric_limits<qint64>::max())) throw DecodeError("integer out of range");
      return qint64(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
      const double d = v.get<double>();
      // NaN fails the first test; -0.0 reads as 0.
      if (std::fabs(d) < kExactLimit && std::trunc(d) == d) return qint64(d);
    }
    throw DecodeError("expected integer");
  }
};
template <> struct Get<double> {
  static double from(const Json &v) {
    if (!v.is_number()) throw DecodeError("expected number");
    return v.get<double>();
  }
};
template <class T> struct Get<std::vector<T>> {
  static std::vector<T> from(const Json &v) {
    if (!v.is_array()) throw DecodeError("expected list");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto &e : v) out.push_back(Get<T>::from(e));
    return out;
  }
};
template <> struct Get<QStringList> {
  static QStringList from(const Json &v) {
    if (!v.is_array()) throw DecodeError("expected list");
    QStringList out;
    out.reserve(qsizetype(v.size()));
    for (const auto &e : v) out.append(Get<QString>::from(e));
    return out;
  }
};
// Records: any type with a static `fromJson(const Json&)`.
template <class T>
  requires requires(const Json &j) { T::fromJson(j); }
struct Get<T> {
  static T from(const Json &v) { return T::fromJson(v); }
};

inline void requireObject(const Json &j) {
  if (!j.is_object()) throw DecodeError("expected object");
}

template <class T> T req(const Json &j, const char *key) {
  auto it = j.find(key);
  if (it == j.end()) throw DecodeError(std::string("missing key ") + key);
  return Get<T>::from(*it);
}

template <class T> std::optional<T> opt(const Json &j, const char *key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return Get<T>::from(*it);
}

inline std::string s(const QString &q) { return q.toStdString(); }
inline Json strings(const QStringList &l) {
  Json a = Json::array();
  for (const auto &x : l) a.push_back(x.toStdString());
  return a;
}

// Compact UTF-8 encoding. Invalid UTF-16 in a text never makes the encoder throw.
QByteArray encode(const Json &j);

// Parses bytes; none on malformed JSON.
std::optional<Json> parse(const QByteArray &bytes);

// Decodes bytes as record type T (T::fromJson), none when unreadable.
template <class T> std::optional<T> decode(const QByteArray &bytes) {
  auto j = parse(bytes);
  if (!j) return std::nullopt;
  try {
    return Get<T>::from(*j);
  } catch (const DecodeError &) {
    return std::nullopt;
  } catch (const Json::exception &) {
    return std::nullopt;
  }
}

// Encodes any T with toJson(), a list of such, or a Json value.
template <class T> Json toJson(const T &v) {
  if constexpr (requires { v.toJson(); }) {
    return v.toJson();
  } else if constexpr (std::is_same_v<T, QStringList>) {
    return strings(v);
  } else {
    Json a = Json::array();
    for (const auto &e : v) a.push_back(toJson(e));
    return a;
  }
}

} // namespace json

// A record that is a JSON array of records ("reports.json").
template <class T> struct ListOf {
  std::vector<T> items;
  static ListOf fromJson(const Json &j) { return ListOf{json::Get<std::vector<T>>::from(j)}; }
  Json toJson() const { return json::toJson(items); }
};

} // namespace tessel
