#pragma once
// Tunnel control: loading the stored tunnel configuration (with connect-at-login), connect and disconnect, settling the
// user's wish from status notifications, and the reconnect after an extension update.
//
// Not built yet: this header marks where the service goes, so the controller's wiring has one place
// to reach it. Nothing here does or claims any work.
