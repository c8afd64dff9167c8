#pragma once
// The network record queue: records the tunnel extension leaves in "netlog-queue.json", sent to the service.
//
// Not built yet: this header marks where the service goes, so the controller's wiring has one place
// to reach it. Nothing here does or claims any work.
