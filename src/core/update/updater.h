#pragma once
// Self-update: the update manifest, the download, its checks and opening the new build.
//
// Not built yet: this header marks where the service goes, so the controller's wiring has one place
// to reach it. Nothing here does or claims any work.
