#pragma once

namespace tessel {

// Lets the tasks of a controller that is gone come to their end before the process exits: transfers
// still in flight end as cancelled, then the main loop runs until nothing more is queued (bounded).
// Main thread; front ends call it after their controller is destroyed.
void windDown();

} // namespace tessel
