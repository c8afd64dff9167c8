#pragma once
// The user's pending wish for the tunnel; an enumeration the views can name (Power.Connect).
#include <QObject>

namespace tessel::Power {
Q_NAMESPACE
enum class Intent { Connect, Disconnect };
Q_ENUM_NS(Intent)
} // namespace tessel::Power

namespace tessel {
using PowerIntent = Power::Intent;
} // namespace tessel
