#pragma once
// The leak-guard content filter: switching the system filter on and off under its gate, and arming it at start-up.
//
// Not built yet: this header marks where the service goes, so the controller's wiring has one place
// to reach it. Nothing here does or claims any work.
