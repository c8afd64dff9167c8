#pragma once
// The eleven named colours every screen and the guide window draw with, built once from their sRGB
// fractions (opacity 1). Views apply opacity per use. QML reads them from the Colors singleton; no
// other colour is written in QML (except the lists screen's tile table).
#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqml.h>
#include <array>

namespace tessel::ui {

struct PaletteEntry {
  const char *name;
  double red;
  double green;
  double blue;
};

// In declaration order: ink, muted, faint, line, fill, blue, green, yellow, gray, red, bg.
const std::array<PaletteEntry, 11> &paletteEntries();
// A colour from its fractions (each rounded to the nearest of 255 steps).
QColor colorOf(const PaletteEntry &entry);
// The colour of a member by name; invalid for an unknown name.
QColor paletteColor(const QString &name);

// Known to QML as Colors: QtQuick has a Palette type of its own (the controls' system palette).
class Palette : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Colors)
  QML_SINGLETON
  Q_PROPERTY(QColor ink READ ink CONSTANT)
  Q_PROPERTY(QColor muted READ muted CONSTANT)
  Q_PROPERTY(QColor faint READ faint CONSTANT)
  Q_PROPERTY(QColor line READ line CONSTANT)
  Q_PROPERTY(QColor fill READ fill CONSTANT)
  Q_PROPERTY(QColor blue READ blue CONSTANT)
  Q_PROPERTY(QColor green READ green CONSTANT)
  Q_PROPERTY(QColor yellow READ yellow CONSTANT)
  Q_PROPERTY(QColor gray READ gray CONSTANT)
  Q_PROPERTY(QColor red READ red CONSTANT)
  Q_PROPERTY(QColor bg READ bg CONSTANT)
  // Not among the eleven roles: plain white (cards, the lists background, text on blue) and black (shadows).
  Q_PROPERTY(QColor white READ white CONSTANT)
  Q_PROPERTY(QColor black READ black CONSTANT)

public:
  using QObject::QObject;
  static QColor ink();
  static QColor muted();
  static QColor faint();
  static QColor line();
  static QColor fill();
  static QColor blue();
  static QColor green();
  static QColor yellow();
  static QColor gray();
  static QColor red();
  static QColor bg();
  static QColor white();
  static QColor black();
};

} // namespace tessel::ui
