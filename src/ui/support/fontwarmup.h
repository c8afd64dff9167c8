#pragma once
// The system's font configuration loaded on a thread of its own while the application starts: reading
// and parsing it (fontconfig's XML files) takes about 10 ms, which the first text of the first frame
// would otherwise wait for. Qt's font database finds it loaded. Keep the returned thread for as long
// as the application runs (it is joined when it goes). Start it after the signal mask is set (the
// thread inherits it).
#include <thread>

namespace tessel::ui {

[[nodiscard]] std::jthread warmUpFonts();

} // namespace tessel::ui
