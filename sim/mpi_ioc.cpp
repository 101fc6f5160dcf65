/*
 * Models an MPI I/O controller as a PCI function whose registers sit on the board's bus at
 * m_mappedAt, driven by reads and writes from the firmware under simulation. A doorbell handshake
 * collects request dwords, looks up a handler by function code in kHandshakes and returns the
 * reply sixteen bits at a time through the same register. Queued replies instead wait until the
 * host posts a free frame, then are copied to board memory and announced as address words on the
 * reply queue. The m_state machine (Reset, Ready, Operational, Fault), the diagnostic unlock and
 * load window, and the timers kept in m_timers are shared by all paths; every reset cancels those
 * timers, so delayed work only survives if scheduled after the reset.
 */
#include "sim/mpi_ioc.h"

#include <algorithm>
#include <cstring>

#include "hw/mpi.h"
#include "hw/mpi_sas_phy.h"
#include "sim/board.h"
#include "sim/mpi_replies.h"

namespace sim {

// Without a board the action runs at once on the caller's thread, since there is no queue to post
// it to.
void MpiIoc::Post(std::function<void()> action) {
    if (!board) return action();
    board->Post(std::move(action));
}

MpiIoc::MpiIoc(uint16_t vendor, uint16_t device, uint8_t revision, uint32_t classCode)
    : PciFunction(vendor, device, revision, classCode, 0), m_productId(device) {}

// Timers live on the board's clock, so they can only be cancelled while a board is attached.
MpiIoc::~MpiIoc() {
    if (board != nullptr) CancelTimers();
}

// Each timer's id is kept so that a later reset can cancel everything still under way.
void MpiIoc::After(uint64_t delayNs, Clock::Action action) {
    m_timers.push_back(B().clock().ScheduleIn(delayNs, action));
}

void MpiIoc::CancelTimers() {
    for (Clock::EventId id : m_timers) B().clock().Cancel(id);
    m_timers.clear();
}

// --- system registers -----------------------------------------------------------

uint32_t MpiIoc::Read(uint32_t address, unsigned) {
    // Offsets are taken from where MapRegisters last placed the registers; an unknown offset reads
    // as all ones.
    switch (address - m_mappedAt) {
    case fw::MPI_REG_DOORBELL: {
        // The state sits in the high bits, and the low bits show either the front reply word still
        // to be read or the fault code. Reading does not consume the reply word; the host's write
        // to the interrupt status register does.
        uint32_t v = static_cast<uint32_t>(m_state) << fw::MPI_DOORBELL_STATE_SHIFT;
        if (m_receiving) v |= fw::MPI_DOORBELL_IN_USE;
        if (!m_replyWords.empty()) {
            v |= m_replyWords.front();
        } else if (m_state == State::Fault) {
            v |= m_faultCode;
        }
        return v;
    }
    case fw::MPI_REG_HOST_DIAGNOSTIC:
        return m_hostDiagnostic;
    case fw::MPI_REG_TEST_BASE:
        return m_testBase;
    // The window reads only while both the unlock bit and the read/write enable are set. Each read
    // advances the address by 4, so consecutive reads walk through IOC memory.
    case fw::MPI_REG_DIAG_RW_DATA: {
        if ((m_hostDiagnostic & (fw::MPI_DIAG_DRWE | fw::MPI_DIAG_RW_ENABLE)) !=
            (fw::MPI_DIAG_DRWE | fw::MPI_DIAG_RW_ENABLE)) {
            return 0xFFFFFFFF;
        }
        uint32_t v = IocMemory(m_diagAddress);
        m_diagAddress += 4;
        return v;
    }
    case fw::MPI_REG_DIAG_RW_ADDRESS:
        return m_diagAddress;
    case fw::MPI_REG_HOST_INT_STATUS:
        // The reply bit follows the posted queue and is not stored, so it clears by itself once
        // the host has read every posted word.
        return m_hostIntStatus | (m_replyPost.empty() ? 0 : fw::MPI_HIS_REPLY);
    case fw::MPI_REG_HOST_INT_MASK:
        return m_hostIntMask;
    case fw::MPI_REG_REPLY_QUEUE: {
        // Each read takes one posted word, and the interrupt is then recomputed because the queue
        // may now be empty.
        if (m_replyPost.empty()) return fw::MPI_REPLY_FIFO_EMPTY;
        uint32_t v = m_replyPost.front();
        m_replyPost.pop_front();
        UpdateInterrupt();
        return v;
    }
    default:
        return 0xFFFFFFFF;
    }
}

void MpiIoc::Write(uint32_t address, uint32_t value, unsigned) {
    switch (address - m_mappedAt) {
    case fw::MPI_REG_DOORBELL:
        WriteDoorbell(value);
        break;
    case fw::MPI_REG_WRITE_SEQUENCE:
        WriteSequence(static_cast<uint8_t>(value));
        break;
    case fw::MPI_REG_HOST_DIAGNOSTIC:
        // The host diagnostic register takes writes only after the key sequence has unlocked it.
        if (m_hostDiagnostic & fw::MPI_DIAG_DRWE) WriteHostDiagnostic(value);
        break;
    case fw::MPI_REG_TEST_BASE:
        m_testBase = value;
        break;
    case fw::MPI_REG_DIAG_RW_DATA:
        DiagWrite(value);
        break;
    case fw::MPI_REG_DIAG_RW_ADDRESS:
        m_diagAddress = value;
        // With the read/write window enabled, every address the host sets is recorded as a
        // possible image start, and BootLoadedImage and FW UPLOAD look for the image there.
        if (m_hostDiagnostic & fw::MPI_DIAG_RW_ENABLE) m_loadStarts.push_back(value);
        break;
    // Any write acknowledges the doorbell interrupt; the value written is ignored.
    case fw::MPI_REG_HOST_INT_STATUS:
        WriteHostIntStatus();
        break;
    case fw::MPI_REG_HOST_INT_MASK:
        m_hostIntMask = value;
        UpdateInterrupt();
        break;
    // Both request queues go through the same path, so high-priority requests get no precedence.
    case fw::MPI_REG_REQUEST_QUEUE:
    case fw::MPI_REG_HIGH_PRIORITY_QUEUE:
        PostRequest(value);
        break;
    case fw::MPI_REG_REPLY_QUEUE:
        // A write here hands the IOC a free reply frame, which may let queued replies go out right
        // away.
        m_replyFree.push_back(value);
        DeliverReplies();
        break;
    default:
        break;
    }
}

void MpiIoc::WriteSequence(uint8_t key) {
    // The flush key locks the register again and starts the key sequence over.
    if (key == fw::MPI_WRSEQ_FLUSH) {
        m_hostDiagnostic &= ~fw::MPI_DIAG_DRWE;
        m_keyPosition = 0;
        return;
    }
    // Keys must arrive in order. A wrong key sends the position back to 0 without counting that
    // key as a new first key. A complete sequence counts as an attempt even when faults.diagLocked
    // keeps the register locked.
    if (m_keyPosition < 5 && key == fw::MPI_WRSEQ_KEYS[m_keyPosition]) {
        if (++m_keyPosition == 5) {
            ++m_unlockAttempts;
            m_keyPosition = 0;
            if (!faults.diagLocked) m_hostDiagnostic |= fw::MPI_DIAG_DRWE;
        }
    } else {
        m_keyPosition = 0;
    }
}

void MpiIoc::WriteHostDiagnostic(uint32_t value) {
    // While a reset is running, further writes are ignored, so a second reset bit cannot restart
    // it.
    if (m_hostDiagnostic & fw::MPI_DIAG_RESET_ADAPTER) return;  // busy resetting
    if (value & fw::MPI_DIAG_RESET_ADAPTER) {
        // The IOC stops at once; the diagnostic lock closes again when the
        // reset is over, and the IOC boots from flash unless told not to.
        m_hostDiagnostic = (value & (fw::MPI_DIAG_DISABLE_ARM | fw::MPI_DIAG_PREVENT_IOC_BOOT)) |
                           fw::MPI_DIAG_RESET_ADAPTER;
        ResetIoc(true);
        // This is scheduled after ResetIoc, which cancels every timer, so the reset's own
        // completion survives. When it fires the register locks again, and the IOC boots from
        // flash unless PREVENT_IOC_BOOT was written with the reset.
        After(kResetNs, [this] {
            m_hostDiagnostic &= ~(fw::MPI_DIAG_RESET_ADAPTER | fw::MPI_DIAG_DRWE);
            m_keyPosition = 0;
            if (!(m_hostDiagnostic & fw::MPI_DIAG_PREVENT_IOC_BOOT)) Boot();
        });
        return;
    }
    bool wasHeld = (m_hostDiagnostic & fw::MPI_DIAG_PREVENT_IOC_BOOT) != 0;
    // The unlock bit is kept set because this path is only reached while the register is unlocked.
    // Writable bits outside the mask are dropped.
    m_hostDiagnostic = (value & (fw::MPI_DIAG_DISABLE_ARM | fw::MPI_DIAG_RW_ENABLE |
                                 fw::MPI_DIAG_PREVENT_IOC_BOOT)) |
                       fw::MPI_DIAG_DRWE;
    // Clearing PREVENT_IOC_BOOT on an IOC held in Reset releases it, and it then boots whatever
    // the diagnostic window loaded instead of the flash image.
    if (wasHeld && m_state == State::Reset && !(value & fw::MPI_DIAG_PREVENT_IOC_BOOT)) {
        After(kBootNs, [this] {
            // The state is checked again when the timer fires in case something else moved the IOC
            // out of Reset during the delay. With faults.neverReady set, a failed load leaves the
            // IOC in Reset with no fault shown.
            if (m_state != State::Reset) return;
            if (BootLoadedImage()) {
                ++m_diagnosticLoads;
                m_state = State::Ready;
                PrepareDebugArea();
            } else if (!faults.neverReady) {
                EnterFault(0x0D0F);  // no bootable image in IOC memory
            }
        });
    }
}

void MpiIoc::DiagWrite(uint32_t value) {
    if ((m_hostDiagnostic & (fw::MPI_DIAG_DRWE | fw::MPI_DIAG_RW_ENABLE)) !=
        (fw::MPI_DIAG_DRWE | fw::MPI_DIAG_RW_ENABLE)) {
        return;
    }
    // IOC memory is a sparse map of 32-bit words keyed by byte address. Each write stores a word
    // and advances the address by 4.
    m_memory[m_diagAddress] = value;
    m_diagAddress += 4;
}

uint32_t MpiIoc::IocMemory(uint32_t address) const {
    auto it = m_memory.find(address);
    // Addresses never written read as zero, so an image partly loaded reads zeros in its gaps.
    return it == m_memory.end() ? 0 : it->second;
}

// The image is bootable when its header carries the signature, its dwords
// sum to zero and the reset vector was planted where the header says.
bool MpiIoc::BootLoadedImage() {
    if (faults.neverReady) return false;
    // Load starts are tried in the order the host set them. Starts without the signature, or
    // claiming a size smaller than the header, are skipped. The first start with a valid signature
    // decides the result, and a bad checksum or a missing reset vector fails the boot without
    // trying later starts.
    for (uint32_t start : m_loadStarts) {
        fw::MPI_FW_IMAGE_HEADER h{};
        auto* words = reinterpret_cast<uint32_t*>(&h);
        for (uint32_t i = 0; i < sizeof h / 4; ++i) words[i] = IocMemory(start + 4 * i);
        if (h.adSignature[0] != fw::MPI_FW_SIGNATURE_0 || h.adSignature[1] != fw::MPI_FW_SIGNATURE_1 ||
            h.adSignature[2] != fw::MPI_FW_SIGNATURE_2 || h.dImageSize < sizeof h) {
            continue;
        }
        uint32_t sum = 0;
        // The sum wraps modulo 2^32. For example, words 0x10 and 0xFFFFFFF0 add to 0, which passes
        // the check.
        for (uint32_t off = 0; off < h.dImageSize; off += 4) sum += IocMemory(start + off);
        if (sum != 0 || IocMemory(h.dIopResetRegAddr) != h.dIopResetVectorValue) return false;
        m_fwVersion = h.dFWVersion;
        return true;
    }
    return false;
}

void MpiIoc::Boot() {
    // The version comes from the downloaded flash image only when it holds at least a full header;
    // otherwise the last known version is kept.
    After(kBootNs, [this] {
        if (m_state != State::Reset) return;
        if (!m_flashImage.empty() && m_flashImage.size() >= sizeof(fw::MPI_FW_IMAGE_HEADER)) {
            m_fwVersion = Load<uint32_t>(m_flashImage.data() + offsetof(fw::MPI_FW_IMAGE_HEADER, dFWVersion));
        }
        m_state = State::Ready;
        PrepareDebugArea();
    });
}

// A board reset also clears the diagnostic register and the unlock sequence, which a soft reset
// leaves alone, and then boots from flash after kBootNs.
void MpiIoc::BoardReset() {
    m_hostDiagnostic = 0;
    m_keyPosition = 0;
    ResetIoc(true);
    Boot();
}

void MpiIoc::ResetIoc(bool hard) {
    ++m_iocResets;
    // What the IOC had under way ends with it.
    CancelTimers();
    m_receiving = false;
    m_request.clear();
    m_replyWords.clear();
    m_replyFree.clear();
    m_replyPost.clear();
    m_pendingReplies.clear();
    // The ports go down before what the chip held ends: whoever was linked
    // through them finds them gone.
    m_portEnabled.fill(false);
    ResetChip();
    m_eventsOn = false;
    m_hostIntStatus = 0;
    // A hard reset always leaves the IOC in Reset until something boots it. A soft reset returns
    // an IOC to Ready, including one that had faulted, but leaves an IOC already in Reset where it
    // is.
    if (hard) {
        // The IOC's memory holds what was loaded through a reset (only power
        // takes it): a held IOC still shows its image, and boots it again.
        m_state = State::Reset;
    } else if (m_state != State::Reset) {
        m_state = State::Ready;
    }
    UpdateInterrupt();
}

// A fault drops any handshake in progress and any unread reply, then raises the doorbell interrupt
// so the host reads the fault code from the doorbell.
void MpiIoc::EnterFault(uint16_t code) {
    m_state = State::Fault;
    m_faultCode = code;
    m_receiving = false;
    m_replyWords.clear();
    m_hostIntStatus |= fw::MPI_HIS_DOORBELL;
    UpdateInterrupt();
}

// The IOC's interrupt stays raised for as long as it has an unmasked cause
// pending.
void MpiIoc::UpdateInterrupt() {
    uint32_t pending = m_hostIntStatus | (m_replyPost.empty() ? 0 : fw::MPI_HIS_REPLY);
    // Only the doorbell and reply causes can raise the line, and only when the host has not masked
    // them.
    Signal((pending & ~m_hostIntMask & (fw::MPI_HIS_DOORBELL | fw::MPI_HIS_REPLY)) != 0);
}

void MpiIoc::WriteDoorbell(uint32_t value) {
    // During a handshake every doorbell write is one request dword, and the message is handled as
    // soon as the announced count has arrived.
    if (m_receiving) {
        m_request.push_back(value);
        if (m_request.size() == m_expectDwords) {
            m_receiving = false;
            HandshakeMessage();
        }
        return;
    }
    uint8_t function = static_cast<uint8_t>(value >> fw::MPI_DOORBELL_FUNCTION_SHIFT);
    // An IOC in Reset ignores doorbell functions; a write that carries handshake data is still
    // taken while receiving.
    if (m_state == State::Reset) return;
    switch (function) {
    case fw::MPI_FUNCTION_HANDSHAKE:
        if (m_state == State::Fault) return;
        m_replyWords.clear();  // an unread reply is abandoned
        m_request.clear();
        // The announced count comes from the dword field. A count of 0 starts no reception, so no
        // handler runs and only the doorbell interrupt is raised.
        m_expectDwords = (value >> fw::MPI_DOORBELL_DWORDS_SHIFT) & 0xFF;
        m_receiving = m_expectDwords != 0;
        m_hostIntStatus |= fw::MPI_HIS_DOORBELL;
        break;
    case fw::MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET:
    case fw::MPI_FUNCTION_IO_UNIT_RESET:
        ResetIoc(false);
        // The IOC becomes Ready even after a fault, since ResetIoc(false) leaves it in Ready.
        m_state = State::Ready;
        m_hostIntStatus |= fw::MPI_HIS_DOORBELL;
        break;
    default:
        break;
    }
    UpdateInterrupt();
}

void MpiIoc::WriteHostIntStatus() {
    // A write acknowledges the doorbell. If a reply word was on show, it is consumed and the
    // interrupt is raised again for the next word. A 10-word reply therefore needs ten
    // read-and-acknowledge rounds.
    bool presented = !m_replyWords.empty() && (m_hostIntStatus & fw::MPI_HIS_DOORBELL);
    m_hostIntStatus &= ~fw::MPI_HIS_DOORBELL;
    if (presented) {
        m_replyWords.pop_front();
        if (!m_replyWords.empty()) m_hostIntStatus |= fw::MPI_HIS_DOORBELL;
    }
    UpdateInterrupt();
}

void MpiIoc::StartReply(const void* reply, uint32_t bytes) {
    std::vector<uint8_t> b(static_cast<const uint8_t*>(reply), static_cast<const uint8_t*>(reply) + bytes);
    // Byte 2, the message length in dwords, normally comes from the size (a 20-byte reply gives
    // 5), but faults.replyMsgLength can replace it. Replies are split into little-endian 16-bit
    // words, and an odd last byte is dropped.
    b[2] = faults.replyMsgLength >= 0 ? static_cast<uint8_t>(faults.replyMsgLength)
                                      : static_cast<uint8_t>(bytes / 4);
    m_replyWords.clear();
    for (uint32_t i = 0; i + 1 < bytes; i += 2) m_replyWords.push_back(Load<uint16_t>(&b[i]));
    m_hostIntStatus |= fw::MPI_HIS_DOORBELL;
    UpdateInterrupt();
}

void MpiIoc::MapRegisters(uint32_t base, uint32_t size) {
    // Without a board there is no bus, so nothing is mapped and the recorded base is left as it
    // was. A base of 0 means the registers are left unmapped.
    if (!board) return;
    if (m_mappedAt != 0) B().bus().Unmap(this);
    m_mappedAt = base;
    if (base != 0) B().bus().Map(base, size, this);
}

void MpiIoc::FactsReply(uint8_t* out) {
    fw::MPI_IOC_FACTS_REPLY r{};
    r.sHeader.bFunction = fw::MPI_FUNCTION_IOC_FACTS;
    r.wRequestFrameSize = facts.requestFrameSize;
    r.wGlobalCredits = facts.globalCredits;
    r.wReplyQueueDepth = facts.replyQueueDepth;
    r.bNumberOfPorts = facts.numberOfPorts;
    r.bFlags = facts.flags;
    // The block size is taken as the low byte of the request frame size.
    r.bBlockSize = facts.requestFrameSize & 0xFF;
    r.bMaxChainDepth = 8;
    r.bMaxDevices = 255;
    r.bMaxBuses = 1;
    r.wProductId = m_productId;
    r.wCurReplyFrameSize = kReplyFrameBytes / 4;
    r.dFWVersion = m_fwVersion;
    // The image size reported is read from the header at the first load start, and is 0 if nothing
    // was loaded through the window.
    if (facts.flags & fw::MPI_IOCFACTS_FLAGS_FW_DOWNLOAD_BOOT) {
        uint32_t size = 0;
        if (!m_loadStarts.empty()) {
            size = IocMemory(m_loadStarts.front() + offsetof(fw::MPI_FW_IMAGE_HEADER, dImageSize));
        }
        r.dFWImageSize = size;
    }
    if (facts.hostPageBufferBytes != 0) {
        r.dHostPageBufferFlagsLength = fw::MPI_SGE_HOST_PAGE_BUFFER | facts.hostPageBufferBytes;
    }
    std::memcpy(out, &r, sizeof r);
}

// Handlers by function code; a function with none is answered INVALID FUNCTION.
const std::array<MpiIoc::Handshake, 256> MpiIoc::kHandshakes = [] {
    // Every one of the 256 function codes has an entry, so any byte taken from a request can be
    // looked up without a range check.
    std::array<Handshake, 256> t{};
    t.fill(&MpiIoc::HandshakeUnknown);
    t[fw::MPI_FUNCTION_IOC_FACTS] = &MpiIoc::HandshakeFacts;
    t[fw::MPI_FUNCTION_IOC_INIT] = &MpiIoc::HandshakeInit;
    t[fw::MPI_FUNCTION_PORT_FACTS] = &MpiIoc::HandshakePortFacts;
    t[fw::MPI_FUNCTION_PORT_ENABLE] = &MpiIoc::HandshakePortEnable;
    t[fw::MPI_FUNCTION_EVENT_NOTIFICATION] = &MpiIoc::HandshakeEvents;
    t[fw::MPI_FUNCTION_CONFIG] = &MpiIoc::HandshakeConfig;
    t[fw::MPI_FUNCTION_FW_DOWNLOAD] = &MpiIoc::HandshakeFirmware;
    t[fw::MPI_FUNCTION_FW_UPLOAD] = &MpiIoc::HandshakeFirmware;
    t[fw::MPI_FUNCTION_SCSI_TASK_MGMT] = &MpiIoc::HandshakeTaskManagement;
    return t;
}();

void MpiIoc::HandshakeMessage() {
    // The message as a frame: what the driver did not send reads as zero.
    std::array<uint8_t, 256 * 4> request{};
    // At most 255 dwords can be announced, and 1020 bytes fit in the 1024-byte frame. Bytes the
    // driver did not send stay zero. The function code is byte 3 and the context is the dword at
    // byte 8.
    std::memcpy(request.data(), m_request.data(), std::min<size_t>(m_request.size() * 4, request.size()));
    (this->*kHandshakes[request[3]])(request.data(), Load<uint32_t>(&request[8]));
}

void MpiIoc::HandshakeFacts(const uint8_t*, uint32_t context) {
    uint8_t r[sizeof(fw::MPI_IOC_FACTS_REPLY)];
    FactsReply(r);
    reinterpret_cast<fw::MPI_REPLY_HEADER*>(r)->dMsgContext = context;
    StartReply(r, sizeof r);
}

void MpiIoc::HandshakeInit(const uint8_t* request, uint32_t context) {
    auto init = Load<fw::MPI_IOC_INIT_REQUEST>(request);
    uint16_t status = fw::MPI_IOCSTATUS_SUCCESS;
    // Init is accepted only from Ready and only when the host asks for exactly the reply frame
    // size this IOC uses. A host page buffer, when facts ask for one, must be long enough and
    // fully translatable.
    if (m_state != State::Ready || init.wReplyFrameSize != kReplyFrameBytes) {
        status = fw::MPI_IOCSTATUS_INVALID_STATE;
    } else if (facts.hostPageBufferBytes != 0 &&
               ((init.dHostPageBufferFlagsLength & fw::MPI_SGE_LENGTH_MASK) < facts.hostPageBufferBytes ||
                !B().memory().Translate(init.dHostPageBufferAddress, facts.hostPageBufferBytes))) {
        status = fw::MPI_IOCSTATUS_INVALID_FIELD;
    } else {
        m_hostPageBuffer = facts.hostPageBufferBytes ? static_cast<uint32_t>(init.dHostPageBufferAddress) : 0;
        m_state = State::Operational;
    }
    auto r = HeaderReply(fw::MPI_FUNCTION_IOC_INIT, context, status);
    StartReply(&r, sizeof r);
}

void MpiIoc::HandshakePortFacts(const uint8_t* request, uint32_t context) {
    fw::MPI_PORT_FACTS_REPLY r{};
    r.sHeader = HeaderReply(fw::MPI_FUNCTION_PORT_FACTS, context, 0);
    r.bPortNumber = request[6];
    r.bPortType = 0x30;  // SAS
    r.wMaxDevices = 256;
    r.wProtocolFlags = 0x0B;  // initiator and target
    r.wMaxPostedCmdBuffers = facts.maxPostedCmdBuffers;
    // An out-of-range port is still answered with a full reply, but with INVALID_FIELD as its
    // status.
    if (request[6] >= facts.numberOfPorts) r.sHeader.wIOCStatus = fw::MPI_IOCSTATUS_INVALID_FIELD;
    StartReply(&r, sizeof r);
}

void MpiIoc::HandshakePortEnable(const uint8_t* request, uint32_t context) {
    // With faults.portEnableSilent set, no reply is ever sent, and the host waits for one that
    // never comes.
    if (faults.portEnableSilent) return;
    uint8_t port = request[6];
    // The state and port are checked when the timer fires, after the link-up delay, rather than
    // when the request arrived.
    After(kLinkUpNs, [this, port, context] {
        uint16_t status = fw::MPI_IOCSTATUS_SUCCESS;
        if (m_state != State::Operational || port >= facts.numberOfPorts) {
            status = fw::MPI_IOCSTATUS_INVALID_STATE;
        } else {
            m_portEnabled[port] = true;
        }
        auto r = HeaderReply(fw::MPI_FUNCTION_PORT_ENABLE, context, status);
        StartReply(&r, sizeof r);
    });
}

void MpiIoc::HandshakeEvents(const uint8_t* request, uint32_t context) {
    // Byte 0 of the request turns events on or off, and the handshake's context is reused as the
    // context of every later event reply.
    m_eventsOn = request[0] != 0;
    m_eventContext = context;
    fw::MPI_EVENT_NOTIFICATION_REPLY r{};
    r.wEventDataLength = 1;
    r.bFunction = fw::MPI_FUNCTION_EVENT_NOTIFICATION;
    r.dMsgContext = context;
    r.dEvent = fw::MPI_EVENT_EVENT_CHANGE;
    r.dEventData[0] = request[0];
    // Only one data word is sent, so the reply is cut short right after it.
    StartReply(&r, offsetof(fw::MPI_EVENT_NOTIFICATION_REPLY, dEventData) + 4);
}

void MpiIoc::HandshakeConfig(const uint8_t* request, uint32_t) {
    uint8_t r[sizeof(fw::MPI_CONFIG_REPLY)];
    // Config copies the context from the request, so the handshake's context parameter is not
    // needed here.
    Config(request, r);
    StartReply(r, sizeof r);
}

// FW DOWNLOAD keeps the image as the IOC's flash; FW UPLOAD gives back the
// image last loaded through the diagnostic window.
void MpiIoc::HandshakeFirmware(const uint8_t* request, uint32_t context) {
    const uint8_t function = request[3];
    auto t = Load<fw::MPI_FW_TRANSFER_REQUEST>(request);
    uint32_t bytes = t.dFlagsLength & fw::MPI_SGE_LENGTH_MASK;
    // The SGE length must equal the image size and the whole range must translate into board
    // memory; otherwise the status is INVALID_FIELD.
    uint8_t* host = B().memory().Translate(t.dAddress, bytes);
    fw::MPI_FW_UPLOAD_REPLY r{};
    r.sHeader = HeaderReply(function, context, 0);
    if (!host || bytes != t.dImageSize) {
        r.sHeader.wIOCStatus = fw::MPI_IOCSTATUS_INVALID_FIELD;
    } else if (function == fw::MPI_FUNCTION_FW_DOWNLOAD) {
        m_flashImage.assign(host, host + bytes);
    } else {
        uint32_t start = m_loadStarts.empty() ? 0 : m_loadStarts.front();
        // Only whole dwords are copied, and the copy starts at the first load start, or at 0 when
        // nothing was loaded.
        for (uint32_t off = 0; off + 4 <= bytes; off += 4) {
            uint32_t w = IocMemory(start + off);
            std::memcpy(host + off, &w, 4);
        }
        r.dActualImageSize = bytes;
    }
    // Download answers with the header alone; upload also reports the size it copied.
    if (function == fw::MPI_FUNCTION_FW_UPLOAD) {
        StartReply(&r, sizeof r);
    } else {
        StartReply(&r.sHeader, sizeof r.sHeader);
    }
}

void MpiIoc::HandshakeTaskManagement(const uint8_t*, uint32_t context) {
    auto r = HeaderReply(fw::MPI_FUNCTION_SCSI_TASK_MGMT, context, 0);
    r.bTaskMgmtResponse = 0;
    StartReply(&r, sizeof r);
}

void MpiIoc::HandshakeUnknown(const uint8_t* request, uint32_t context) {
    auto r = HeaderReply(request[3], context, fw::MPI_IOCSTATUS_INVALID_FUNCTION);
    StartReply(&r, sizeof r);
}

std::vector<uint8_t> MpiIoc::Page(uint8_t type, uint8_t number, uint32_t address) const {
    auto it = m_pages.find({type, number, address});
    // A copy is returned, so callers cannot change the stored page; an empty vector means there is
    // no such page.
    return it == m_pages.end() ? std::vector<uint8_t>() : it->second.bytes;
}

void MpiIoc::Config(const uint8_t* request, uint8_t* out) {
    auto req = Load<fw::MPI_CONFIG_REQUEST>(request);
    fw::MPI_CONFIG_REPLY r{};
    r.bAction = req.bAction;
    r.bFunction = fw::MPI_FUNCTION_CONFIG;
    r.dMsgContext = req.dMsgContext;
    r.sHeader = req.sHeader;
    r.wExtPageLength = req.wExtPageLength;
    r.bExtPageType = req.bExtPageType;
    // Every path ends through finish, which stores the status and copies the reply out, so no exit
    // leaves out unwritten.
    auto finish = [&](uint16_t status) {
        r.wIOCStatus = status;
        std::memcpy(out, &r, sizeof r);
    };
    // An injected status answers every request before any page is looked up.
    if (faults.configStatus != 0) return finish(faults.configStatus);

    bool extended = (req.sHeader.bPageType & 0x0F) == fw::MPI_CONFIG_PAGETYPE_EXTENDED;
    uint8_t type = extended ? req.bExtPageType : req.sHeader.bPageType & 0x0F;
    ConfigPage* found = FindPage(type, req.sHeader.bPageNumber, req.dPageAddress);
    if (!found) return finish(fw::MPI_IOCSTATUS_CONFIG_INVALID_PAGE);
    std::vector<uint8_t>& page = found->bytes;
    uint32_t bytes = static_cast<uint32_t>(page.size());

    // The page header in the reply comes from the stored page and replaces the one the request
    // sent.
    std::memcpy(&r.sHeader, page.data(), 4);
    if (extended) {
        r.wExtPageLength = static_cast<uint16_t>(bytes / 4);
        r.bExtPageType = type;
    }
    switch (req.bAction) {
    case fw::MPI_CONFIG_ACTION_PAGE_HEADER:
        return finish(fw::MPI_IOCSTATUS_SUCCESS);
    case fw::MPI_CONFIG_ACTION_PAGE_READ_CURRENT:
    case fw::MPI_CONFIG_ACTION_PAGE_DEFAULT:
    case fw::MPI_CONFIG_ACTION_PAGE_READ_NVRAM:
    case fw::MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT:
    case fw::MPI_CONFIG_ACTION_PAGE_WRITE_NVRAM: {
        // The length the host asks for must match the page exactly. For example, an extended page
        // of 28 bytes needs wExtPageLength 7; a non-extended page of 20 bytes needs bPageLength 5.
        uint32_t asked = extended ? req.wExtPageLength * 4u : req.sHeader.bPageLength * 4u;
        if (asked != bytes) return finish(fw::MPI_IOCSTATUS_CONFIG_INVALID_PAGE);
        uint8_t* host = (req.dFlagsLength & fw::MPI_SGE_LENGTH_MASK) < bytes
                            ? nullptr
                            : B().memory().Translate(req.dAddress, bytes);
        if (!host) return finish(fw::MPI_IOCSTATUS_INVALID_FIELD);
        bool write = req.bAction == fw::MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT ||
                     req.bAction == fw::MPI_CONFIG_ACTION_PAGE_WRITE_NVRAM;
        uint32_t headerBytes = extended ? 8 : 4;
        if (write) {
            // Writes leave the stored header (4 bytes, or 8 for extended pages) unchanged and take
            // only the body from the host.
            std::memcpy(page.data() + headerBytes, host + headerBytes, bytes - headerBytes);
        } else {
            std::memcpy(host, page.data(), bytes);
            // Reads are counted per page type and number, whatever the page address was.
            ++m_pageReads[{type, req.sHeader.bPageNumber}];
        }
        return finish(fw::MPI_IOCSTATUS_SUCCESS);
    }
    default:
        return finish(fw::MPI_IOCSTATUS_CONFIG_INVALID_ACTION);
    }
}

void MpiIoc::RequestConfig(const uint8_t* frame, uint32_t) {
    uint8_t r[sizeof(fw::MPI_CONFIG_REPLY)];
    Config(frame, r);
    // Unlike the handshake path, the message length is always the full reply size, whatever
    // faults.replyMsgLength says.
    r[2] = sizeof r / 4;
    AddressReply(r, sizeof r);
}

void MpiIoc::RequestPortEnable(const uint8_t* frame, uint32_t context) {
    if (faults.portEnableSilent) return;
    uint8_t port = frame[6];
    // Unlike the handshake path, neither the state nor the port is checked: an out-of-range port
    // is not enabled but still gets a success reply.
    After(kLinkUpNs, [this, port, context] {
        if (port < facts.numberOfPorts) m_portEnabled[port] = true;
        auto r = HeaderReply(fw::MPI_FUNCTION_PORT_ENABLE, context, 0);
        AddressReply(&r, sizeof r);
    });
}

void MpiIoc::RequestEventAck(const uint8_t*, uint32_t context) {
    ++m_eventAcks;
    auto r = HeaderReply(fw::MPI_FUNCTION_EVENT_ACK, context, 0);
    AddressReply(&r, sizeof r);
}

void MpiIoc::RequestUnknown(const uint8_t* frame, uint32_t context) {
    auto r = HeaderReply(frame[3], context, fw::MPI_IOCSTATUS_INVALID_FUNCTION);
    AddressReply(&r, sizeof r);
}

void MpiIoc::AddressReply(const void* reply, uint32_t bytes) {
    ReplyFrame frame{};
    // Replies longer than a reply frame are cut to its size.
    frame.bytes = std::min(bytes, kReplyFrameBytes);
    std::memcpy(frame.data.data(), reply, frame.bytes);
    m_pendingReplies.push_back(frame);
    DeliverReplies();
}

// A reply waits inside the IOC until the host has given it a frame.
void MpiIoc::DeliverReplies() {
    while (!m_pendingReplies.empty() && !m_replyFree.empty()) {
        uint32_t address = m_replyFree.front();
        uint8_t* frame = B().memory().Translate(address, kReplyFrameBytes);
        m_replyFree.pop_front();
        // The frame address is consumed even when it does not translate, while the reply stays at
        // the head of the queue for the next frame.
        if (!frame) continue;  // a bad frame address is dropped, the reply kept
        const ReplyFrame& r = m_pendingReplies.front();
        std::memset(frame, 0, kReplyFrameBytes);
        std::memcpy(frame, r.data.data(), r.bytes);
        // The posted word is the frame address shifted right by one with the address flag set.
        // Replies go out in the order they were queued, one per free frame.
        m_replyPost.push_back(address >> 1 | fw::MPI_REPLY_ADDRESS_FLAG);
        m_pendingReplies.pop_front();
    }
    UpdateInterrupt();
}

void MpiIoc::RaiseEvent(uint32_t event, const std::vector<uint32_t>& data, bool ackRequired) {
    // Events raised before the host turns them on are dropped rather than queued.
    if (!m_eventsOn) return;
    fw::MPI_EVENT_NOTIFICATION_REPLY r{};
    size_t n = std::min<size_t>(data.size(), 9);
    r.wEventDataLength = static_cast<uint16_t>(n);
    // At most nine data words are carried, and the message length is seven dwords plus one per
    // data word (3 data words give 10).
    r.bMsgLength = static_cast<uint8_t>(7 + n);
    r.bFunction = fw::MPI_FUNCTION_EVENT_NOTIFICATION;
    r.bAckRequired = ackRequired ? 1 : 0;
    r.dMsgContext = m_eventContext;
    r.dEvent = event;
    for (size_t i = 0; i < n; ++i) r.dEventData[i] = data[i];
    AddressReply(&r, sizeof r);
}

void MpiIoc::ContextReply(uint32_t word) {
    // The address flag and type bits are cleared so the host reads the word as a context reply,
    // with no frame and no free frame used.
    m_replyPost.push_back(word & ~fw::MPI_REPLY_ADDRESS_FLAG & ~fw::MPI_REPLY_TYPE_MASK);
    UpdateInterrupt();
}

void MpiIoc::AddExtendedPage(uint8_t type, uint8_t number, uint32_t address, const void* body,
                                    uint32_t bytes) {
    // The body is copied as given and the extended header is then written over its first bytes, so
    // the body must begin with room for the header.
    ConfigPage page{true,
                    std::vector<uint8_t>(static_cast<const uint8_t*>(body), static_cast<const uint8_t*>(body) + bytes)};
    fw::MPI_CONFIG_EXTENDED_PAGE_HEADER h{};
    h.bPageVersion = 1;
    h.bPageNumber = number;
    h.bPageType = fw::MPI_CONFIG_PAGETYPE_EXTENDED;
    h.wExtPageLength = static_cast<uint16_t>(bytes / 4);
    h.bExtPageType = type;
    std::memcpy(page.bytes.data(), &h, sizeof h);
    m_pages[{type, number, address}] = std::move(page);
}

MpiIoc::PhyErrors& MpiIoc::PhyErrors::operator+=(const PhyErrors& more) {
    invalidDwords += more.invalidDwords;
    disparityErrors += more.disparityErrors;
    lostDwordSyncs += more.lostDwordSyncs;
    resetProblems += more.resetProblems;
    return *this;
}

void MpiIoc::AddPhyCounterPage(uint8_t phy, const PhyErrors& errors) {
    fw::MPI_SAS_PHY_PAGE_1 p{};
    p.dInvalidDwordCount = errors.invalidDwords;
    p.dRunningDisparityErrorCount = errors.disparityErrors;
    p.dLossDwordSynchCount = errors.lostDwordSyncs;
    p.dPhyResetProblemCount = errors.resetProblems;
    // Phy counters are stored as extended SAS phy page 1, addressed by phy number.
    AddExtendedPage(fw::MPI_CONFIG_EXTPAGETYPE_SAS_PHY, 1, fw::MPI_SAS_PHY_PAGE_FORM_PHY_NUMBER | phy, &p, sizeof p);
}

// --- configuration pages ---------------------------------------------------------

void MpiIoc::AddPage(uint8_t type, uint8_t number, uint32_t bytes, uint8_t extType, uint32_t address) {
    // The page starts zeroed with version 1 and its number at byte 2. An extended page is keyed by
    // extType, not type.
    ConfigPage page{extType != 0, std::vector<uint8_t>(bytes, 0)};
    page.bytes[0] = 1;  // page version
    page.bytes[2] = number;
    if (extType != 0) {
        page.bytes[3] = fw::MPI_CONFIG_PAGETYPE_EXTENDED;
        uint16_t dwords = static_cast<uint16_t>(bytes / 4);
        std::memcpy(&page.bytes[4], &dwords, 2);
        page.bytes[6] = extType;
        m_pages[{extType, number, address}] = std::move(page);
    } else {
        // A non-extended page keeps its length in one byte as dwords, so a page over 1020 bytes
        // has its length cut to 8 bits.
        page.bytes[1] = static_cast<uint8_t>(bytes / 4);
        page.bytes[3] = type;
        m_pages[{type, number, address}] = std::move(page);
    }
}

// A SAS page by handle may ask for the first handle after the one given.
MpiIoc::ConfigPage* MpiIoc::FindPage(uint8_t type, uint8_t number, uint32_t address) {
    if (number == 0 && (type == fw::MPI_CONFIG_EXTPAGETYPE_SAS_EXPANDER || type == fw::MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE) &&
        (address & 0xF0000000) == fw::MPI_SAS_PAGE_FORM_GET_NEXT_HANDLE) {
        uint16_t handle = static_cast<uint16_t>(address);
        // The search starts one past the given handle; 0xFFFF starts from handle 0, so the first
        // page is returned. For example, from handle 5 the search starts at 6, and if pages exist
        // for handles 9 and 12 the first one found in the map's order is returned.
        uint32_t from = fw::MPI_SAS_PAGE_FORM_HANDLE | (handle == 0xFFFF ? 0u : handle + 1u);
        auto it = m_pages.lower_bound({type, 0, from});
        // The search finds the first page at or after the start, then checks it still has the same
        // type, number 0 and the handle form; a page past the last handle ends the walk with null.
        if (it == m_pages.end() || it->first.type != type || it->first.number != 0 ||
            (it->first.address & 0xF0000000) != fw::MPI_SAS_PAGE_FORM_HANDLE) {
            return nullptr;
        }
        return &it->second;
    }
    auto it = m_pages.find({type, number, address});
    return it == m_pages.end() ? nullptr : &it->second;
}

}  // namespace sim
