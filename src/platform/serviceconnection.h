#pragma once
// ServiceConnection port: the connection to the bundled installer service. One synchronous call per
// connection; plain values in, one optional text back.
#include <QString>
#include <QVariantList>
#include <optional>

namespace tessel {

class ServiceConnection {
public:
  virtual ~ServiceConnection() = default;
  struct Reply {
    bool delivered = false;      // false: the connection failed (error handler ran)
    std::optional<QString> text; // the call's optional text result
    QString error;
  };
  virtual Reply call(const QString &serviceName, const QString &method, const QVariantList &args) = 0;
};

} // namespace tessel
