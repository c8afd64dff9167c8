#pragma once
// Traffic counters: the running tunnel's received and sent byte counts while the main window shows them.
//
// Not built yet: this header marks where the service goes, so the controller's wiring has one place
// to reach it. Nothing here does or claims any work.
