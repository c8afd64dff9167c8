#include "fontwarmup.h"

#include <fontconfig/fontconfig.h>

namespace tessel::ui {

// fontconfig's initialisation is thread-safe: should Qt get there first, the later call only reads.
FontWarmup::FontWarmup() : thread_([] { FcInit(); }) {}

FontWarmup::~FontWarmup() {
  if (thread_.joinable()) thread_.join();
}

} // namespace tessel::ui
