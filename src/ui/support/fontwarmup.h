#pragma once
// The system's font configuration loaded on a thread of its own while the application starts: reading
// and parsing it (fontconfig's XML files) takes about 10 ms, which the first text of the first frame
// would otherwise wait for. Qt's font database finds it loaded. The thread is joined on destruction.
// Start it after the signal mask is set (the thread inherits it).
#include <thread>

namespace tessel::ui {

class FontWarmup {
public:
  FontWarmup();
  ~FontWarmup();
  FontWarmup(const FontWarmup &) = delete;
  FontWarmup &operator=(const FontWarmup &) = delete;

private:
  std::thread thread_;
};

} // namespace tessel::ui
