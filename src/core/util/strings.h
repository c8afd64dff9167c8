#pragma once
// The user-facing texts of the core, by their dotted text key. Russian is the shipped language; a key
// without a text comes back as the key itself, so a missing entry shows up instead of an empty label.
#include <QHash>
#include <QString>

namespace tessel {

inline const QHash<QString, QString> &stringTable() {
  static const QHash<QString, QString> table{
      {QStringLiteral("key.down"), QStringLiteral("Сервер сейчас недоступен. Попробуйте ещё раз чуть позже.")},
      {QStringLiteral("home.update.title"), QStringLiteral("Доступна новая версия")},
      {QStringLiteral("home.update.text"), QStringLiteral("Обновите приложение, чтобы продолжать подключаться.")},
  };
  return table;
}

inline QString tr(const char *key) {
  const QString k = QString::fromUtf8(key);
  return stringTable().value(k, k);
}

} // namespace tessel
