#include "settingsdefaults.h"

#include "shared/fileops.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>
#include <limits>

namespace tessel {

namespace {

// QSettings keeps booleans, numbers and text in its INI file as bare text and gives all of them back
// as text from the file. So these are written in a form that says the type, and read back by it:
//   true / false                    a boolean
//   -12                             an integer: int when it fits, else 64-bit (signed, then unsigned)
//   1.5, 5.0, 1e+300, inf, nan      a real (double)
//   "…" (a JSON string literal)     text that, written bare, would read back as something else
//   anything else                   text as it stands
// Other types (bytes, dates, maps) go to QSettings as they are: it stores those in its own typed forms.
// Files written before this form hold bare text, which reads as the value it spells.

QVariant fromText(const QString &text) {
  if (text == QLatin1String("true")) return true;
  if (text == QLatin1String("false")) return false;
  static const QRegularExpression integer(QStringLiteral("^-?[0-9]+$"));
  static const QRegularExpression real(QStringLiteral("^-?[0-9]+(\\.[0-9]+)?([eE][-+]?[0-9]+)?$|^-?inf$|^nan$"));
  if (integer.match(text).hasMatch()) {
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok);
    if (ok)
      return n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max() ? QVariant(int(n))
                                                                                          : QVariant(n);
    const qulonglong u = text.toULongLong(&ok);
    if (ok) return u;
    return text;
  }
  if (real.match(text).hasMatch()) {
    bool ok = false;
    const double d = QLocale::c().toDouble(text, &ok);
    if (ok) return d;
    return text;
  }
  if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"'))) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson('[' + text.toUtf8() + ']', &error);
    if (error.error == QJsonParseError::NoError && doc.array().size() == 1 && doc.array().at(0).isString())
      return doc.array().at(0).toString();
  }
  return text;
}

// The value to hand to QSettings.
QVariant toStored(const QVariant &value) {
  switch (value.typeId()) {
  case QMetaType::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  case QMetaType::Int:
  case QMetaType::LongLong: return QString::number(value.toLongLong());
  case QMetaType::UInt:
  case QMetaType::ULongLong: return QString::number(value.toULongLong());
  case QMetaType::Float:
  case QMetaType::Double: {
    QString text = QLocale::c().toString(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1Char('n')))
      text += QStringLiteral(".0");
    return text;
  }
  case QMetaType::QString: {
    const QString text = value.toString();
    const QVariant plain = fromText(text);
    if (plain.typeId() == QMetaType::QString && plain.toString() == text) return text;
    const QByteArray quoted = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(quoted.mid(1, quoted.size() - 2));
  }
  default: return value;
  }
}

// QSettings replaces its file whole (a new file, flushed, linked or renamed into place); the folder is
// flushed here as well, so that the new name outlasts a power cut.
void syncDurably(QSettings &s) {
  s.sync();
  if (s.status() == QSettings::NoError) (void)files::syncFolder(QFileInfo(s.fileName()).path());
}

} // namespace

SettingsDefaults::SettingsDefaults(const QString &file)
    : s_(file.isEmpty() ? std::make_unique<QSettings>(QStringLiteral("TesselVPN"), QStringLiteral("app.tesselvpn"))
                        : std::make_unique<QSettings>(file, QSettings::IniFormat)) {}

std::optional<QVariant> SettingsDefaults::object(const QString &key) const {
  QMutexLocker l(&m_);
  if (!s_->contains(key)) return std::nullopt;
  const QVariant stored = s_->value(key);
  if (stored.typeId() == QMetaType::QString) return fromText(stored.toString());
  return stored;
}

std::optional<bool> SettingsDefaults::boolObject(const QString &key) const {
  QMutexLocker l(&m_);
  if (!s_->contains(key)) return std::nullopt;
  const QVariant stored = s_->value(key);
  if (stored.typeId() == QMetaType::Bool) return stored.toBool();
  if (stored.typeId() != QMetaType::QString) return std::nullopt;
  const QString text = stored.toString();
  if (text == QLatin1String("true")) return true;
  if (text == QLatin1String("false")) return false;
  return std::nullopt;
}

void SettingsDefaults::set(const QString &key, const QVariant &value) {
  QMutexLocker l(&m_);
  s_->setValue(key, toStored(value));
  syncDurably(*s_);
}

void SettingsDefaults::remove(const QString &key) {
  QMutexLocker l(&m_);
  s_->remove(key);
  syncDurably(*s_);
}

} // namespace tessel
