#include "tray.h"

#include <QTimer>

namespace tessel::app {

// Placeholder until the tray backend lands: no tray.
struct Tray::Parts {};

void decideTray(QObject *context, std::chrono::milliseconds, std::function<void(bool)> done) {
  QTimer::singleShot(0, context, [done = std::move(done)] { done(false); });
}

Tray::Tray(std::function<std::vector<StatusMenuItem>()> items, QObject *parent)
    : QObject(parent), parts_(std::make_unique<Parts>()), items_(std::move(items)) {}
Tray::~Tray() = default;
void Tray::show() {}
void Tray::refresh() {}

} // namespace tessel::app
