// The ISP24xx model's port on the fabric: link, logins, and the frames of
// initiators taken in arrival order.
#include "sim/isp_chip.h"

#include <algorithm>
#include <cstring>

#include "hw/scsi.h"
#include "sim/board.h"
#include "sim/isp_chip_parts.h"

namespace sim {

using namespace fw;
using namespace isp;

namespace {

// FreeHandle scans handles from here up to kMaxHandle inclusive, so a fabric port can hand out 254
// handles and never hands out 0 itself; on a loop TakePlogi may still use loop ID 0.
constexpr uint16_t kFirstFabricHandle = 1;
// The port logs in as many initiators as the controller's initiator tables
// hold (handles below 255); a PLOGI past them is rejected.
constexpr uint16_t kMaxHandle = 254;

}  // namespace

// --- the port ----------------------------------------------------------------------

void IspChip::AttachFabric(FcFabric& fabric) {
    // Attaching the fabric already held returns before fabric.Attach, so the fabric never sees the
    // same chip attached twice.
    if (m_fabric == &fabric) return;
    m_fabric = &fabric;
    fabric.Attach(*this);
}

void IspChip::FabricGone() {
    // Unlike TakeLinkDown, open exchanges are closed without telling their initiators and no async
    // event is queued.
    m_fabric = nullptr;
    // Frames on their way name initiators that go with the fabric.
    m_frames.clear();
    // clock() is used only when a board is present.
    if (board != nullptr) clock().Disarm(m_frameEvent);
    m_logins.clear();
    for (Exchange& x : m_exchanges) {
        if (x.used) CloseExchange(x);
    }
    m_linkUp = false;
}

bool IspChip::Holds(const FcInitiator& initiator) const {
    // True while any queued frame, login, pending ABTS, used exchange or armed CTIO still points
    // at the initiator.
    auto names = [&initiator](const auto& item) { return item.initiator == &initiator; };
    return std::any_of(m_frames.begin(), m_frames.end(), names) || std::any_of(m_logins.begin(), m_logins.end(), names) ||
           std::any_of(m_abts.begin(), m_abts.end(), names) ||
           std::any_of(m_exchanges.begin(), m_exchanges.end(), [&](const Exchange& x) { return x.used && names(x); }) ||
           std::any_of(m_ctios.begin(), m_ctios.end(), [&](const CtioInFlight& f) { return f.event.Armed() && names(f); });
}

uint8_t IspChip::OwnAlpa() const {
    // A hard address outside the loop ID range falls back to loop ID 4; for example 0x200 maps to
    // FC_AL_LOOP_ID_TO_ALPA[4].
    const uint16_t loopId = m_hardAddress < FC_AL_LOOP_IDS ? m_hardAddress : 4;
    return FC_AL_LOOP_ID_TO_ALPA[loopId];
}

// Same fallback as OwnAlpa, so the loop ID and the ALPA always agree.
uint16_t IspChip::OwnLoopId() const { return m_hardAddress < FC_AL_LOOP_IDS ? m_hardAddress : 4; }

bool IspChip::Negotiate() {
    // Fails when the connection option excludes the fabric's topology or a fixed rate is faster
    // than the fabric; for example a fixed 2 Gb/s on a 1 Gb/s fabric returns false and the link
    // stays down.
    const bool loop = m_fabric->topology() == FcFabric::Topology::Loop;
    if (m_connectionOption == kConnectionLoopOnly && !loop) return false;
    if (m_connectionOption == kConnectionPointToPointOnly && loop) return false;
    const uint32_t fabricGb = m_fabric->linkSpeedGb();
    uint32_t fixedGb = 0;
    switch (m_rateOption) {
    case kRate1Gb: fixedGb = 1; break;
    case kRate2Gb: fixedGb = 2; break;
    case kRate4Gb: fixedGb = 4; break;
    default: break;
    }
    // An automatic rate leaves fixedGb at 0, so it never fails here; it takes the lower of the
    // fabric's speed and the chip generation's fastest.
    if (fixedGb > fabricGb) return false;
    m_speedGb = fixedGb != 0 ? fixedGb : std::min(fabricGb, m_isp2x00 ? kFastest2x00Gb : kFastestGb);
    return true;
}

uint16_t IspChip::SpeedCode() const {
    // 0 or 1 Gb/s gives the 1G code, 2 the 2G code, and anything else, such as 4, the 4G code.
    if (m_speedGb <= 1) return ISP_SPEED_1G;
    return m_speedGb == 2 ? ISP_SPEED_2G : ISP_SPEED_4G;
}

void IspChip::BringLinkUp() {
    // Needs an attached fabric and an initialised RISC, and does nothing if the link is already
    // up; a failed negotiation leaves it down and queues nothing.
    if (m_fabric == nullptr || m_risc != Risc::Initialised || m_linkUp) return;
    if (!Negotiate()) return;
    m_linkUp = true;
    const bool loop = m_fabric->topology() == FcFabric::Topology::Loop;
    // On a loop the port ID is the chip's own ALPA; on a fabric the fabric assigns one.
    m_portId = loop ? OwnAlpa() : m_fabric->AssignPortId(true);
    m_firmwareState = ISP_FW_STATE_READY;
    // On a loop the LIP event is queued before LOOP UP, so the driver sees them in that order.
    if (loop) QueueAsync(ISP_AEN_LIP, 0xF7F7, 0, 0);
    QueueAsync(ISP_AEN_LOOP_UP, SpeedCode(), 0, 0);
    // The fabric hears of the target only after the firmware state and events are set.
    m_fabric->TargetOnline(*this);
}

void IspChip::CountLinkFailure() {
    ++linkStatus.dLinkFailures;
    ++linkStatus.dLossOfSync;
    ++linkStatus.dLossOfSignal;
}

// Every login and open exchange of the port ends with the link.
void IspChip::TakeLinkDown() {
    // A second link-down while already down does nothing, so failures are counted once.
    if (!m_linkUp) return;
    m_linkUp = false;
    CountLinkFailure();
    m_firmwareState = ISP_FW_STATE_LOSS_OF_SYNC;
    for (Exchange& x : m_exchanges) {
        if (!x.used) continue;
        // Each open exchange's initiator hears Terminated before the exchange closes.
        x.initiator->Ended(x.tag, FcpResult::Outcome::Terminated);
        CloseExchange(x);
    }
    if (!m_logins.empty()) {
        // One GLOBAL LOGOUT notify stands for all logins; it names a copy of the first, taken
        // before clear() destroys it, and none is sent when there were no logins.
        Login any = m_logins.front();
        m_logins.clear();
        Notify(NOTIFY_GLOBAL_LOGOUT, 0, any);
    }
    QueueAsync(ISP_AEN_LOOP_DOWN, 0, 0, 0);
}

void IspChip::PowerOff() {
    // A link failure is counted only if the link was up when power went.
    if (m_linkUp) CountLinkFailure();
    SoftReset();
    // What was on its way to the port finds it dark now, whether or not the
    // board's clock runs on: a command ends unanswered, a login is refused.
    std::deque<Frame> frames;
    // Swapping the queue out means the callbacks below cannot disturb the loop by queueing new
    // frames; only Command and PLOGI frames get an answer, the other kinds are dropped.
    frames.swap(m_frames);
    if (board != nullptr) clock().Disarm(m_frameEvent);
    for (const Frame& f : frames) {
        if (f.kind == Frame::Kind::Command) f.initiator->Ended(f.tag, FcpResult::Outcome::Rejected);
        if (f.kind == Frame::Kind::Plogi) f.initiator->LoginAnswered(*this, false);
    }
}

void IspChip::LinkChanged(bool up) {
    // When the board does not take calls at once, the call is posted to the board and re-enters
    // itself there.
    if (board != nullptr && !board->TakesAtOnce()) return board->Post([this, up] { LinkChanged(up); });
    if (up) {
        // Link-up waits kLinkUpDelayNs; a nonzero m_linkEvent means one is already scheduled, so
        // repeated up calls schedule it once, and BringLinkUp checks its preconditions again when
        // it fires.
        if (m_risc == Risc::Initialised && m_linkEvent == 0) {
            m_linkEvent = clock().ScheduleIn(kLinkUpDelayNs, [this] {
                m_linkEvent = 0;
                BringLinkUp();
            });
        }
    } else {
        TakeLinkDown();
    }
}

// First match wins; the pointer goes into m_logins and is invalid after any push_back or erase on
// it.
IspChip::Login* IspChip::FindLogin(const FcInitiator& initiator) {
    for (Login& login : m_logins) {
        if (login.initiator == &initiator) return &login;
    }
    return nullptr;
}

IspChip::Login* IspChip::FindLoginByHandle(uint16_t handle) {
    for (Login& login : m_logins) {
        if (login.handle == handle) return &login;
    }
    return nullptr;
}

uint16_t IspChip::HandleOf(const FcInitiator& initiator) const {
    for (const Login& login : m_logins) {
        if (login.initiator == &initiator) return login.handle;
    }
    // 0xFFFF means the initiator has no login.
    return 0xFFFF;
}

// On a loop the handle is the loop ID; on a fabric the lowest one free.
uint16_t IspChip::FreeHandle() const {
    // Returns the lowest handle no login uses, or 0xFFFF when all 254 are taken.
    for (uint16_t h = kFirstFabricHandle; h <= kMaxHandle; ++h) {
        bool used = false;
        for (const Login& login : m_logins) used = used || login.handle == h;
        if (!used) return h;
    }
    return 0xFFFF;
}

// --- frames from the fabric ----------------------------------------------------------
//
// Frames reach the port in the order they were sent, each after its time on
// the link; the chip takes them one by one from its receive queue.

void IspChip::Receive(Frame::Kind kind, FcInitiator& initiator, uint32_t tag, uint64_t delayNs) {
    // From the hosts' side while the board runs on a thread of its own:
    // the frame reaches the port there.
    if (board != nullptr && !board->TakesAtOnce()) {
        // The initiator is captured by reference, and the delay is counted from when the board
        // takes the call.
        return board->Post([this, kind, &initiator, tag, delayNs] { Receive(kind, initiator, tag, delayNs); });
    }
    uint64_t due = clock().Now() + delayNs;
    // A frame is never due before the one queued ahead of it, which keeps arrival order: A due at
    // 500, then B sent at 100 with delay 64 gets 164 raised to 500.
    if (!m_frames.empty()) due = std::max(due, m_frames.back().dueNs);
    m_frames.push_back(Frame{kind, &initiator, tag, due});
    // Due times never decrease, so the front is always the earliest and arming for it is enough.
    if (!m_frameEvent.Armed()) clock().Arm(m_frameEvent, m_frames.front().dueNs);
}

void IspChip::FramesDue() {
    using Handler = void (IspChip::*)(FcInitiator&, uint32_t);
    // Indexed by the Frame::Kind value, so this order must match the enumerators' values.
    static constexpr Handler kHandlers[] = {
        &IspChip::TakePlogi, &IspChip::TakeLogo, &IspChip::TakeCommand, &IspChip::TakeAbts,
        &IspChip::TakeArrival, &IspChip::TakeDeparture,
    };
    while (!m_frames.empty() && m_frames.front().dueNs <= clock().Now()) {
        // The frame is copied before popping because a handler may queue new frames.
        const Frame f = m_frames.front();
        m_frames.pop_front();
        (this->*kHandlers[static_cast<unsigned>(f.kind)])(*f.initiator, f.tag);
    }
    // Rearms for the next frame still waiting, if any.
    if (!m_frames.empty()) clock().Arm(m_frameEvent, m_frames.front().dueNs);
}

void IspChip::Plogi(FcInitiator& initiator) { Receive(Frame::Kind::Plogi, initiator, 0, kFcFrameNs); }

void IspChip::TakePlogi(FcInitiator& initiator, uint32_t) {
    if (!Online()) {
        initiator.LoginAnswered(*this, false);
        return;
    }
    Login* login = FindLogin(initiator);
    if (login == nullptr) {
        uint16_t handle = FreeHandle();
        // On a loop the handle becomes the loop ID whose ALPA matches the low byte of the
        // initiator's port ID; with no match the free fabric handle stays.
        if (m_fabric->topology() == FcFabric::Topology::Loop) {
            for (uint8_t id = 0; id < FC_AL_LOOP_IDS; ++id) {
                if (FC_AL_LOOP_ID_TO_ALPA[id] == static_cast<uint8_t>(initiator.portId())) handle = id;
            }
        }
        if (handle == 0xFFFF) {
            initiator.LoginAnswered(*this, false);
            return;
        }
        m_logins.push_back(Login{&initiator, handle, Login::State::PlogiNotified});
        // The pointer stays valid until m_logins next changes.
        login = &m_logins.back();
    } else {
        EndExchangesOf(initiator, FcpResult::Outcome::Terminated);   // a new PLOGI ends the old session
        login->state = Login::State::PlogiNotified;
    }
    // The ISP2x00 firmware takes logins itself and tells the driver only
    // that its port database changed.
    if (m_isp2x00) {
        // The ISP2x00 path logs in at once; the other path only posts an ELS notify and leaves the
        // login PlogiNotified without answering the initiator here.
        login->state = Login::State::LoggedIn;
        initiator.LoginAnswered(*this, true);
        QueueAsync(ISP_AEN_PORT_DATABASE_CHANGED, 0, 0, 0);
        return;
    }
    Notify(NOTIFY_ELS, ELS_PLOGI, *login);
}

void IspChip::DropLogin(FcInitiator& initiator, uint16_t notifyStatus, bool tellInitiator) {
    Login* login = FindLogin(initiator);
    if (login == nullptr) return;
    // Copied before erase, which invalidates the pointer; the erase position comes from its offset
    // into the array.
    const Login gone = *login;
    m_logins.erase(m_logins.begin() + (login - m_logins.data()));
    EndExchangesOf(initiator, FcpResult::Outcome::Terminated);
    // NOTIFY_ELS becomes a LOGO ELS notify, 0 sends no notify, and any other status is posted as
    // given.
    if (notifyStatus == NOTIFY_ELS) {
        Notify(NOTIFY_ELS, ELS_LOGO, gone);
    } else if (notifyStatus != 0) {
        Notify(notifyStatus, 0, gone);
    }
    if (tellInitiator) initiator.LoggedOut(*this);
    QueueAsync(ISP_AEN_PORT_DATABASE_CHANGED, 0, 0, 0);
}

void IspChip::Logo(FcInitiator& initiator) { Receive(Frame::Kind::Logo, initiator, 0, kFcFrameNs); }

// The LOGO came from the initiator, so it is not told it was logged out.
void IspChip::TakeLogo(FcInitiator& initiator, uint32_t) { DropLogin(initiator, NOTIFY_ELS, false); }

void IspChip::MembershipChanged(FcInitiator& initiator, bool present) {
    // Arrivals and departures go through the frame queue so they keep their order with the other
    // frames.
    Receive(present ? Frame::Kind::Arrival : Frame::Kind::Departure, initiator, 0, kFcFrameNs);
}

void IspChip::TakeArrival(FcInitiator& initiator, uint32_t) { FabricChanged(initiator, true); }

void IspChip::TakeDeparture(FcInitiator& initiator, uint32_t) { FabricChanged(initiator, false); }

void IspChip::FabricChanged(FcInitiator& initiator, bool present) {
    // Ignored while offline; a departure also drops the login with a LOGOUT notify.
    if (!Online()) return;
    if (!present) DropLogin(initiator, NOTIFY_LOGOUT, false);
    if (m_fabric->topology() == FcFabric::Topology::Loop) {
        Lip();
    } else {
        // The RSCN splits the port ID into two words: 0x010203 gives 0x0001 and 0x0203.
        QueueAsync(ISP_AEN_RSCN, static_cast<uint16_t>(initiator.portId() >> 16), static_cast<uint16_t>(initiator.portId()), 0);
    }
}

void IspChip::Command(FcInitiator& initiator, uint32_t tag, const FcpCommand&) {
    Receive(Frame::Kind::Command, initiator, tag, kFcFrameNs + TransferNs(64));
}

// An FCP_CMND becomes an ATIO of type 7 with an exchange of its own.  With
// every exchange in use the ATIO says so (exchange address 0xFFFFFFFF) and
// the firmware answers it with a status of its own choosing; with no room
// on the ATIO ring either, the chip answers BUSY itself and the firmware
// never sees the command.
void IspChip::TakeCommand(FcInitiator& initiator, uint32_t tag) {
    const FcpCommand* c = initiator.CommandOf(tag);
    // A command its initiator no longer knows is dropped without an answer.
    if (c == nullptr) return;
    const Login* login = FindLogin(initiator);
    // With acceptUnknownInitiators a command may pass here with no login, but the ISP2x00 path
    // still rejects it because TakeCommand2x00 refuses a null login.
    if (!Online() || ((login == nullptr || login->state != Login::State::LoggedIn) && !faults.acceptUnknownInitiators)) {
        initiator.Ended(tag, FcpResult::Outcome::Rejected);
        return;
    }
    if (m_isp2x00) {
        TakeCommand2x00(initiator, tag, *c, login);
        return;
    }
    // BUSY only when there is neither a free exchange nor room on the ATIO ring.
    if (m_freeExchanges.empty() && !AtioRingHasRoom()) {
        ++m_busyAnswers;
        initiator.Response(tag, SCSI_STATUS_BUSY, nullptr, 0, 0, false, false);
        return;
    }
    // A negative fcpDl means none was given: with fcpDl -1, no data out and dataInLength 512 the
    // length is 512.
    const uint32_t fcpDl = c->fcpDl >= 0 ? static_cast<uint32_t>(c->fcpDl)
                                         : static_cast<uint32_t>(c->dataOut.empty() ? c->dataInLength : c->dataOut.size());
    const uint16_t oxId = FcInitiator::OxIdOf(tag);
    const uint32_t address = OpenExchange(initiator, tag, oxId, fcpDl);
    ATIO7_ENTRY atio{};
    atio.bEntryType = ATIO7_ENTRY_TYPE;
    atio.bEntryCount = 1;
    atio.wFcpCmndLength = 0x1C;
    atio.dExchangeAddress = address;
    atio.bRCtl = 0x06;
    Put24Be(atio.abDestinationId, m_portId);
    Put24Be(atio.abSourceId, initiator.portId());
    atio.bType = 0x08;
    atio.abFCtl[0] = 0x29;
    atio.abOxId[0] = static_cast<uint8_t>(oxId >> 8);
    atio.abOxId[1] = static_cast<uint8_t>(oxId);
    atio.abRxId[0] = 0xFF;
    atio.abRxId[1] = 0xFF;
    // The LUN's 16 bits go big-endian in the first two LUN bytes.
    atio.abFcpLun[0] = static_cast<uint8_t>(c->lun >> 8);
    atio.abFcpLun[1] = static_cast<uint8_t>(c->lun);
    atio.bCommandReference = c->crn;
    atio.bTaskAttribute = c->taskAttribute & 7;
    atio.bTaskManagement = c->taskManagement;
    atio.bDataDirection = static_cast<uint8_t>((c->dataInLength != 0 ? FCP_READ_DATA : 0) |
                                                        (!c->dataOut.empty() ? FCP_WRITE_DATA : 0));
    if (!c->cdb.empty()) std::memcpy(atio.abCdb, c->cdb.data(), std::min<size_t>(c->cdb.size(), 16));
    // The data length goes in big-endian: 0x00001000 becomes 00 00 10 00.
    for (int i = 0; i < 4; ++i) atio.abDataLength[i] = static_cast<uint8_t>(fcpDl >> (24 - 8 * i));
    Entry e{};
    std::memcpy(e.data(), &atio, sizeof atio);
    PutAtio(e);
}

void IspChip::Abts(FcInitiator& initiator, uint32_t tag) { Receive(Frame::Kind::Abts, initiator, tag, kFcFrameNs); }

void IspChip::TakeAbts(FcInitiator& initiator, uint32_t tag) {
    if (m_isp2x00) {
        TakeAbts2x00(initiator, tag);
        return;
    }
    Exchange* found = nullptr;
    uint32_t address = kNoExchange;
    // The last matching exchange wins; its address is the generation above the index, so
    // generation 3 at index 5 gives 0x00030005.
    for (Exchange& x : m_exchanges) {
        if (x.used && x.initiator == &initiator && x.tag == tag) {
            found = &x;
            address = static_cast<uint32_t>(x.generation) << 16 | static_cast<uint32_t>(&x - m_exchanges.data());
        }
    }
    if (found != nullptr) found->aborting = true;
    const Login* login = FindLogin(initiator);
    const uint16_t oxId = FcInitiator::OxIdOf(tag);
    // The ABTS is recorded and posted even with no exchange (kNoExchange) or no login (handle
    // 0xFFFF).
    m_abts.push_back(PendingAbts{address, oxId, &initiator, tag});
    ABTS_ENTRY abts{};
    abts.bEntryType = ABTS_RECEIVED_ENTRY_TYPE;
    abts.bEntryCount = 1;
    abts.wNPortHandle = login != nullptr ? login->handle : 0xFFFF;
    abts.dExchangeToAbort = address;
    Put24Be(abts.abPortId, initiator.portId());
    abts.wOxId = oxId;
    abts.wRxId = 0xFFFF;
    Entry e{};
    std::memcpy(e.data(), &abts, sizeof abts);
    PutResponse(e);
}

}  // namespace sim
