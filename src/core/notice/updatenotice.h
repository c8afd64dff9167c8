#pragma once
namespace tessel::UpdateNotice {

// Asks for permission to show notifications and announces a pending verdict once permitted.
void allow();

} // namespace tessel::UpdateNotice
