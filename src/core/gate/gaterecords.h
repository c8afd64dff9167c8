#pragma once
// The records of the gateway: its directory of entry servers and the device session it opens.
// Strict decoding (json.h): a missing required key, a wrong type or a text over its length cap
// (textcap.h) makes the record undecodable; unknown keys are ignored.
#include "core/tunnel/vpnprofile.h"
#include "core/util/json.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace tessel {

// One entry server of the directory.
struct GateEntry {
  QString ip;
  qint64 port = 0;
  std::optional<std::vector<qint64>> ports;
  qint64 api = 0; // decoded, not used
  QString publicKey;
  qint64 jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0, h1 = 0, h2 = 0, h3 = 0, h4 = 0;

  // The ports the server listens on: `ports` within 1..65535 without repeats (first occurrence kept);
  // when none remain, `port` alone if it is a valid port; else none.
  std::vector<qint64> listenPorts() const;

  static GateEntry fromJson(const Json &j);
  Json toJson() const;
  bool operator==(const GateEntry &) const = default;
};

// The obfuscation parameter fields of an entry, in the order of kAwgKeys.
inline constexpr std::array<qint64 GateEntry::*, 9> kEntryAwgFields{&GateEntry::jc, &GateEntry::jmin, &GateEntry::jmax,
                                                                    &GateEntry::s1, &GateEntry::s2,   &GateEntry::h1,
                                                                    &GateEntry::h2, &GateEntry::h3,   &GateEntry::h4};

// The directory. Never has zero entries: with "entries" absent or empty, the top-level object itself
// is decoded as the one entry (and decoding fails when it is not one).
struct GateObject {
  qint64 version = 0;
  std::vector<GateEntry> entries;

  static GateObject fromJson(const Json &j);
  Json toJson() const;
  bool operator==(const GateObject &) const = default;
};

// The device session.
struct GateSession {
  QString userId;
  QString privateKey;
  QString address;
  QStringList names;
  QStringList ranges;
  QString message;
  QString secret;

  static GateSession fromJson(const Json &j);
  Json toJson() const;
  bool operator==(const GateSession &) const = default;
};

} // namespace tessel
