#pragma once
#include "shared/printederror.h"

#include <QString>
#include <stdexcept>

namespace tessel {

// An error that reaches the user as its localized description (for example in lastError).
class Error : public std::runtime_error {
public:
  Error(QString domain, int code, QString description)
      : std::runtime_error(description.toStdString()), domain_(std::move(domain)), code_(code),
        description_(std::move(description)) {}
  const QString &domain() const { return domain_; }
  int code() const { return code_; }
  const QString &description() const { return description_; }
  // The full printed form (domain, code, message): what "err=" details of the event log record.
  QString printed() const { return PrintedError{domain_, code_, description_, {}}.printed(); }

private:
  QString domain_;
  int code_;
  QString description_;
};

// What the user is shown for any failure: an Error's own description, else the exception's text.
inline QString describe(const std::exception &e) {
  if (const auto *err = dynamic_cast<const Error *>(&e)) return err->description();
  return QString::fromUtf8(e.what());
}

} // namespace tessel
