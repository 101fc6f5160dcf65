// A lock for the few instructions two boards' threads share a list for (a
// board's posted calls, a link's inbox): both threads run on processors of
// their own and hold it for a push or a swap.  A system mutex taken by
// the other thread at that moment puts this one to sleep and the other
// wakes it, some tens of microseconds of both for a few nanoseconds' wait.
// Spinning that long instead costs nothing; past it the thread gives its
// processor up, in case the holder waits for one.
#pragma once

#include <atomic>
#include <thread>

namespace sim {

class SpinLock {
public:
    void lock() noexcept {
        for (unsigned spins = 0; m_held.exchange(true, std::memory_order_acquire);) {
            while (m_held.load(std::memory_order_relaxed)) {
                if (++spins < kSpinsBeforeYield) {
                    __builtin_ia32_pause();
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    bool try_lock() noexcept {
        return !m_held.load(std::memory_order_relaxed) && !m_held.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { m_held.store(false, std::memory_order_release); }

private:
    static constexpr unsigned kSpinsBeforeYield = 4096;
    std::atomic<bool> m_held{false};
};

}  // namespace sim
