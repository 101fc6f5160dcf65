// The host's monotonic clock: what a board on the wall clock follows, the
// portal's timers, and the waits of threads that run boards side by side.
#pragma once

#include <time.h>

#include <cstdint>

namespace sim {

// Nanoseconds of the host's monotonic clock.
inline uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace sim
