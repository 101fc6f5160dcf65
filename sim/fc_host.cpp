/*
 * Drives one initiator against one target port by running the target's board in virtual time until
 * a condition holds. The constructor adds the initiator to the fabric. Send is Submit followed by
 * Wait, and Wait runs the board until the command has finished, then takes its result out of the
 * initiator.
 */
#include "sim/fc_host.h"

namespace sim {

FcHost::FcHost(Board& board, FcFabric& fabric, FcTargetPort& target, uint64_t portName, uint32_t portId)
    : m_board(board), m_target(target), m_initiator(fabric.AddInitiator(portName, 0, portId)) {
    // Off, so this host logs in only when LogIn is called, not whenever the target port comes
    // online.
    m_initiator.autoLogin = false;
}

bool RunHostUntil(Board& board, const std::function<bool()>& done, uint64_t limitNs) {
    const uint64_t end = board.clock().Now() + limitNs;
    while (!done()) {
        const uint64_t now = board.clock().Now();
        if (now >= end) return false;
        // A stop other than Running means the board will not go on by itself, so the loop ends
        // with whatever the condition says at that moment.
        if (board.RunUntil(done, end - now) != StopKind::Running) return done();
    }
    return true;
}

bool FcHost::RunUntil(const std::function<bool()>& done, uint64_t limitNs) {
    return RunHostUntil(m_board, done, limitNs);
}

bool FcHost::LogIn(uint64_t limitNs) {
    // A target port that is still coming up is waited for.
    RunUntil([this] { return m_target.Online(); }, limitNs);
    m_initiator.LogIn(m_target);
    RunUntil([this] { return m_initiator.LoginState(m_target) != FcInitiator::Login::Pending; }, limitNs);
    return LoggedIn();
}

void FcHost::LogOut() { m_initiator.LogOut(m_target); }

bool FcHost::LoggedIn() const { return m_initiator.LoginState(m_target) == FcInitiator::Login::LoggedIn; }

FcpResult FcHost::Send(uint16_t lun, const std::vector<uint8_t>& cdb, const std::vector<uint8_t>& dataOut,
                       uint32_t dataInLength, uint64_t limitNs) {
    return Send(FcpCommand::To(lun, cdb, dataOut, dataInLength), limitNs);
}

FcpResult FcHost::Send(FcpCommand command, uint64_t limitNs) { return Wait(Submit(std::move(command)), limitNs); }

uint32_t FcHost::Submit(FcpCommand command) { return m_initiator.Submit(m_target, std::move(command)); }

FcpResult FcHost::Wait(uint32_t tag, uint64_t limitNs) {
    RunUntil([this, tag] { return m_initiator.Finished(tag); }, limitNs);
    // Out of time: the result is a copy with outcome Pending, and the command stays known so it
    // can be waited for or aborted again.
    if (!m_initiator.Finished(tag)) return m_initiator.Result(tag);
    return m_initiator.TakeResult(tag);
}

FcInitiator::AbortAnswer FcHost::Abort(uint32_t tag, uint64_t limitNs) {
    m_initiator.Abort(tag);
    RunUntil([this, tag] { return m_initiator.AbortState(tag) != FcInitiator::AbortAnswer::Pending; }, limitNs);
    return m_initiator.AbortState(tag);
}

FcpResult FcHost::TaskManagement(uint16_t lun, uint8_t flags, uint64_t limitNs) {
    FcpCommand command;
    command.lun = lun;
    command.taskManagement = flags;
    return Send(command, limitNs);
}

}  // namespace sim
