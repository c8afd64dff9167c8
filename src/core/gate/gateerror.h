#pragma once
// Failures of the gateway client. Both are tessel::Error, so callers show description() as they show
// any other error.
#include "core/util/error.h"

#include <QCoreApplication>

namespace tessel {

class GateError : public Error {
public:
  enum class Kind { refused, down };
  static constexpr char domainName[] = "GateError";

  // The service refused this device a session; `text` is shown to the user unchanged.
  static GateError refused(QString text) { return GateError(Kind::refused, std::move(text)); }
  // The gateway did not answer usefully (wrong status, no HTTP answer, no entries); text id "key.down".
  static GateError down() { return GateError(Kind::down, qtTrId("key.down")); }

  Kind kind() const { return kind_; }
  bool isRefused() const { return kind_ == Kind::refused; }

private:
  GateError(Kind kind, QString description)
      : Error(QString::fromLatin1(domainName), int(kind), std::move(description)), kind_(kind) {}
  Kind kind_;
};

} // namespace tessel
