// What every bridge from the iSCSI portal to the controller's host ports
// does alike, whatever carries the commands (an FC exchange, a SAS frame):
// an iSCSI task becomes a host command, and the command's end becomes the
// task's answer, with the residual a host must hear of and the ABORT TASK
// requests that wait for the task they name.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/fc_fabric.h"
#include "sim/iscsi_portal.h"

namespace sim {

// A stable 64-bit hash of an iSCSI initiator name and an instance: a
// host's names on the host ports are made from it, the same from one run
// to the next, so the controller's mappings for that host hold.
uint64_t InitiatorNameHash(const std::string& initiatorName, unsigned instance);

// The instance of a session's names: the qualifier of its ISID (the last
// two bytes), which a host numbers its paths by.  The rest of the ISID
// says who numbers them (a vendor's or an enterprise's number), or is drawn
// at random for each session (libiscsi's default): a name made from it
// would change from one run to the next.
unsigned IsidQualifier(const IscsiIsid& isid);

// A bridge's targets: one for each host port, named by a prefix and the
// port's own suffix.
class HostPortTargets : public IscsiTargets {
public:
    std::vector<std::string> TargetNames() const override;

    // Task management functions that end a task set (every function but
    // ABORT TASK), and PERSISTENT RESERVE OUTs that preempt and abort, sent
    // to any of these targets so far, and those of them settled (answered,
    // or gone with their session).  A unit's task set is shared by every
    // host of the unit: a task another session's function ended reaches its
    // own session as an exchange ended without a response, which SAM's TAS
    // 0 gives it, and nothing tells the session which function it was.
    uint64_t taskSetFunctions() const { return m_taskSetFunctions; }
    uint64_t taskSetFunctionsSettled() const { return m_taskSetFunctionsSettled; }
    void NoteTaskSetFunction() { ++m_taskSetFunctions; }
    void NoteTaskSetFunctionsSettled(uint64_t count) { m_taskSetFunctionsSettled += count; }

protected:
    explicit HostPortTargets(std::string namePrefix) : m_namePrefix(std::move(namePrefix)) {}
    void AddTargetName(std::string suffix) { m_suffixes.push_back(std::move(suffix)); }
    // The name of a session's initiator on target `target`: `nameFor` of the
    // iSCSI name and the ISID's qualifier, whatever other sessions the host
    // runs, so that one initiator port's sessions to every target (a
    // multipath host's to both controllers) carry one name.  Held per target
    // until released: a second session of the same name and qualifier to
    // the same target while the first lasts (its ISID differs only in its
    // other bytes) takes the next free instance above the qualifier's.
    uint64_t HoldName(const std::string& initiatorName, const IscsiIsid& isid, size_t target,
                      uint64_t (*nameFor)(const std::string&, unsigned));
    void ReleaseName(uint64_t name, size_t target) { m_held.erase({name, target}); }

private:
    std::string m_namePrefix;
    std::vector<std::string> m_suffixes;
    std::set<std::pair<uint64_t, size_t>> m_held;   // name, target
    uint64_t m_taskSetFunctions = 0;
    uint64_t m_taskSetFunctionsSettled = 0;
};

class HostCommandNexus : public IscsiNexus {
public:
    // Its functions still unanswered are settled with it.
    ~HostCommandNexus() override { m_targets.NoteTaskSetFunctionsSettled(m_functionsUnderWay); }

protected:
    explicit HostCommandNexus(HostPortTargets& targets) : m_targets(targets) {}

    // The host command for a task.  Its expected length is kept until the
    // task ends, to tell a short transfer the target did not report.
    FcpCommand CommandFor(uint32_t tag, IscsiTask task);
    // A task management function's command: a LUN and nothing else.
    static FcpCommand FunctionFor(uint64_t lun);

    // The task ended at the target (a task management function's end is the
    // bridge's own).  The data and sense are taken from `r`, not copied; the
    // ABORT TASK requests that waited for it are answered after it.
    void FinishTask(uint32_t tag, FcpResult& r);
    // The task ends (before it reached the target, nothing is told): what
    // was kept of it goes.
    void ForgetTask(uint32_t tag);

    // An ABORT TASK of `task`, answered when the task ends.  TRUE for the
    // first abort of the task, which the bridge sends on; a second waits for
    // the same end.
    bool AwaitEnd(uint32_t abortTag, uint32_t task);
    // The abort of `task` could not be carried out: its requests are
    // answered with `response` and the task goes on.
    void RefuseAborts(uint32_t task, uint8_t response);

    // A function that ends a task set (any but ABORT TASK) goes to the
    // target, and its answer comes back.
    void TaskSetFunctionSent();
    void TaskSetFunctionAnswered();

    // The host port went dark (power, link, a reset of its chip): a task it
    // ends unanswered is lost with it.
    virtual bool PortGone() const { return false; }

private:
    // A response without a residual still moved what it moved: fewer bytes
    // than the host expected is an underflow it must hear of.
    void NoteShortTransfer(uint32_t tag, const FcpResult& r, IscsiTaskResult* result);

    // A task ended without a response while a function that ends task
    // sets was under way at the targets (this session's or another's) when
    // it went, or after one went: it was one of the tasks that function
    // ended, as far as the host can know.  The portal takes its sessions'
    // PDUs in an order of its own, and a task it hands on behind a function
    // may reach its port before the function does its work there.
    bool EndedByAFunction(uint32_t tag) const;

    struct Expected {
        uint32_t length;  // the host's expected data transfer length
        bool write;
        uint64_t functionsSettled;   // the targets' task set functions settled when it went
        bool endsTaskSets;           // a PREEMPT AND ABORT: a task set function itself
    };
    HostPortTargets& m_targets;
    unsigned m_functionsUnderWay = 0;   // this session's functions (and PREEMPT AND ABORTs) not yet ended
    std::map<uint32_t, Expected> m_expected;                // by iSCSI tag
    std::map<uint32_t, std::vector<uint32_t>> m_aborts;     // ABORT TASK tags, by the task they name
};

}  // namespace sim
