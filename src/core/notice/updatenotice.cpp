#include "updatenotice.h"

namespace tessel::UpdateNotice {

// Update notices arrive with their own capability; until then start-up asks for nothing.
void allow() {}

} // namespace tessel::UpdateNotice
