#pragma once
// "session.json" and "account.json".
#include "core/util/json.h"

#include <QString>

namespace tessel {

// The fixed one-character placeholder stored as the access key and the account token.
inline const QString kAccessKeyPlaceholder = QStringLiteral("-");

struct SessionFile {
  static inline const QString kFile = QStringLiteral("session.json");
  QString accessKey;
  static SessionFile fromJson(const Json &j) {
    json::requireObject(j);
    return SessionFile{json::req<QString>(j, "accessKey")};
  }
  Json toJson() const {
    Json j = Json::object();
    j["accessKey"] = json::s(accessKey);
    return j;
  }
};

struct AccountFile {
  static inline const QString kFile = QStringLiteral("account.json");
  QString installId;
  QString userId;
  QString token;
  QString message;
  double created = 0;

  static AccountFile fromJson(const Json &j) {
    json::requireObject(j);
    return AccountFile{json::req<QString>(j, "installId"), json::req<QString>(j, "userId"),
                       json::req<QString>(j, "token"), json::opt<QString>(j, "message").value_or(QString()),
                       json::req<double>(j, "created")};
  }
  Json toJson() const {
    Json j = Json::object();
    j["installId"] = json::s(installId);
    j["userId"] = json::s(userId);
    j["token"] = json::s(token);
    j["message"] = json::s(message);
    j["created"] = created;
    return j;
  }
  bool operator==(const AccountFile &) const = default;
};

} // namespace tessel
