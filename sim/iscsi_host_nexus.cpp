#include "sim/iscsi_host_nexus.h"

#include "hw/scsi.h"

namespace sim {

namespace {

// iSCSI's task attributes as the host ports number them.
uint8_t HostAttribute(uint8_t iscsi) {
    switch (iscsi) {
    case 0: return fw::TASK_ATTR_UNTAGGED;
    case 2: return fw::TASK_ATTR_ORDERED;
    case 3: return fw::TASK_ATTR_HEAD_OF_QUEUE;
    case 4: return fw::TASK_ATTR_ACA;
    default: return fw::TASK_ATTR_SIMPLE;
    }
}

// A single-level LUN travels in the first two bytes of either LUN field.
uint16_t SingleLevelLun(uint64_t iscsiLun) { return uint16_t(iscsiLun >> 48); }

}  // namespace

uint64_t InitiatorNameHash(const std::string& initiatorName, unsigned instance) {
    // FNV-1a over the name, then the instance.
    uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char c : initiatorName) hash = (hash ^ c) * 0x100000001B3ull;
    return (hash ^ instance) * 0x100000001B3ull;
}

std::vector<std::string> HostPortTargets::TargetNames() const {
    std::vector<std::string> names;
    for (const std::string& suffix : m_suffixes) names.push_back(m_namePrefix + suffix);
    return names;
}

unsigned IsidQualifier(const IscsiIsid& isid) { return unsigned(isid[4]) << 8 | isid[5]; }

uint64_t HostPortTargets::HoldName(const std::string& initiatorName, const IscsiIsid& isid, size_t target,
                                   uint64_t (*nameFor)(const std::string&, unsigned)) {
    // Instances above 0xFFFF are no qualifier's own.
    for (unsigned other = 0;; ++other) {
        const uint64_t name = nameFor(initiatorName, IsidQualifier(isid) | other << 16);
        if (m_held.insert({name, target}).second) return name;
    }
}

FcpCommand HostCommandNexus::CommandFor(uint32_t tag, IscsiTask task) {
    FcpCommand c;
    c.lun = SingleLevelLun(task.lun);
    c.cdb = std::move(task.cdb);
    c.dataOut = std::move(task.dataOut);
    c.dataInLength = task.dataInLength;
    c.fcpDl = task.expectedLength;
    c.taskAttribute = HostAttribute(task.attribute);
    // PREEMPT AND ABORT ends the preempted hosts' tasks as a task set
    // function ends other hosts' (SAM's TAS 0: no response): it counts as
    // one from when it goes until it ends.
    constexpr uint8_t kPersistentReserveOut = 0x5F, kPreemptAndAbort = 0x05;
    const bool preemptAndAbort =
        c.cdb.size() > 1 && c.cdb[0] == kPersistentReserveOut && (c.cdb[1] & 0x1F) == kPreemptAndAbort;
    m_expected[tag] = Expected{task.expectedLength, !c.dataOut.empty() || task.dataInLength == 0,
                               m_targets.taskSetFunctionsSettled(), preemptAndAbort};
    if (preemptAndAbort) TaskSetFunctionSent();
    return c;
}

void HostCommandNexus::TaskSetFunctionSent() {
    ++m_functionsUnderWay;
    m_targets.NoteTaskSetFunction();
}

void HostCommandNexus::TaskSetFunctionAnswered() {
    --m_functionsUnderWay;
    m_targets.NoteTaskSetFunctionsSettled(1);
}

bool HostCommandNexus::EndedByAFunction(uint32_t tag) const {
    const auto expected = m_expected.find(tag);
    if (expected == m_expected.end()) return false;
    // A task that is itself such a function is not ended by itself.
    const uint64_t others = m_targets.taskSetFunctions() - (expected->second.endsTaskSets ? 1 : 0);
    return expected->second.functionsSettled != others;
}

void HostCommandNexus::ForgetTask(uint32_t tag) {
    auto expected = m_expected.find(tag);
    if (expected == m_expected.end()) return;
    if (expected->second.endsTaskSets) TaskSetFunctionAnswered();
    m_expected.erase(expected);
}

FcpCommand HostCommandNexus::FunctionFor(uint64_t lun) {
    FcpCommand c;
    c.lun = SingleLevelLun(lun);
    return c;
}

void HostCommandNexus::FinishTask(uint32_t tag, FcpResult& r) {
    using Outcome = FcpResult::Outcome;
    IscsiTaskResult result;
    switch (r.outcome) {
    case Outcome::Done:
        result.status = r.status;
        result.sense = std::move(r.sense);
        result.dataIn = std::move(r.dataIn);
        result.residual = r.residual;
        result.underflow = r.residualUnder;
        result.overflow = r.residualOver;
        if (!r.residualUnder && !r.residualOver) NoteShortTransfer(tag, r, &result);
        break;
    case Outcome::Aborted: result.outcome = IscsiTaskResult::Outcome::Aborted; break;
    case Outcome::Terminated:
        // Ended by task management, this session's or another's: the host
        // hears nothing of it, and the task leaves at once, freeing what it
        // held (its window slot, its room); else lost with a port that went
        // dark, or a target failure the host can retry.
        result.outcome = m_aborts.count(tag) || EndedByAFunction(tag)
                             ? IscsiTaskResult::Outcome::Aborted
                         : PortGone() ? IscsiTaskResult::Outcome::Lost
                                      : IscsiTaskResult::Outcome::Failed;
        break;
    default:
        result.outcome = PortGone() ? IscsiTaskResult::Outcome::Lost : IscsiTaskResult::Outcome::Failed;
        break;
    }
    ForgetTask(tag);
    std::vector<uint32_t> aborts;
    if (auto abort = m_aborts.find(tag); abort != m_aborts.end()) {
        aborts = std::move(abort->second);
        m_aborts.erase(abort);
    }
    onTaskDone(tag, std::move(result));
    for (uint32_t abortTag : aborts) onTaskManagementDone(abortTag, kTmfComplete);
}

bool HostCommandNexus::AwaitEnd(uint32_t abortTag, uint32_t task) {
    std::vector<uint32_t>& aborts = m_aborts[task];
    aborts.push_back(abortTag);
    return aborts.size() == 1;
}

void HostCommandNexus::RefuseAborts(uint32_t task, uint8_t response) {
    auto abort = m_aborts.find(task);
    if (abort == m_aborts.end()) return;
    const std::vector<uint32_t> aborts = std::move(abort->second);
    m_aborts.erase(abort);
    for (uint32_t abortTag : aborts) onTaskManagementDone(abortTag, response);
}

void HostCommandNexus::NoteShortTransfer(uint32_t tag, const FcpResult& r, IscsiTaskResult* result) {
    auto expected = m_expected.find(tag);
    if (expected == m_expected.end()) return;
    const uint32_t moved = expected->second.write ? r.dataOutTaken : uint32_t(result->dataIn.size());
    if (moved < expected->second.length) {
        result->underflow = true;
        result->residual = expected->second.length - moved;
    }
}

}  // namespace sim
