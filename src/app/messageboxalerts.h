#pragma once
// The alerts port on the desktop: a modal warning message box. The port's title is the box's message,
// its text the informative text below it; the buttons are shown in the given order, the first one is
// the default (Return) and also what Escape chooses, so a reflex never picks a destructive choice.
#include "platform/alerts.h"

namespace tessel::app {

class MessageBoxAlerts final : public Alerts {
public:
  int run(const QString &title, const QString &text, const QStringList &buttons) override;
};

} // namespace tessel::app
