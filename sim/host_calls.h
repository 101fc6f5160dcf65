// What a board's host ports hand the hosts' side (initiators, fabrics, the
// iSCSI portal behind them) while two boards run at once, each on a thread
// of its own.  The hosts' side is the program's thread's alone, and an
// initiator reaches ports of both boards: a thread that runs a board keeps
// its calls to the hosts' side in a list, in order, and hands them to that
// thread, which makes them (BoardThread).  Elsewhere (no list on the
// thread) they are made at once.
//
// Only what changes the hosts' side waits; what a port only reads there
// (a command's write data, the tag an OX_ID names) it reads at once, from
// a command that stays where it is until the hosts' side forgets it.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace sim {

class HostCalls {
public:
    // The list this thread keeps its calls in, null when it makes them at once.
    static HostCalls* Deferring() { return t_deferring; }
    void Add(std::function<void()> call) { m_calls.push_back(std::move(call)); }
    // Makes the calls kept, in the order they came.
    void Run() {
        // A call may be given more to keep only on a thread that defers,
        // which this is not: the list does not grow under the loop.
        std::vector<std::function<void()>> calls;
        calls.swap(m_calls);
        for (auto& call : calls) call();
    }
    bool empty() const { return m_calls.empty(); }
    // Keeps `later`'s calls after these.
    void Append(HostCalls&& later) {
        if (m_calls.empty()) {
            m_calls.swap(later.m_calls);
            return;
        }
        for (auto& call : later.m_calls) m_calls.push_back(std::move(call));
        later.m_calls.clear();
    }

    // While it lives, this thread keeps its calls in `list`.
    class Scope {
    public:
        explicit Scope(HostCalls* list) : m_saved(t_deferring) { t_deferring = list; }
        ~Scope() { t_deferring = m_saved; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        HostCalls* m_saved;
    };

private:
    static inline thread_local HostCalls* t_deferring = nullptr;
    std::vector<std::function<void()>> m_calls;
};

// A host port's answer to whoever waits for it: now, or, on a thread that
// defers, later, the answer moved along with the call (it is the waiter's
// to keep either way).
template <typename Done, typename Result>
void HandOver(Done done, uint16_t tag, Result& result) {
    if (HostCalls* later = HostCalls::Deferring()) {
        later->Add([done = std::move(done), tag, kept = std::move(result)]() mutable { done(tag, kept); });
        return;
    }
    done(tag, result);
}

}  // namespace sim
