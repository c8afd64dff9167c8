#include "fontwarmup.h"

#include <fontconfig/fontconfig.h>

namespace tessel::ui {

// fontconfig's initialisation is thread-safe: a caller that comes later finds the configuration loaded;
// two at once each load one and the library keeps the first.
std::jthread warmUpFonts() {
  return std::jthread([] { FcInit(); });
}

} // namespace tessel::ui
