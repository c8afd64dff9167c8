#pragma once
// Whitelist-mode detection: polling the running tunnel, the whitelist signal and its notification.
//
// Not built yet: this header marks where the service goes, so the controller's wiring has one place
// to reach it. Nothing here does or claims any work.
