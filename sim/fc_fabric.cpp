/*
 * Simulates a Fibre Channel fabric or arbitrated loop joining host-side initiators to target
 * ports. An initiator logs in to targets and submits FCP commands under tags; each command lives
 * in a fixed table of kSlots entries indexed by tag, and a live entry pushed out of its slot by a
 * newer tag is kept in a straggler map. The target calls back with data, response info, a response
 * or an end, which fill the command's FcpResult until Finish settles it and calls onCompletion.
 * Callbacks made while HostCalls is deferring are queued and rerun later by the thread that serves
 * the hosts. The fabric owns the initiators, assigns port IDs, tracks each attached target's link
 * and tells targets when initiators come and go; a retired initiator is deleted only when no
 * target still holds it.
 */
#include "sim/fc_fabric.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/isp_fc.h"
#include "sim/host_calls.h"

namespace sim {

namespace {

constexpr uint32_t kFirstInitiatorLoopId = 16;

// A shared Rejected result is returned for tags the table does not know, so Finished reports true
// for them.
const FcpResult& NoResult() {
    static const FcpResult result = [] {
        FcpResult r;
        r.outcome = FcpResult::Outcome::Rejected;
        return r;
    }();
    return result;
}

}  // namespace

void FcpResult::PutDataIn(uint32_t length, uint32_t offset, const uint8_t* data, uint32_t n) {
    // Reserving the whole expected length up front avoids reallocating as pieces arrive.
    if (dataIn.capacity() < length) dataIn.reserve(length);
    // A piece past the current end zero-fills the gap: at size 0, 512 bytes at offset 512 make the
    // size 512, then the insert adds them (1024). A later piece at offset 0 is copied over the
    // zeros.
    if (dataIn.size() < offset) dataIn.resize(offset);
    const uint32_t overlap = std::min<uint32_t>(n, static_cast<uint32_t>(dataIn.size() - offset));
    std::memcpy(dataIn.data() + offset, data, overlap);
    dataIn.insert(dataIn.end(), data + overlap, data + n);
}

// --- initiator -----------------------------------------------------------------

FcInitiator::FcInitiator(FcFabric& fabric, uint64_t portName, uint64_t nodeName, uint32_t portId)
    : m_fabric(fabric), m_portName(portName), m_nodeName(nodeName), m_portId(portId) {}

void FcInitiator::LogIn(FcTargetPort& target) {
    // An absent initiator or offline target fails at once, with no PLOGI sent.
    if (!m_present || !target.Online()) {
        m_logins[&target] = Login::Failed;
        return;
    }
    Login& state = m_logins[&target];
    // A login already pending or made is not repeated.
    if (state == Login::Pending || state == Login::LoggedIn) return;
    state = Login::Pending;
    target.Plogi(*this);
}

void FcInitiator::LogOut(FcTargetPort& target) {
    auto it = m_logins.find(&target);
    // The LOGO goes out only when there was a login to undo and the initiator is still on the
    // fabric.
    if (it == m_logins.end() || it->second == Login::None) return;
    it->second = Login::None;
    if (m_present) target.Logo(*this);
}

FcInitiator::Login FcInitiator::LoginState(const FcTargetPort& target) const {
    auto it = m_logins.find(&target);
    return it == m_logins.end() ? Login::None : it->second;
}

// --- the commands' table ---

FcInitiator::Pending* FcInitiator::Find(uint32_t tag) const {
    const std::lock_guard lock(m_table);
    Pending* p = m_slots[tag % kSlots].get();
    // Tag 0 marks a free slot entry, so it never matches; a tag not in its slot may be a
    // straggler.
    if (p != nullptr && p->tag == tag && tag != 0) return p;
    if (m_stragglers.empty()) return nullptr;
    auto it = m_stragglers.find(tag);
    return it == m_stragglers.end() ? nullptr : it->second.get();
}

FcInitiator::Pending& FcInitiator::Take(uint32_t tag) {
    const std::lock_guard lock(m_table);
    std::unique_ptr<Pending>& slot = m_slots[tag % kSlots];
    // A slot still holding a live tag moves that entry to the stragglers, leaving the slot empty;
    // a forgotten entry (tag 0) is reused with its buffers.
    if (slot && slot->tag != 0) {
        const uint32_t old = slot->tag;
        m_stragglers.emplace(old, std::move(slot));
    }
    if (!slot) slot = std::make_unique<Pending>();
    return *slot;
}

uint32_t FcInitiator::Submit(FcTargetPort& target, FcpCommand command) {
    uint32_t tag = m_nextTag++;
    // Skips 0 when the counter wraps, since 0 means "free" in the table and "none" from TagOfOxId.
    if (tag == 0) tag = m_nextTag++;
    Pending& p = Take(tag);
    p.tag = tag;
    p.target = &target;
    p.command = std::move(command);
    // The result starts empty; the slot's buffers stay for the data to come.
    std::vector<uint8_t> sense = std::move(p.result.sense), dataIn = std::move(p.result.dataIn);
    p.result = FcpResult{};
    sense.clear();
    dataIn.clear();
    p.result.sense = std::move(sense);
    p.result.dataIn = std::move(dataIn);
    p.abort = AbortAnswer::None;
    // A command that cannot be delivered still gets a tag and finishes at once as Rejected; a CDB
    // over 16 bytes is refused the same way.
    if (!m_present || !target.Online() || p.command.cdb.size() > 16) {
        Finish(tag, p, FcpResult::Outcome::Rejected);
        return tag;
    }
    target.Command(*this, tag, p.command);
    return tag;
}

const FcpResult& FcInitiator::Result(uint32_t tag) const {
    const Pending* p = Find(tag);
    return p == nullptr ? NoResult() : p->result;
}

bool FcInitiator::Finished(uint32_t tag) const { return Result(tag).outcome != FcpResult::Outcome::Pending; }

void FcInitiator::Forget(uint32_t tag) {
    const std::lock_guard lock(m_table);
    Pending* p = m_slots[tag % kSlots].get();
    if (p != nullptr && p->tag == tag) {
        p->tag = 0;
        // The slot's data buffer is kept for the next tag only up to kKeptBuffer bytes of
        // capacity; a larger one is freed.
        if (p->result.dataIn.capacity() > kKeptBuffer) std::vector<uint8_t>().swap(p->result.dataIn);
    } else {
        m_stragglers.erase(tag);
    }
}

FcpResult FcInitiator::TakeResult(uint32_t tag) {
    Pending* p = Find(tag);
    if (p == nullptr) return NoResult();
    FcpResult result;
    // A large buffer is moved out, and Forget would free it anyway; a small one is copied so the
    // slot keeps its capacity.
    if (p->result.dataIn.capacity() > kKeptBuffer) {
        result = std::move(p->result);
    } else {
        result = p->result;
    }
    Forget(tag);
    return result;
}

void FcInitiator::Abort(uint32_t tag) {
    Pending* p = Find(tag);
    // Only a pending command is aborted; the answer comes later through AbortAnswered.
    if (p == nullptr || p->result.outcome != FcpResult::Outcome::Pending) return;
    p->abort = AbortAnswer::Pending;
    p->target->Abts(*this, tag);
}

FcInitiator::AbortAnswer FcInitiator::AbortState(uint32_t tag) const {
    const Pending* p = Find(tag);
    return p == nullptr ? AbortAnswer::None : p->abort;
}

void FcInitiator::DropOff() {
    if (!m_present) return;
    m_present = false;
    // Every login is dropped with no LOGO, since the initiator is gone from the fabric.
    for (auto& [target, state] : m_logins) state = Login::None;
    // Whatever was in flight is lost with the cable, oldest first.
    std::vector<Pending*> lost;
    for (std::unique_ptr<Pending>& p : m_slots) {
        if (p && p->tag != 0 && p->result.outcome == FcpResult::Outcome::Pending) lost.push_back(p.get());
    }
    for (auto& [tag, p] : m_stragglers) {
        if (p->result.outcome == FcpResult::Outcome::Pending) lost.push_back(p.get());
    }
    // Terminations run in tag order because the table's slot order is not the order of submission.
    std::sort(lost.begin(), lost.end(), [](const Pending* a, const Pending* b) { return a->tag < b->tag; });
    for (Pending* p : lost) Finish(p->tag, *p, FcpResult::Outcome::Terminated);
    m_fabric.MembershipChanged(*this, false);
}

void FcInitiator::ComeBack() {
    if (m_present) return;
    m_present = true;
    m_fabric.MembershipChanged(*this, true);
    // On return, logins are remade only with autoLogin, and only to targets that are online.
    if (!autoLogin) return;
    for (FcTargetPort* target : m_fabric.targets()) {
        if (target->Online()) LogIn(*target);
    }
}

// A target port's answers change the hosts' side: made later, by the
// thread that serves the hosts, when the port's board runs on a thread of
// its own (HostCalls).
void FcInitiator::LoginAnswered(FcTargetPort& target, bool accepted) {
    if (HostCalls* later = HostCalls::Deferring()) {
        return later->Add([this, &target, accepted] { LoginAnswered(target, accepted); });
    }
    Login& state = m_logins[&target];
    // An answer counts only while the login is pending; one that arrives after a LogOut or DropOff
    // reset it is ignored.
    if (state != Login::Pending) return;
    state = accepted ? Login::LoggedIn : Login::Failed;
    if (onLogin) onLogin(target, state);
}

void FcInitiator::LoggedOut(FcTargetPort& target) {
    if (HostCalls* later = HostCalls::Deferring()) return later->Add([this, &target] { LoggedOut(target); });
    m_logins[&target] = Login::None;
    if (onLogin) onLogin(target, Login::None);
}

const FcpCommand* FcInitiator::CommandOf(uint32_t tag) const {
    const Pending* p = Find(tag);
    return p == nullptr ? nullptr : &p->command;
}

uint32_t FcInitiator::TagOfOxId(uint16_t oxId) const {
    const std::lock_guard lock(m_table);
    // Only a live, pending command matches, so a finished command's OX_ID no longer names its tag.
    auto names = [oxId](const Pending* p) {
        return p != nullptr && p->tag != 0 && OxIdOf(p->tag) == oxId && p->result.outcome == FcpResult::Outcome::Pending;
    };
    // An OX_ID keeps a tag's low bits, so the tag's slot is the OX_ID's.
    if (const Pending* p = m_slots[oxId % kSlots].get(); names(p)) return p->tag;
    for (const auto& [tag, p] : m_stragglers) {
        if (names(p.get())) return tag;
    }
    // 0 means no command has this OX_ID.
    return 0;
}

void FcInitiator::DataIn(uint32_t tag, uint32_t offset, const uint8_t* data, uint32_t length) {
    if (HostCalls* later = HostCalls::Deferring()) {
        // The data is copied into the queued call because the caller's buffer may not outlive it.
        return later->Add([this, tag, offset, bytes = std::vector<uint8_t>(data, data + length)] {
            DataIn(tag, offset, bytes.data(), static_cast<uint32_t>(bytes.size()));
        });
    }
    Pending* pp = Find(tag);
    if (pp == nullptr || pp->result.outcome != FcpResult::Outcome::Pending) return;
    Pending& p = *pp;
    // An initiator takes no more than it asked for.
    const uint32_t limit = p.command.dataInLength;
    // Data at or past the requested length is dropped, and a piece that crosses it is cut: with a
    // limit of 4096, 512 bytes at offset 4000 keep 96.
    if (offset >= limit) return;
    p.result.PutDataIn(limit, offset, data, std::min(length, limit - offset));
}

uint32_t FcInitiator::DataOut(uint32_t tag, uint32_t offset, uint8_t* data, uint32_t length) {
    Pending* pp = Find(tag);
    if (pp == nullptr || pp->result.outcome != FcpResult::Outcome::Pending) return 0;
    Pending& p = *pp;
    const std::vector<uint8_t>& out = p.command.dataOut;
    if (offset >= out.size()) return 0;
    const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(out.size()) - offset);
    std::memcpy(data, out.data() + offset, n);
    // dataOutTaken records the highest byte handed out, not a running total, so a piece sent twice
    // is not counted twice.
    p.result.dataOutTaken = std::max(p.result.dataOutTaken, offset + n);
    return n;
}

void FcInitiator::Response(uint32_t tag, uint8_t status, const uint8_t* sense, uint32_t senseLength, uint32_t residual,
                           bool under, bool over) {
    if (HostCalls* later = HostCalls::Deferring()) {
        // The sense bytes are copied for the same reason as DataIn's data.
        return later->Add([=, this, kept = std::vector<uint8_t>(sense, sense + senseLength)] {
            Response(tag, status, kept.data(), static_cast<uint32_t>(kept.size()), residual, under, over);
        });
    }
    Pending* pp = Find(tag);
    if (pp == nullptr || pp->result.outcome != FcpResult::Outcome::Pending) return;
    Pending& p = *pp;
    p.result.status = status;
    // The sense data is stored as given; after it, Finish settles the command as Done.
    p.result.sense.assign(sense, sense + senseLength);
    p.result.residual = residual;
    p.result.residualUnder = under;
    p.result.residualOver = over;
    Finish(tag, p, FcpResult::Outcome::Done);
}

void FcInitiator::ResponseInfo(uint32_t tag, uint8_t code) {
    if (HostCalls* later = HostCalls::Deferring()) return later->Add([this, tag, code] { ResponseInfo(tag, code); });
    Pending* p = Find(tag);
    if (p == nullptr || p->result.outcome != FcpResult::Outcome::Pending) return;
    p->result.responseValid = true;
    p->result.responseCode = code;
}

void FcInitiator::Ended(uint32_t tag, FcpResult::Outcome outcome) {
    if (HostCalls* later = HostCalls::Deferring()) return later->Add([this, tag, outcome] { Ended(tag, outcome); });
    Pending* p = Find(tag);
    if (p == nullptr || p->result.outcome != FcpResult::Outcome::Pending) return;
    Finish(tag, *p, outcome);
}

void FcInitiator::AbortAnswered(uint32_t tag, bool accepted) {
    if (HostCalls* later = HostCalls::Deferring()) {
        return later->Add([this, tag, accepted] { AbortAnswered(tag, accepted); });
    }
    Pending* pp = Find(tag);
    if (pp == nullptr) return;
    Pending& p = *pp;
    p.abort = accepted ? AbortAnswer::Accepted : AbortAnswer::Rejected;
    // A rejected abort, or one answered after the command finished, only records the answer.
    if (accepted && p.result.outcome == FcpResult::Outcome::Pending) Finish(tag, p, FcpResult::Outcome::Aborted);
}

void FcInitiator::Finish(uint32_t tag, Pending& p, FcpResult::Outcome outcome) {
    p.result.outcome = outcome;
    // The completion time comes from the target's clock; a command without a target gets 0.
    p.result.completedAtNs = p.target != nullptr ? p.target->NowNs() : 0;
    // No target asks for the write data of a finished command, and a slot
    // that kept it would hold it until its tag came round again.
    std::vector<uint8_t>().swap(p.command.dataOut);
    // Runs on the thread that finished the command; the table lock is not held here.
    if (onCompletion) onCompletion(tag, p.result);
}

// --- fabric ------------------------------------------------------------------

FcFabric::FcFabric(Topology topology) : m_topology(topology) {}

FcFabric::~FcFabric() {
    // Each attached target is told the fabric is going, while its pointers are still good.
    for (FcTargetPort* target : m_targets) target->FabricGone();
}

FcInitiator& FcFabric::AddInitiator(uint64_t portName, uint64_t nodeName, uint32_t portId) {
    // A missing node name is made from the port name by setting its top four bits to 1:
    // 0x5000000000000ABC gives 0x1000000000000ABC.
    if (nodeName == 0) nodeName = (portName & ~(0xFull << 60)) | (1ull << 60);
    if (portId == 0) portId = AssignPortId(false);
    m_initiators.push_back(std::make_unique<FcInitiator>(*this, portName, nodeName, portId));
    FcInitiator& initiator = *m_initiators.back();
    // Each attached target learns of the new initiator before it is returned.
    for (FcTargetPort* target : m_targets) target->MembershipChanged(initiator, true);
    return initiator;
}

uint32_t FcFabric::AssignPortId(bool target) {
    if (m_topology == Topology::Loop) {
        // Targets take their hard address themselves; initiators get the
        // loop IDs from 16 up.
        if (target || m_nextLoopId + kFirstInitiatorLoopId >= fw::FC_AL_LOOP_IDS) return 0;
        return fw::FC_AL_LOOP_ID_TO_ALPA[kFirstInitiatorLoopId + m_nextLoopId++];
    }
    // Fabric targets get 0x0A0100, 0x0A0200, ... by the number already attached: the third gets
    // 0x0A0300.
    if (target) return 0x0A0100 + static_cast<uint32_t>(m_targets.size()) * 0x100;
    return m_nextFabricId++;
}

FcInitiator* FcFabric::Find(uint64_t portName) {
    // Finding an initiator by port name first frees retired ones no target holds, and takes a
    // found one off the retired list.
    FreeRetired();
    for (const auto& initiator : m_initiators) {
        if (initiator->portName() != portName) continue;
        std::erase(m_retired, initiator.get());
        return initiator.get();
    }
    return nullptr;
}

void FcFabric::Retire(FcInitiator& initiator) {
    if (std::find(m_retired.begin(), m_retired.end(), &initiator) == m_retired.end()) m_retired.push_back(&initiator);
    // An initiator still held by a target stays listed and is freed by a later Retire or Find.
    FreeRetired();
}

void FcFabric::FreeRetired() {
    std::erase_if(m_retired, [this](FcInitiator* initiator) {
        for (const FcTargetPort* target : m_targets) {
            if (target->Holds(*initiator)) return false;
        }
        // Deleting it from m_initiators destroys it, so its entry must be gone from every target
        // first.
        std::erase_if(m_initiators, [initiator](const auto& i) { return i.get() == initiator; });
        return true;
    });
}

void FcFabric::Attach(FcTargetPort& target) {
    if (std::find(m_targets.begin(), m_targets.end(), &target) != m_targets.end()) return;
    m_targets.push_back(&target);
    // A newly attached target starts with its link up.
    m_links[&target] = true;
    target.LinkChanged(true);
}

void FcFabric::Detach(FcTargetPort& target) {
    m_targets.erase(std::remove(m_targets.begin(), m_targets.end(), &target), m_targets.end());
    // Detaching does not call LinkChanged or log out initiators.
    m_links.erase(&target);
}

void FcFabric::TargetOnline(FcTargetPort& target) {
    if (HostCalls* later = HostCalls::Deferring()) return later->Add([this, &target] { TargetOnline(target); });
    for (auto& initiator : m_initiators) {
        if (initiator->present() && initiator->autoLogin) initiator->LogIn(target);
    }
}

void FcFabric::MembershipChanged(FcInitiator& initiator, bool present) {
    for (FcTargetPort* target : m_targets) target->MembershipChanged(initiator, present);
}

void FcFabric::SetLink(FcTargetPort& target, bool up) {
    auto it = m_links.find(&target);
    // Ignored for a target that is not attached or whose link is already in that state.
    if (it == m_links.end() || it->second == up) return;
    it->second = up;
    if (!up) {
        for (auto& initiator : m_initiators) {
            // Before a link goes down, every initiator with any login state for the target, even a
            // pending or failed one, is told it is logged out.
            if (initiator->LoginState(target) != FcInitiator::Login::None) initiator->LoggedOut(target);
        }
    }
    target.LinkChanged(up);
}

bool FcFabric::LinkUp(const FcTargetPort& target) const {
    auto it = m_links.find(&target);
    return it != m_links.end() && it->second;
}

}  // namespace sim
