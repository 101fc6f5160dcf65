/*
 * Hands out 16-bit tags for commands, passes each command to the port through the subclass's
 * Issue, and keeps every answer in m_results under its tag until Wait collects it. Wait drives the
 * board with RunHostUntil until the tag's answer is in, then removes the answer from the map.
 */
#include "sim/tagged_host.h"

namespace sim {

bool TaggedHost::RunUntil(const std::function<bool()>& done, uint64_t limitNs) {
    return RunHostUntil(m_board, done, limitNs);
}

FcpResult TaggedHost::Send(uint16_t lun, const std::vector<uint8_t>& cdb, const std::vector<uint8_t>& dataOut,
                           uint32_t dataInLength, uint64_t limitNs) {
    return Send(FcpCommand::To(lun, cdb, dataOut, dataInLength), limitNs);
}

FcpResult TaggedHost::Send(const FcpCommand& command, uint64_t limitNs) { return Wait(Submit(command), limitNs); }

uint32_t TaggedHost::Submit(const FcpCommand& command, uint16_t managedTag) {
    const uint16_t tag = m_nextTag;
    // Tags wrap from 0xFFFF back to 1, so 0 is never handed out.
    m_nextTag = static_cast<uint16_t>(m_nextTag == 0xFFFF ? 1 : m_nextTag + 1);
    // After a wrap, this replaces any answer still kept under the reused tag.
    m_results[tag] = FcpResult{};
    // The answer, and a read's data with it, is moved along, not copied:
    // copies of megabytes under the sanitizers were a tenth of a loaded
    // host's time.
    Issue(tag, command, managedTag, [this](uint16_t t, FcpResult& r) {
        auto it = m_results.find(t);
        // An answer for a tag already collected and erased is dropped.
        if (it == m_results.end()) return;
        it->second = std::move(r);
        if (onCompletion) onCompletion(t, it->second);
    });
    return tag;
}

FcpResult TaggedHost::TaskManagement(uint16_t lun, uint8_t function, uint16_t managedTag, uint64_t limitNs) {
    FcpCommand command;
    command.lun = lun;
    command.taskManagement = function;
    return Wait(Submit(command, managedTag), limitNs);
}

bool TaggedHost::Finished(uint32_t tag) const {
    auto it = m_results.find(tag);
    // An unknown tag counts as finished, so waiting on it returns at once.
    return it == m_results.end() || it->second.outcome != FcpResult::Outcome::Pending;
}

FcpResult TaggedHost::Wait(uint32_t tag, uint64_t limitNs) {
    RunUntil([this, tag] { return Finished(tag); }, limitNs);
    auto it = m_results.find(tag);
    if (it == m_results.end()) return FcpResult{};
    // When the limit passed first, the entry stays in the map, so a later Wait can still collect
    // it.
    if (it->second.outcome == FcpResult::Outcome::Pending) return it->second;
    FcpResult result = std::move(it->second);
    m_results.erase(it);
    return result;
}

}  // namespace sim
