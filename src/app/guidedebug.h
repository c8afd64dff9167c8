#pragma once
// The debug switch "--guide before|settings|allow": shows that step of the approval guide at start, so
// the window can be looked at (and its placement checked) without an extension waiting for approval.
#include <QString>
#include <functional>

namespace tessel {
class ExtensionGuide;
}

namespace tessel::app {

// Shows `step` with the guide; for "before", `explained` runs once explain() has gone on (the continue
// button, a closing). False for an unknown step (nothing shown).
bool runGuideDebug(ExtensionGuide &guide, const QString &step, std::function<void()> explained = {});

} // namespace tessel::app
