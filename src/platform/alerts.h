#pragma once
// Alerts port: a modal question to the user (the install offer at start, the quit confirmation). The
// texts arrive localized; the buttons are shown in the given order. The application is brought to the
// front first. Main thread.
#include <QString>
#include <QStringList>

namespace tessel {

class Alerts {
public:
  virtual ~Alerts() = default;
  // The index of the button chosen; -1 when the alert could not be shown or was dismissed without one.
  virtual int run(const QString &title, const QString &text, const QStringList &buttons) = 0;
};

} // namespace tessel
