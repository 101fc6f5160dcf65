/*
 * Emulates a loop-attached QLogic 2x00-style chip on the board bus: a register window, mailbox
 * commands answered a set time after the host interrupt, and interrupts queued and presented one
 * at a time until the driver clears each. Request-ring entries are taken after a doorbell:
 * commands go to a drive model or, for a device that is another chip joined by Join, to that chip
 * as an ATIO type 2. The target chip's CTIO type 2 entries move data between the two boards'
 * memory and fill in the initiator's pending status. Every timed command end sits in one
 * completion list, driven by a single event armed for the earliest due time.
 */
#include "sim/isp_loop_chip.h"

#include <algorithm>
#include <cstring>

#include "hw/fc_target_iocb.h"
#include "sim/isp_ctio2.h"
#include "hw/isp_fc.h"
#include "hw/pci_ids.h"
#include "sim/board.h"

namespace sim {

using namespace fw;

namespace {

// Mailbox commands are answered 5 µs after the host interrupt, the next pending interrupt is
// offered 1 µs after a clear, and the request ring is read 1 µs after a doorbell.
constexpr uint64_t kMailboxNs = 5'000;
constexpr uint64_t kPresentNs = 1'000;
constexpr uint64_t kRequestNs = 1'000;
// Command timeouts in entries are in seconds and are scaled by this.
constexpr uint64_t kSecondNs = 1'000'000'000;
constexpr uint16_t kCompletionReset = 4;
constexpr uint16_t kCompletionTimeout = 6;
constexpr uint16_t kCompletionUnderrun = 0x15;
constexpr uint16_t kStatusSenseValid = 0x0200;
constexpr uint16_t kStatusUnderrun = 0x0800;
constexpr uint8_t kEntryMarker = 0x04;
constexpr uint8_t kEntryNotifyAck = 0x0E;
constexpr uint16_t kControlDataIn = 0x20;
constexpr uint16_t kControlDataOut = 0x40;
// The completion statuses a CTIO type 2 comes back with.
constexpr uint16_t kCtioAborted = 2;
constexpr uint16_t kCtioDmaError = 3;
constexpr uint16_t kCtioInvalidExchange = 8;
// The sense bytes a status entry holds, from byte 32.
constexpr uint32_t kStatusSense = 32;
// The chip's own layout: the control/status register's bank select, the
// bank registers and the sequencer window register among them.
constexpr uint16_t kBankMask = 0x70;
constexpr uint32_t kBankFirst = 0x80;
constexpr uint32_t kBankEnd = 0xC0;
constexpr uint32_t kSequencerWindow = 0xA4;
constexpr uint16_t kRiscBank = 0x20;
constexpr uint32_t kRiscGpio = 0x96;
constexpr uint32_t kGpioData = 0xCC;
constexpr uint32_t kGpioEnable = 0xCE;

// Get16 assembles little-endian bytes whatever the host order; Get32, Put16 and Put32 copy in host
// byte order.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
// A world wide name as it goes on the wire: most significant byte first.
void PutName(uint8_t* p, uint64_t name) {
    // For 0x1122334455667788, p[0] gets 0x11 and p[7] gets 0x88.
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(name >> (56 - 8 * i));
}
// High 0x0012 and low 0x3400 give bus address 0x00123400.
uint32_t BusAddress(uint16_t high, uint16_t low) { return static_cast<uint32_t>(high) << 16 | low; }

}  // namespace

IspLoopChip::IspLoopChip(Board& board, uint8_t chip, InterruptLine line)
    : m_board(board), m_chip(chip), m_line(line) {
    // Each event is bound to its handler once; later code only arms and disarms the events.
    m_mailboxEvent.SetAction([this] { Mailbox(); });
    m_presentEvent.SetAction([this] { Present(); });
    m_requestEvent.SetAction([this] { TakeRequests(); });
    m_completionEvent.SetAction([this] { CompletionsDue(); });
    m_board.bus().Map(WindowOf(chip), ISP_REGISTER_SPAN, this);
}

IspLoopChip::~IspLoopChip() { m_board.bus().Unmap(this); }

// Chip 4 answers 0x1000 above the unit-2 outbound window; every other chip number shares the
// window base.
uint32_t IspLoopChip::WindowOf(uint8_t chip) { return PCI_OUTBOUND_WINDOW_UNIT2 + (chip == 4 ? 0x1000 : 0); }

uint8_t* IspLoopChip::Memory(uint32_t address, uint32_t length) { return m_board.memory().Translate(address, length); }

LoopDevice* IspLoopChip::Find(uint8_t alpa) {
    for (LoopDevice& d : devices) {
        // Devices that are bypassed or otherwise off the loop are never found.
        if (d.alpa == alpa && d.onLoop()) return &d;
    }
    return nullptr;
}

LoopDevice* IspLoopChip::ByLoopId(uint16_t loopId) {
    // Loop IDs are range-checked before the AL_PA table is indexed.
    if (loopId >= FC_AL_LOOP_IDS) return nullptr;
    return Find(FC_AL_LOOP_ID_TO_ALPA[loopId]);
}

uint64_t IspLoopChip::raisedForNs() const { return m_lineLevel ? m_board.clock().Now() - m_raisedAt : 0; }

uint16_t IspLoopChip::firmwareState() const {
    // 0xFFFF means no override. Otherwise the checks go in order: no request ring gives config
    // wait, a loop down gives loss of sync, and before m_readyAt the state is waiting for an
    // AL_PA.
    if (firmwareStateOverride != 0xFFFF) return firmwareStateOverride;
    if (m_reqBase == 0) return ISP_FW_STATE_CONFIG_WAIT;
    if (!m_loopUp) return ISP_FW_STATE_LOSS_OF_SYNC;
    return m_board.clock().Now() < m_readyAt ? ISP_FW_STATE_WAIT_AL_PA : ISP_FW_STATE_READY;
}

// --- registers -------------------------------------------------------------------------

// The driver reaches every chip through one board-wide generation flag: on
// a board whose host chips are ISP24xx it programs this chip through the
// ISP24xx offsets of the same registers, which the chip answers as well.
uint32_t IspLoopChip::Canonical(uint32_t r) {
    // Mailbox offsets keep their distance from mailbox 0: the ISP24xx mailbox 3 at +6 maps to the
    // 2x00 mailbox 0 plus 6.
    if (r >= ISP24_REG_MAILBOX0 && r < ISP24_REG_MAILBOX0 + 2 * ISP_MAILBOXES) {
        return ISP2X_REG_MAILBOX0 + (r - ISP24_REG_MAILBOX0);
    }
    switch (r) {
    case ISP24_REG_REQ_IN: return ISP2X_REG_REQ_IN;
    case ISP24_REG_REQ_OUT: return ISP2X_REG_REQ_OUT;
    case ISP24_REG_RSP_IN: return ISP2X_REG_RSP_IN;
    case ISP24_REG_RSP_OUT: return ISP2X_REG_RSP_OUT;
    default: return r;
    }
}

uint32_t IspLoopChip::Read(uint32_t address, unsigned) {
    const uint32_t raw = address - WindowOf(m_chip);
    if (m_native && raw >= kBankFirst && raw < kBankEnd) {
        // The selected bank's registers; with a sequencer window chosen,
        // the window's registers (the window register reads back).
        if (raw == kSequencerWindow) return m_window;
        // The RISC GPIO register is only seen with the RISC bank selected and ahead of any
        // sequencer window.
        if ((m_control & kBankMask) == kRiscBank && raw == kRiscGpio) return m_riscGpio;
        return m_window != 0 ? windowRegister(m_window, raw) : bankRegister(m_control & kBankMask, raw);
    }
    // Write keeps only the bank bits, so the reset bit always reads 0.
    if (raw == ISP2X_REG_CTRL_STATUS) return m_control;   // a soft reset ends at once
    // Enabled bits come from the data register and the rest from gpioInputs. Enable 0x0F, data
    // 0x05 and inputs 0x30 read back 0x35.
    if (raw == kGpioData) return (m_gpioData & m_gpioEnable) | (gpioInputs & ~m_gpioEnable);
    if (raw == kGpioEnable) return m_gpioEnable;
    const uint32_t r = m_native ? raw : Canonical(raw);
    if (!m_native && r == ISP24_REG_HCCR) return 0;   // no host interrupt pending
    if (r >= ISP2X_REG_MAILBOX0 && r < ISP2X_REG_MAILBOX0 + 2 * ISP_MAILBOXES) {
        return m_mailbox[(r - ISP2X_REG_MAILBOX0) / 2];
    }
    switch (r) {
    // The high half holds mailbox 0 and the low half the interrupt kind, both only while an
    // interrupt is presented. Bit 8 reports a paused RISC.
    case ISP2X_REG_HOST_STATUS: return (m_presented ? m_hostStatus : 0) | (m_paused ? 0x100u : 0);
    case ISP2X_REG_INT_STATUS: return m_presented ? ISP_INT_STATUS_RISC : 0;
    case ISP2X_REG_REQ_OUT: return m_reqOut;
    case ISP2X_REG_RSP_IN: return m_rspIn;
    case ISP2X_REG_HCCR: return m_paused ? ISP2X_HCCR_PAUSED : 0;
    default: return 0;
    }
}

void IspLoopChip::Write(uint32_t address, uint32_t value, unsigned) {
    const uint32_t raw = address - WindowOf(m_chip);
    // A host command other than the interrupt clear at its own HCCR: from
    // now on the driver speaks the chip's own layout, where 0x48 is a
    // mailbox and 0x80-0xBE the register banks.  (The interrupt path clears
    // the chip there whatever layout it otherwise uses.)
    if (raw == ISP2X_REG_HCCR && value != ISP_HC_CLEAR_RISC_INT) m_native = true;
    if (m_native && raw == kSequencerWindow) {
        m_window = static_cast<uint16_t>(value);
        return;
    }
    if (m_native && raw == kRiscGpio && (m_control & kBankMask) == kRiscBank) {
        m_riscGpio = static_cast<uint16_t>(value);
        m_riscGpioLog.emplace_back(m_board.clock().Now(), m_riscGpio);
        return;
    }
    if (raw == kGpioData || raw == kGpioEnable) {
        (raw == kGpioData ? m_gpioData : m_gpioEnable) = static_cast<uint16_t>(value);
        return;
    }
    if (raw == ISP2X_REG_CTRL_STATUS) {
        // Only the bank bits are kept. Any control write drops the sequencer window, and bit 0
        // resets the chip after the bank is stored.
        m_control = static_cast<uint16_t>(value & kBankMask);
        m_window = 0;
        if (value & 1u) SoftReset();
        return;
    }
    uint32_t r = m_native ? raw : Canonical(raw);
    if (!m_native && r == ISP24_REG_HCCR) {
        r = ISP2X_REG_HCCR;
        // The three commands recognised are rewritten to their 2x00 forms and handled as 2x00 HCCR
        // writes below.
        switch (value) {
        case ISP24_HCCR_SET_HOST_INT: value = ISP_HC_SET_HOST_INT; break;
        case ISP24_HCCR_PAUSE_RISC: value = ISP_HC_PAUSE_RISC; break;
        case ISP24_HCCR_RELEASE_RISC: value = ISP_HC_RELEASE_RISC; break;
        default:
            // Its interrupt is not cleared there: 0x48 is this chip's
            // mailbox 4, which takes the low half.
            m_mailbox[4] = static_cast<uint16_t>(value);
            return;
        }
    }
    if (r >= ISP2X_REG_MAILBOX0 && r < ISP2X_REG_MAILBOX0 + 2 * ISP_MAILBOXES) {
        m_mailbox[(r - ISP2X_REG_MAILBOX0) / 2] = static_cast<uint16_t>(value);
        return;
    }
    switch (r) {
    case ISP2X_REG_REQ_IN:
        // The in-pointer is stored as written; TakeRequests checks it against the ring length.
        m_reqIn = static_cast<uint16_t>(value);
        RequestsWritten();
        break;
    case ISP2X_REG_RSP_OUT:
        m_rspOut = static_cast<uint16_t>(value);
        while (!m_backlog.empty() && (m_rspIn + 1) % m_rspLength != m_rspOut) {
            Entry e = m_backlog.front();
            m_backlog.pop_front();
            PutResponse(e);
        }
        break;
    case ISP2X_REG_HCCR:
        if (value == ISP_HC_SET_HOST_INT) {
            // The mailboxes are snapshotted now, so writes the driver makes before the command
            // runs don't change it.
            m_mailboxIn = m_mailbox;
            m_board.clock().ArmIn(m_mailboxEvent, kMailboxNs);
        } else if (value == ISP_HC_CLEAR_RISC_INT) {
            m_presented = false;
            m_lineLevel = false;
            m_line.Set(false);
            // The next pending interrupt is offered after a short delay rather than at once, so
            // the line visibly drops between interrupts.
            m_board.clock().ArmIn(m_presentEvent, kPresentNs);
        } else if (value == ISP_HC_RELEASE_RISC) {
            m_paused = false;
        } else if (value == ISP_HC_PAUSE_RISC) {
            m_paused = true;
        }
        break;
    default:
        break;
    }
}

void IspLoopChip::Mailbox() {
    // The command runs on a copy of the snapshot, whose outputs become mailboxes 1-7 of the
    // answer.
    std::array<uint16_t, 32> mb = m_mailboxIn;
    m_log.push_back(mb[0]);
    m_inputs.push_back(mb);
    const uint16_t opcode = mb[0];
    const uint16_t status = Execute(mb);
    // MBC_EXECUTE_IOCB returns 0, and its mailbox interrupt comes from CompletionsDue when the
    // command ends.
    if (status == 0) return;   // answered later
    // The status travels as mailbox 0 of the answer.
    Interrupt answer{ISP_INT_MAILBOX_1, status, {}};
    std::copy(mb.begin(), mb.begin() + 8, answer.mailbox.begin());
    Queue(answer);
    // A firmware that has its control block takes part in the loop.
    if (opcode == MBC_INITIALIZE_FIRMWARE && status == MBS_COMPLETE && m_loopUp) RaiseAsync(ISP_AEN_LOOP_UP);
}

// --- interrupts ------------------------------------------------------------------------

void IspLoopChip::Queue(const Interrupt& interrupt) {
    // Response updates coalesce: the one presented reports the ring as it is then.
    if (interrupt.kind == ISP_INT_RESPONSE_UPDATE) {
        for (const Interrupt& i : m_pending) {
            if (i.kind == ISP_INT_RESPONSE_UPDATE) return;
        }
    }
    m_pending.push_back(interrupt);
    Present();
}

void IspLoopChip::Present() {
    // Only one interrupt is presented at a time; the rest wait until the driver clears it.
    if (m_presented || m_pending.empty()) return;
    Interrupt i = m_pending.front();
    m_pending.pop_front();
    if (i.kind == ISP_INT_RESPONSE_UPDATE) {
        // Mailbox 0 of a response update is the in-pointer as it stands when presented, not when
        // queued. A nextResponseInPointer of 0 or more replaces it once and is then reset to -1.
        i.mailbox0 = m_rspIn;
        if (nextResponseInPointer >= 0) {
            i.mailbox0 = static_cast<uint16_t>(nextResponseInPointer);
            nextResponseInPointer = -1;
        }
    }
    for (unsigned n = 1; n < 8; ++n) m_mailbox[n] = i.mailbox[n];
    m_mailbox[0] = i.mailbox0;
    m_hostStatus = static_cast<uint32_t>(i.mailbox0) << 16 | i.kind;
    m_presented = true;
    m_lineLevel = true;
    m_raisedAt = m_board.clock().Now();
    m_line.Set(true);
}

void IspLoopChip::RaiseAsync(uint16_t code, uint16_t mailbox1, uint16_t mailbox2) {
    std::array<uint16_t, 8> mb{};
    mb[1] = mailbox1;
    mb[2] = mailbox2;
    // The event code becomes mailbox 0 of the async interrupt.
    Queue({ISP_INT_ASYNC_EVENT, code, mb});
}

void IspLoopChip::Lip(bool up, uint64_t settleNs) {
    // firmwareState reports waiting for an AL_PA until the settle time has passed.
    m_readyAt = m_board.clock().Now() + settleNs;
    m_loopUp = up;
    // Every LIP is reported; loop up follows only when the loop comes back up.
    RaiseAsync(ISP_AEN_LIP, 0xF7F7);
    if (up) RaiseAsync(ISP_AEN_LOOP_UP);
}

void IspLoopChip::LoopDown() {
    m_loopUp = false;
    RaiseAsync(ISP_AEN_LOOP_DOWN);
}

void IspLoopChip::LipReset() {
    // The loop is reported ready at once after a LIP reset.
    m_readyAt = m_board.clock().Now();
    RaiseAsync(ISP_AEN_LIP_RESET);
}

void IspLoopChip::Respond(const Entry& entry) { PutResponse(entry); }

void IspLoopChip::PutResponse(const Entry& entry) {
    // Responses before the firmware has a response ring are dropped.
    if (m_rspBase == 0) return;
    // One slot stays empty: with length 4, in 3 and out 0 the ring is full and the entry is
    // backlogged. A non-empty backlog also holds new entries back so order is kept.
    if ((m_rspIn + 1) % m_rspLength == m_rspOut || !m_backlog.empty()) {
        m_backlog.push_back(entry);
        return;
    }
    uint8_t* p = Memory(m_rspBase + static_cast<uint32_t>(m_rspIn) * ISP_ENTRY_BYTES, ISP_ENTRY_BYTES);
    if (p != nullptr) std::memcpy(p, entry.data(), entry.size());
    m_rspIn = static_cast<uint16_t>((m_rspIn + 1) % m_rspLength);
    // Queue merges this with any response update still pending.
    Queue({ISP_INT_RESPONSE_UPDATE, 0, {}});
}

// --- mailbox commands -----------------------------------------------------------------

uint16_t IspLoopChip::InitFirmware(uint32_t icb) {
    // The control block gives the ring lengths at offsets 0x24 and 0x26 and the ring bases at 0x28
    // and 0x30.
    const uint8_t* p = Memory(icb, 0x48);
    if (p == nullptr) return MBS_PARAMETER_ERROR;
    m_reqLength = Get16(p + 0x24);
    m_rspLength = Get16(p + 0x26);
    m_reqBase = Get32(p + 0x28);
    m_rspBase = Get32(p + 0x30);
    if (m_reqLength == 0 || m_rspLength == 0) {
        // Clearing the request base keeps the chip in config wait and not running, so commands
        // that need the rings fail.
        m_reqBase = 0;
        return MBS_PARAMETER_ERROR;
    }
    // All four ring pointers start at 0, and the chip is ready at once.
    m_reqIn = m_reqOut = m_rspIn = m_rspOut = 0;
    m_readyAt = m_board.clock().Now();
    return MBS_COMPLETE;
}

uint16_t IspLoopChip::PositionMap(uint32_t bus) {
    uint8_t* p = Memory(bus, 128);
    if (p == nullptr) return MBS_PARAMETER_ERROR;
    std::memset(p, 0, 128);
    // An override is copied byte for byte, up to 128 bytes, with nothing added.
    if (!mapOverride.empty()) {
        std::memcpy(p, mapOverride.data(), std::min<size_t>(128, mapOverride.size()));
        return MBS_COMPLETE;
    }
    uint8_t n = 0;
    // Byte 0 ends up holding the count: the chip's own AL_PA comes first, then each on-loop
    // device, 127 entries at most.
    p[++n] = ownAlpa;
    for (const LoopDevice& d : devices) {
        if (d.onLoop() && n < 127) p[++n] = d.alpa;
    }
    p[0] = n;
    return MBS_COMPLETE;
}

uint16_t IspLoopChip::PortDatabase(uint16_t loopId, uint32_t bus) {
    LoopDevice* d = ByLoopId(loopId);
    if (d == nullptr) return MBS_COMMAND_ERROR;
    uint8_t* p = Memory(bus, 128);
    if (p == nullptr) return MBS_PARAMETER_ERROR;
    std::memset(p, 0, 128);
    // The hard-address flag and the AL_PA at byte 6 are only set for devices with a hard address.
    // Names go at bytes 12 and 20, and byte 78 is 0x20 for a device marked initiator, 0x10
    // otherwise.
    Put16(p, d->hardAddress ? 0x0002 : 0);
    p[6] = d->hardAddress ? d->alpa : 0;
    PutName(p + 12, d->nodeName);
    PutName(p + 20, d->portName);
    p[78] = d->initiator ? 0x20 : 0x10;
    return MBS_COMPLETE;
}

uint16_t IspLoopChip::Execute(std::array<uint16_t, 32>& mb) {
    // Each injected failure uses up one command, whatever its opcode, and returns failStatus
    // without running it.
    if (failCommands != 0) {
        --failCommands;
        return failStatus;
    }
    const uint16_t opcode = mb[0];
    // Commands that read the rings or the loop map treat a chip with no request ring as not
    // running.
    const bool running = m_reqBase != 0;
    auto deviceCommand = [&]() -> uint16_t { return ByLoopId(mb[1]) != nullptr ? MBS_COMPLETE : MBS_COMMAND_ERROR; };
    switch (opcode) {
    case MBC_INITIALIZE_FIRMWARE: return InitFirmware(BusAddress(mb[2], mb[3]));
    case MBC_FIRMWARE_VERSION:
        // The firmware version reported is always 3.3.20.
        mb[1] = 3;
        mb[2] = 3;
        mb[3] = 20;
        return MBS_COMPLETE;
    case MBC_FIRMWARE_STATE:
        mb[1] = firmwareState();
        return MBS_COMPLETE;
    case MBC_GET_LOOP_ID: {
        if (!running || !m_loopUp) return MBS_COMMAND_ERROR;
        uint8_t id = 0xFF;
        // The last loop ID whose AL_PA matches wins; 0xFF is returned when none does.
        for (uint8_t i = 0; i < FC_AL_LOOP_IDS; ++i) {
            if (FC_AL_LOOP_ID_TO_ALPA[i] == ownAlpa) id = i;
        }
        mb[1] = id;
        mb[2] = ownAlpa;
        mb[3] = 0;
        mb[6] = topology;
        return MBS_COMPLETE;
    }
    case MBC_LOOP_POSITION_MAP: return running ? PositionMap(BusAddress(mb[2], mb[3])) : MBS_COMMAND_ERROR;
    case MBC_PORT_DATABASE: return PortDatabase(mb[1], BusAddress(mb[2], mb[3]));
    case MBC_PORT_NAME: {
        LoopDevice* d = ByLoopId(mb[1]);
        if (d == nullptr) return MBS_COMMAND_ERROR;
        // A non-zero mailbox 10 selects the port name, otherwise the node name. It is returned
        // high word first in mailboxes 2, 3, 6 and 7.
        const uint64_t name = mb[10] != 0 ? d->portName : d->nodeName;
        mb[2] = static_cast<uint16_t>(name >> 48);
        mb[3] = static_cast<uint16_t>(name >> 32);
        mb[6] = static_cast<uint16_t>(name >> 16);
        mb[7] = static_cast<uint16_t>(name);
        return MBS_COMPLETE;
    }
    case MBC_LOOP_RESET_2X00:
    case MBC_LOOP_RESET_24XX:
        // A loop reset re-initialises the loop without a new LIP of its own:
        // the firmware reports the reset and the loop coming back up.
        ++m_loopResets;
        RaiseAsync(ISP_AEN_LIP_RESET);
        if (m_loopUp) RaiseAsync(ISP_AEN_LOOP_UP);
        return MBS_COMPLETE;
    case MBC_TARGET_RESET:
        // Loop ID 0xFF completes without touching any device.
        if (mb[1] == 0xFF) return MBS_COMPLETE;
        if (LoopDevice* d = ByLoopId(mb[1]); d != nullptr && d->drive != nullptr) d->drive->Reset();
        // After the drive reset, commands still outstanding to the device end as reset.
        if (ByLoopId(mb[1]) != nullptr) AbortCommandsOf(mb[1]);
        return deviceCommand();
    case MBC_CLEAR_TASK_SET:
        if (ByLoopId(mb[1]) != nullptr) AbortCommandsOf(mb[1]);
        return deviceCommand();
    case 0x65:   // to the partner's port
    case 0x39:   // the device's queue parameters
        return deviceCommand();
    case 0x40:
    case 0x41:
        // 0x41 bypasses the port and 0x40 takes it back, with 0xFF doing nothing. An AL_PA that no
        // device has gives a command error.
        if (mb[1] == 0xFF) return MBS_COMPLETE;
        // The bypass circuit acts on a port whether or not it is on the
        // loop; a port that leaves or joins the loop makes it initialise.
        if (mb[1] < FC_AL_LOOP_IDS) {
            for (LoopDevice& d : devices) {
                if (d.alpa != FC_AL_LOOP_ID_TO_ALPA[mb[1]]) continue;
                const bool wasOn = d.onLoop();
                d.bypassed = opcode == 0x41;
                // Only a port that actually joins or leaves the loop triggers a LIP, and the
                // loop's up or down state is kept.
                if (d.onLoop() != wasOn) Lip(m_loopUp);
                return MBS_COMPLETE;
            }
        }
        return MBS_COMMAND_ERROR;
    case MBC_EXECUTE_IOCB: {
        const uint32_t bus = BusAddress(mb[2], mb[3]);
        const uint8_t* p = Memory(bus, ISP_ENTRY_BYTES);
        // The entry is read from the bus address; its status is later written back over the same
        // bytes.
        if (p == nullptr) return MBS_PARAMETER_ERROR;
        Entry e{};
        std::memcpy(e.data(), p, e.size());
        Command(e, true, bus);
        return 0;   // answered when the command ends
    }
    case MBC_LINK_STATUS:
        return deviceCommand();
    case MBC_DUMP_RAM_EXTENDED:
        return DumpRam(mb);
    default:
        return MBS_INVALID_COMMAND;
    }
}

// RISC RAM words to buffer memory: the address in mailboxes 8 and 1, the
// bus address in 2 and 3, the count in 4 and 5.
uint16_t IspLoopChip::DumpRam(const std::array<uint16_t, 32>& mb) {
    const uint32_t first = BusAddress(mb[8], mb[1]);
    const uint32_t words = BusAddress(mb[4], mb[5]);
    // Written this way, the range check cannot overflow: words must fit between first and
    // kRiscRamEnd.
    if (first < kRiscRamFirst || words > kRiscRamEnd - first) return MBS_PARAMETER_ERROR;
    uint8_t* p = Memory(BusAddress(mb[2], mb[3]), words * 2);
    if (p == nullptr) return MBS_PARAMETER_ERROR;
    for (uint32_t i = 0; i < words; ++i) Put16(p + 2 * i, riscWord(first + i));
    return MBS_COMPLETE;
}

// The RISC starts again from its ROM: the firmware and what it was about
// are gone; mailbox 0 reads 0 once the ROM is ready.
void IspLoopChip::SoftReset() {
    ++m_softResets;
    m_paused = false;
    // Pending interrupts, timed completions, partner exchanges and backlogged responses are all
    // discarded without being reported.
    m_pending.clear();
    m_completions.clear();
    m_exchanges.clear();
    m_backlog.clear();
    m_presented = false;
    m_lineLevel = false;
    m_line.Set(false);
    // With no request base the chip is back in config wait until the next initialise-firmware
    // command.
    m_reqBase = m_rspBase = 0;
    m_reqIn = m_reqOut = m_rspIn = m_rspOut = 0;
    m_mailbox.fill(0);
}

// --- rings -----------------------------------------------------------------------------

void IspLoopChip::RequestsWritten() {
    // Doorbells before the rings exist are ignored, and one pending read covers any number of
    // doorbells.
    if (m_reqBase == 0 || m_requestEvent.Armed()) return;
    m_board.clock().ArmIn(m_requestEvent, kRequestNs);
}

void IspLoopChip::TakeRequests() {
    // Entries of other types are consumed and ignored. An unreadable slot is handled as an
    // all-zero entry.
    while (m_reqOut != m_reqIn && m_reqIn < m_reqLength) {
        Entry e{};
        if (const uint8_t* p = Memory(m_reqBase + static_cast<uint32_t>(m_reqOut) * ISP_ENTRY_BYTES, ISP_ENTRY_BYTES)) {
            std::memcpy(e.data(), p, e.size());
        }
        m_reqOut = static_cast<uint16_t>((m_reqOut + 1) % m_reqLength);
        m_lastRequest = e;
        if (e[0] == ISP_ENTRY_COMMAND_2X00) {
            Command(e, false, 0);
        } else if (e[0] == kEntryMarker) {
            ++m_markers;
        } else if (e[0] == kEntryNotifyAck) {
            ++m_notifyAcks;
        } else if (e[0] == CTIO2_ENTRY_TYPE) {
            Ctio(e);
        }
    }
}

// One command entry on the loop: the drive's answer becomes a status entry,
// on the response ring or, for execute IOCB, over the entry itself.
void IspLoopChip::Command(const Entry& e, bool viaMailbox, uint32_t bus) {
    ++m_commands;
    // The command entry holds the loop ID at byte 8, control at 12, timeout at 16, a 16-byte CDB
    // at 20, the total length at 36 and one segment at 40 and 44.
    const uint16_t loopId = Get16(&e[8]);
    const uint16_t control = Get16(&e[12]);
    const uint16_t timeout = Get16(&e[16]);
    const uint32_t total = Get32(&e[36]);
    LoopDevice* d = ByLoopId(loopId);

    Entry status{};
    status[0] = ISP_ENTRY_STATUS;
    status[1] = 1;
    // The status echoes byte 2 and the handle in bytes 4-7 so the driver can match it to the
    // command.
    status[2] = e[2];
    std::memcpy(&status[4], &e[4], 4);
    // A timeout of 0 counts as one second; 30 gives 30,000,000,000 ns.
    const uint64_t limit = static_cast<uint64_t>(timeout == 0 ? 1 : timeout) * kSecondNs;
    if (d != nullptr && d->port != nullptr && !d->timesOut) {
        // Until the partner's chip answers, the command ends as timed out
        // when its time is up.
        Put16(&status[10], kCompletionTimeout);
        // A command to a partner chip waits here with a timeout status, marked toPartner. The
        // partner's status-sending CTIO rewrites the status and brings the due time forward.
        m_completions.push_back({m_board.clock().Now() + limit, status, viaMailbox, bus, loopId, true, e, 0});
        ArmCompletions();
        d->port->Accept(*this, e, loopId);
        return;
    }
    uint64_t delay = kCommandNs;
    // An absent or unresponsive device ends only when the command's time is up.
    if (d == nullptr || d->drive == nullptr || d->timesOut) {
        Put16(&status[10], kCompletionTimeout);
        delay = limit;
    } else {
        // One data segment in the entry itself; the drive moves what it moves.
        const uint32_t address = Get32(&e[40]);
        // The transfer is limited to the smaller of the total and the segment length.
        const uint32_t length = std::min(total, Get32(&e[44]));
        uint8_t* data = length != 0 ? Memory(address, length) : nullptr;
        std::span<const uint8_t> out;
        std::span<uint8_t> in;
        if (data != nullptr && (control & kControlDataOut)) out = {data, length};
        if (data != nullptr && (control & kControlDataIn)) in = {data, length};
        const DriveResult r = d->drive->Execute(std::span<const uint8_t>(&e[20], 16), out, in);
        delay += r.serviceNs;
        uint16_t word = r.status;
        uint32_t moved = r.transferred;
        // An injected underrun is used once: 512 bytes moved with underrunBytes 100 reports 412.
        if (d->underrunBytes != 0 && (control & kControlDataIn) && r.status == 0) {
            moved = moved > d->underrunBytes ? moved - d->underrunBytes : 0;
            d->underrunBytes = 0;
        }
        if (!r.sense.empty()) {
            word |= kStatusSenseValid;
            // Up to 32 sense bytes go from byte 32 of the status.
            std::memcpy(&status[32], r.sense.data(), std::min<size_t>(r.sense.size(), 32));
        }
        // An underrun is only reported for a good status on a read. With a total of 4096 and 412
        // bytes moved, the residual is 3684.
        if ((control & kControlDataIn) && moved < total && r.status == 0) {
            word |= kStatusUnderrun;
            Put16(&status[10], kCompletionUnderrun);
            Put32(&status[12], total - moved);
        }
        Put16(&status[8], word);
    }
    m_completions.push_back({m_board.clock().Now() + delay, status, viaMailbox, bus, loopId});
    ArmCompletions();
}

// A task management function ends the device's open exchanges: each
// command still outstanding comes back at once, no SCSI status, completion
// status 4 (reset), whatever the drive would have answered.
void IspLoopChip::AbortCommandsOf(uint16_t loopId) {
    const uint64_t now = m_board.clock().Now();
    for (Completion& c : m_completions) {
        if (c.loopId != loopId) continue;
        Entry aborted{};
        // Only the type, count, byte 2 and handle are kept, so no SCSI status or sense is
        // reported. Partner commands to the device are reset too.
        std::memcpy(aborted.data(), c.status.data(), 8);
        Put16(&aborted[10], kCompletionReset);
        c.status = aborted;
        c.due = now;
    }
    ArmCompletions();
}

void IspLoopChip::ArmCompletions() {
    // One event serves the whole list: it is armed for the earliest due time, or disarmed when the
    // list is empty.
    if (m_completions.empty()) {
        m_board.clock().Disarm(m_completionEvent);
        return;
    }
    uint64_t due = UINT64_MAX;
    for (const Completion& c : m_completions) due = std::min(due, c.due);
    m_board.clock().Arm(m_completionEvent, due);
}

// Commands end in the order they are due, those due together in the order
// they were taken.
void IspLoopChip::CompletionsDue() {
    const uint64_t now = m_board.clock().Now();
    std::vector<Completion> due;
    // The due entries are taken out before any is reported.
    for (auto it = m_completions.begin(); it != m_completions.end();) {
        if (it->due <= now) {
            due.push_back(*it);
            it = m_completions.erase(it);
        } else {
            ++it;
        }
    }
    for (const Completion& c : due) {
        if (!c.viaMailbox) {
            PutResponse(c.status);
            continue;
        }
        // An execute-IOCB command's status overwrites the entry in host memory, and mailbox 0
        // reports only MBS_COMPLETE.
        if (uint8_t* p = Memory(c.bus, ISP_ENTRY_BYTES)) std::memcpy(p, c.status.data(), c.status.size());
        Queue({ISP_INT_MAILBOX_1, MBS_COMPLETE, {}});
    }
    ArmCompletions();
}

// --- the partner's commands ------------------------------------------------------------

void IspLoopChip::Join(IspLoopChip& a, uint64_t aNodeName, uint64_t aPortName, IspLoopChip& b, uint64_t bNodeName,
                       uint64_t bPortName) {
    const auto port = [](IspLoopChip& chip, uint64_t node, uint64_t name) {
        LoopDevice d;
        d.alpa = chip.ownAlpa;
        d.nodeName = node;
        d.portName = name;
        d.initiator = true;
        d.port = &chip;
        return d;
    };
    // Each chip gets a device for the other at the other's ownAlpa, so both AL_PAs must be set
    // before Join.
    a.devices.push_back(port(b, bNodeName, bPortName));
    b.devices.push_back(port(a, aNodeName, aPortName));
}

uint16_t IspLoopChip::ownLoopId() const {
    for (uint16_t id = 0; id < FC_AL_LOOP_IDS; ++id) {
        if (FC_AL_LOOP_ID_TO_ALPA[id] == ownAlpa) return id;
    }
    // 0xFFFF is returned when the chip's AL_PA has no loop ID.
    return 0xFFFF;
}

// The partner's command arrives as an ATIO type 2 naming the sender's loop
// ID and the exchange (RX_ID) the answers go on.
void IspLoopChip::Accept(IspLoopChip& initiator, const Entry& command, uint16_t targetLoopId) {
    ++m_partnerCommands;
    uint16_t rxId = 0;
    while (rxId < m_exchanges.size() && m_exchanges[rxId].used) ++rxId;
    if (rxId == m_exchanges.size()) m_exchanges.emplace_back();
    // The exchange keeps the initiator chip, the command's handle and the target loop ID, which
    // PartnerCommand later matches on.
    m_exchanges[rxId] = {true, &initiator, Get32(&command[4]), targetLoopId};
    const uint16_t control = Get16(&command[12]);
    ATIO2_ENTRY a{};
    a.bEntryType = ATIO2_ENTRY_TYPE;
    a.bEntryCount = 1;
    a.wInitiator = initiator.ownLoopId();
    a.wRxId = rxId;
    a.wStatus = ATIO2_STATUS_COMMAND_RECEIVED;
    a.bDataDirection = static_cast<uint8_t>(((control & kControlDataIn) ? FCP_READ_DATA : 0) |
                                            ((control & kControlDataOut) ? FCP_WRITE_DATA : 0));
    std::memcpy(a.abCdb, &command[20], sizeof a.abCdb);
    a.dDataLength = Get32(&command[36]);
    a.wLun = Get16(&command[10]);
    Entry e{};
    std::memcpy(e.data(), &a, sizeof a);
    // The ATIO goes on this chip's response ring, behind any responses already waiting there.
    PutResponse(e);
}

IspLoopChip::Completion* IspLoopChip::PartnerCommand(uint32_t handle, uint16_t loopId) {
    for (Completion& c : m_completions) {
        // Only partner commands match, on both loop ID and handle, so a plain drive command with
        // the same handle is never picked.
        if (c.toPartner && c.loopId == loopId && Get32(&c.command[4]) == handle) return &c;
    }
    return nullptr;
}

// One CTIO type 2 on the partner's exchange: data between this board's
// buffer and the initiator's (at the CTIO's relative offset), and with the
// send-status flag the initiator's status entry, its sense from the CTIO's
// bytes.  The CTIO itself comes back on this chip's response ring.
void IspLoopChip::Ctio(const Entry& e) {
    ++m_ctios;
    m_lastCtio = e;
    const uint16_t rxId = Get16(&e[ctio2::kRxId]), flags = Get16(&e[ctio2::kFlags]);
    Exchange* x = rxId < m_exchanges.size() && m_exchanges[rxId].used ? &m_exchanges[rxId] : nullptr;
    uint16_t result = CTIO_COMPLETE;
    Completion* c = x != nullptr ? x->initiator->PartnerCommand(x->handle, x->loopId) : nullptr;
    // The entry must name the initiator's loop ID. Without a matching exchange it completes as
    // invalid and nothing is moved.
    if (x == nullptr || Get16(&e[ctio2::kLoopId]) != x->initiator->ownLoopId()) {
        result = kCtioInvalidExchange;
    } else if (c == nullptr) {
        // The initiator gave the command up (its time ran out, a reset).
        x->used = false;
        result = kCtioAborted;
    }
    const bool dataIn = (flags & CTIO2_FLAG_DATA_IN) != 0, dataOut = (flags & CTIO2_FLAG_DATA_OUT) != 0;
    if (result == CTIO_COMPLETE && Get16(&e[ctio2::kSegments]) != 0 && (dataIn || dataOut)) {
        const uint16_t control = Get16(&c->command[12]);
        // The transfer window is the smaller of the command's total and its segment length. Each
        // CTIO moves what is left after its offset: a total of 4096, offset 3072 and segment 2048
        // move 1024.
        const uint32_t total = std::min(Get32(&c->command[36]), Get32(&c->command[44]));
        const uint32_t offset = Get32(&e[ctio2::kOffset]);
        const uint32_t length = std::min(Get32(&e[ctio2::kSegmentLength]), offset < total ? total - offset : 0);
        uint8_t* here = Memory(Get32(&e[ctio2::kSegmentAddress]), length);
        uint8_t* there = x->initiator->Memory(Get32(&c->command[40]) + offset, length);
        // The CTIO's direction must match the command's, or the CTIO fails with a DMA error.
        const bool wayMatches = dataIn ? (control & kControlDataIn) != 0 : (control & kControlDataOut) != 0;
        if (length != 0 && (here == nullptr || there == nullptr || !wayMatches)) {
            result = kCtioDmaError;
        } else if (length != 0) {
            if (dataIn) {
                // Data in copies from this board into the initiator's buffer; data out copies the
                // other way.
                std::memcpy(there, here, length);
            } else {
                std::memcpy(here, there, length);
            }
            c->moved += length;
        }
    }
    if (result == CTIO_COMPLETE && (flags & CTIO2_FLAG_SEND_STATUS)) {
        Entry& status = c->status;
        Put16(&status[10], 0);
        // Only the low byte of the SCSI status is taken from the entry.
        uint16_t word = static_cast<uint16_t>(Get16(&e[ctio2::kScsiStatus]) & 0xFF);
        const uint32_t total = Get32(&c->command[36]);
        m_lastSense.clear();
        if (flags & CTIO2_FLAG_STATUS_MODE_1) {
            // Response and sense share 26 bytes starting at kResponseBytes, sense after the
            // response. A response of 4 leaves at most 22 bytes of sense.
            const uint16_t response = std::min<uint16_t>(Get16(&e[ctio2::kResponseLength]), 26);
            const uint16_t sense = std::min<uint16_t>(Get16(&e[ctio2::kSenseLength]), static_cast<uint16_t>(26 - response));
            if (sense != 0) {
                word |= kStatusSenseValid;
                m_lastSense.assign(&e[ctio2::kResponseBytes + response], &e[ctio2::kResponseBytes + response + sense]);
                std::memcpy(&status[kStatusSense], m_lastSense.data(), m_lastSense.size());
            }
        }
        // An underrun is flagged only for a good status, with the total less the bytes moved over
        // all CTIOs of the exchange as the residual.
        if (c->moved < total && (word & 0xFF) == 0) {
            word |= kStatusUnderrun;
            Put16(&status[10], kCompletionUnderrun);
            Put32(&status[12], total - c->moved);
        }
        Put16(&status[8], word);
        // The initiator's command now ends after the usual command time instead of its timeout,
        // and its completion event is re-armed to match.
        c->due = m_board.clock().Now() + kCommandNs;
        x->initiator->ArmCompletions();
        x->used = false;
    }
    Entry done = e;
    // The CTIO returns to this chip's driver with its result at the completion status offset,
    // whether or not it succeeded.
    Put16(&done[ctio2::kStatus], result);
    PutResponse(done);
}

}  // namespace sim
