// The host's one clock: the steady clock, whose time points the trace, the
// exchange loop and its tests share. Here, below the loop, so that the trace
// can stamp its lines without knowing the loop's seams.
#ifndef OSTREVAN_HOST_CLOCK_H
#define OSTREVAN_HOST_CLOCK_H

#include <chrono>

namespace host {

using Clock = std::chrono::steady_clock;

}  // namespace host

#endif
