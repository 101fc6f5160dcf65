// Host reservations both controllers keep: a SCSI-2 reserve or release
// (messages 124, 125) and a PERSISTENT RESERVE OUT (message 40) are carried
// out on the partner first, and its answer finishes the host command here.
// A reservation attention answered on one controller is cleared on the
// other (message 77), so that its host does not meet it again there.  A
// logical unit's task set, which hosts on both controllers share, ends at
// the partner too (message 126) before its function is answered here.
#include <cstring>

#include "config/config_image.h"
#include "config/host_lun_tables.h"
#include "executive/buffer_pages.h"
#include "executive/types.h"
#include "hw/scsi.h"
#include "partner/partner_link.h"
#include "partner/partner_messages.h"
#include "target/host_command_pool.h"
#include "target/persistent_reservations.h"
#include "target/pr_registrations.h"
#include "target/scsi2_reservations.h"
#include "target/task_management.h"

namespace fw {

namespace {

// Message 124/125's CDB: LUN, on-behalf flag, port code, initiator,
// on-behalf initiator, controller.
constexpr uint8_t RESERVATION_LUN = 2;
constexpr uint8_t RESERVATION_ON_BEHALF = 4;
constexpr uint8_t RESERVATION_PORT = 5;
constexpr uint8_t RESERVATION_INITIATOR = 6;
constexpr uint8_t RESERVATION_ON_BEHALF_ID = 8;
constexpr uint8_t RESERVATION_CONTROLLER = 10;
// Message 40's CDB: service action, then the parameter list's length; its
// data is the request record followed by the list.
constexpr uint8_t PR_OUT_SERVICE_ACTION = 2;
constexpr uint8_t PR_OUT_LIST_LENGTH = 5;
// No service action takes a longer list than a register with every
// transport id a port can name.
constexpr uint32_t PR_OUT_LIST_MAX = 4 * BUFFER_PAGE_SIZE - PR_REQUEST_BYTES;
// Message 77's CDB: the attention's initiator port name, controller, port
// index and logical drive.
constexpr uint8_t PR_ATTENTION_PORT_NAME = 2;
constexpr uint8_t PR_ATTENTION_CONTROLLER = 10;
constexpr uint8_t PR_ATTENTION_PORT_INDEX = 11;
constexpr uint8_t PR_ATTENTION_LUN = 12;
// Message 126's CDB: the unit's kind and number.
constexpr uint8_t UNIT_KIND = 2;
constexpr uint8_t UNIT_NUMBER = 3;

uint16_t wEntryOf(const KERNEL_ENTRY* psEntry) {
    return psEntry != nullptr ? wTargetEntryIndex(psEntry) : uint16_t(0xFFFF);
}

// The request record and its list, gathered for the message's pages.
uint8_t s_abPrOutData[PR_REQUEST_BYTES + PR_OUT_LIST_MAX];
// The partner's message 40 whose answer waits, known again by its tick.
PARTNER_MESSAGE_SLOT* s_psPrOutWaiting = nullptr;
uint32_t s_dPrOutWaitingTick = 0;

uint8_t bSendReservationMessage(uint8_t bCode, KERNEL_ENTRY* psEntry, uint8_t fOnBehalf, uint8_t bPortCode,
                                uint16_t wLun, uint16_t wInitiator, uint16_t wOnBehalfId, uint8_t bController) {
    if (fIsDualControllerActive() != TRUE) return 0;
    INTER_CONTROLLER_MESSAGE s = sTypedPartnerMessage(bCode);
    PutBe16(s.abCdb + RESERVATION_LUN, wLun);
    s.abCdb[RESERVATION_ON_BEHALF] = fOnBehalf;
    s.abCdb[RESERVATION_PORT] = bPortCode;
    PutBe16(s.abCdb + RESERVATION_INITIATOR, wInitiator);
    PutBe16(s.abCdb + RESERVATION_ON_BEHALF_ID, wOnBehalfId);
    s.abCdb[RESERVATION_CONTROLLER] = bController;
    uint16_t wSlot = PARTNER_NO_SLOT;
    return bSendHostMessageToPartner(&s, wEntryOf(psEntry), psEntry != nullptr ? psEntry->alSequence[0] : 0,
                                     &wSlot);
}

}  // namespace

uint8_t bSendReservationMessage124(KERNEL_ENTRY* psEntry, uint8_t fOnBehalf, uint8_t bPortCode, uint16_t wLun,
                                   uint16_t wInitiator, uint16_t wOnBehalfId, uint8_t bController) {
    return bSendReservationMessage(PARTNER_MESSAGE_SCSI2_RESERVE, psEntry, fOnBehalf, bPortCode, wLun, wInitiator,
                                   wOnBehalfId, bController);
}

uint8_t bSendReservationMessage125(KERNEL_ENTRY* psEntry, uint8_t fOnBehalf, uint8_t bPortCode, uint16_t wLun,
                                   uint16_t wInitiator, uint16_t wOnBehalfId, uint8_t bController) {
    return bSendReservationMessage(PARTNER_MESSAGE_SCSI2_RELEASE, psEntry, fOnBehalf, bPortCode, wLun, wInitiator,
                                   wOnBehalfId, bController);
}

// The partner refuses a reserve another initiator holds there (CHECK
// CONDITION).  A message that never got an answer is decided here once the
// link is gone, as a single controller would; while the link stands the
// partner may hold the LUN, and the reserve is refused.
void ReservationAnswered(PARTNER_MESSAGE_SLOT* ps, uint8_t fLinkActive) {
    KERNEL_ENTRY* psEntry = psHostCommandOfSlot(ps);
    if (psEntry == nullptr || psEntry->bPrimaryState != HOST_STATE_PARTNER_WAIT) return;
    const uint8_t* pbCdb = ps->sMessage.abCdb;
    const bool fGranted = ps->fSenseValid != TRUE && (ps->fFailed != TRUE || fLinkActive != TRUE);
    const uint8_t fOnBehalf = pbCdb[RESERVATION_ON_BEHALF], bPort = pbCdb[RESERVATION_PORT];
    const uint16_t wLun = wGetBe16(pbCdb + RESERVATION_LUN), wInitiator = wGetBe16(pbCdb + RESERVATION_INITIATOR);
    const uint16_t wOnBehalfId = wGetBe16(pbCdb + RESERVATION_ON_BEHALF_ID);
    if (ps->bCommandType == PARTNER_MESSAGE_SCSI2_RESERVE) {
        FinishReserve(psEntry, ToFlag(fGranted), fOnBehalf, bPort, wLun, wInitiator, wOnBehalfId,
                      pbCdb[RESERVATION_CONTROLLER]);
    } else {
        FinishRelease(psEntry, ToFlag(fGranted), fOnBehalf, bPort, wLun, wInitiator, wOnBehalfId,
                      pbCdb[RESERVATION_CONTROLLER]);
    }
}

uint8_t bSendPrOutMessage40(KERNEL_ENTRY* psEntry, const uint8_t* pbRecord, const uint8_t* pbList, uint32_t dLength) {
    if (dLength > PR_OUT_LIST_MAX) dLength = PR_OUT_LIST_MAX;
    std::memcpy(s_abPrOutData, pbRecord, PR_REQUEST_BYTES);
    if (dLength != 0) std::memcpy(s_abPrOutData + PR_REQUEST_BYTES, pbList, dLength);
    INTER_CONTROLLER_MESSAGE s = sTypedPartnerMessage(PARTNER_MESSAGE_PR_OUT);
    s.abCdb[PR_OUT_SERVICE_ACTION] = pbRecord[PR_REQUEST_SERVICE_ACTION];
    PutBe32(s.abCdb + PR_OUT_LIST_LENGTH, dLength);
    return bSendPartnerData(&s, s_abPrOutData, PR_REQUEST_BYTES + dLength, PR_REQUEST_BYTES + dLength, psEntry);
}

// The partner's request, carried out here once its data has come; while
// this controller's own request waits for the partner it waits too.
uint8_t bReceivePrOutMessage40(PARTNER_MESSAGE_SLOT* ps) {
    const uint32_t dLength = dGetBe32(ps->sMessage.abCdb + PR_OUT_LIST_LENGTH);
    if (dLength > PR_OUT_LIST_MAX) {
        SendPartnerCommandStatus(ps, 5, 0x24, 0);
        return STATUS_OK;
    }
    if (uint8_t bResult = STATUS_OK; !ReceivePartnerTable(ps, PR_REQUEST_BYTES + dLength, &bResult)) return bResult;
    const auto* pb = static_cast<const uint8_t*>(pBufferHandleToPointer(ps->dBuffer));
    const uint8_t b = bRunPartnerPrOutRequest(pb, pb + PR_REQUEST_BYTES, dLength);
    if (b == STATUS_RETRY) return b;
    if (b == PR_OUT_ANSWER_LATER) {
        // Off the ring, it keeps its slot until answered: the messages
        // behind it go on meanwhile.
        s_psPrOutWaiting = ps;
        s_dPrOutWaitingTick = ps->dQueueTick;
        return STATUS_OK;
    }
    SendPartnerCommandStatus(ps, 0, 0, 0);
    return STATUS_OK;
}

void AnswerPartnerPrOutRequest() {
    PARTNER_MESSAGE_SLOT* ps = s_psPrOutWaiting;
    s_psPrOutWaiting = nullptr;
    if (ps == nullptr || ps->fInUse != TRUE || ps->dQueueTick != s_dPrOutWaitingTick ||
        ps->sMessage.abCdb[1] != PARTNER_MESSAGE_PR_OUT || ps->bPrimaryState != SLOT_DATA_GOOD) {
        return;
    }
    // A slot the lost path cancelled meanwhile has nobody to answer.
    if (ps->dFlags & SLOT_FLAG_CANCELLED) {
        ps->bPrimaryState = SLOT_STATUS_SENT;
        (void)fPartnerCommandTransferDone(ps->bPortCode, 0, ps);
        return;
    }
    SendPartnerCommandStatus(ps, 0, 0, 0);
}

uint8_t bSendPrAttentionClearMessage(const uint8_t* pbPortName, uint8_t bController, uint8_t bPortIndex, uint16_t wLun) {
    INTER_CONTROLLER_MESSAGE s = sTypedPartnerMessage(PARTNER_MESSAGE_PR_ATTENTION_CLEARED);
    std::memcpy(s.abCdb + PR_ATTENTION_PORT_NAME, pbPortName, 8);
    s.abCdb[PR_ATTENTION_CONTROLLER] = bController;
    s.abCdb[PR_ATTENTION_PORT_INDEX] = bPortIndex;
    PutBe16(s.abCdb + PR_ATTENTION_LUN, wLun);
    uint16_t wSlot = PARTNER_NO_SLOT;
    return bSendMessageToPartner(&s, &wSlot, 0);
}

uint8_t bReceivePrAttentionCleared(const uint8_t* pbCdb, uint16_t) {
    const uint8_t bPortIndex = pbCdb[PR_ATTENTION_PORT_INDEX];
    const uint16_t wLun = wGetBe16(pbCdb + PR_ATTENTION_LUN);
    if (bPortIndex > 1 || wLun >= PR_LUNS) return 0;
    PartnerPrAttentionCleared(pbCdb + PR_ATTENTION_PORT_NAME, pbCdb[PR_ATTENTION_CONTROLLER], bPortIndex, wLun);
    return STATUS_OK;
}

uint8_t bSendUnitTaskSetMessage(KERNEL_ENTRY* psRequest, uint8_t bUnitKind, uint16_t wUnit) {
    INTER_CONTROLLER_MESSAGE s = sTypedPartnerMessage(PARTNER_MESSAGE_UNIT_TASK_SET);
    s.abCdb[UNIT_KIND] = bUnitKind;
    PutBe16(s.abCdb + UNIT_NUMBER, wUnit);
    uint16_t wSlot = PARTNER_NO_SLOT;
    return bSendHostMessageToPartner(&s, wEntryOf(psRequest), psRequest->alSequence[0], &wSlot);
}

uint8_t bReceiveUnitTaskSet(const uint8_t* pbCdb, uint16_t) {
    const HOST_UNIT sUnit{pbCdb[UNIT_KIND], wGetBe16(pbCdb + UNIT_NUMBER)};
    if ((sUnit.bLookup != LUN_LOOKUP_LD && sUnit.bLookup != LUN_LOOKUP_VIRTUAL) || sUnit.wUnit > LUN_MAP_LD_MASK) {
        return 0;
    }
    EndUnitTaskSet(sUnit);
    return STATUS_OK;
}

// Whatever the answer (done, refused, or none with the partner gone), the
// partner's hosts have nothing more of the unit running that the request
// could wait for: it is answered.
void UnitTaskSetAnswered(PARTNER_MESSAGE_SLOT* ps, uint8_t) {
    if (KERNEL_ENTRY* psRequest = psHostCommandOfSlot(ps)) UnitTaskSetEndedAtPartner(psRequest);
}

// Done on the partner (or the partner gone): carried out here too.  A
// command that ended meanwhile leaves nothing to carry out, and the next
// request need not wait for it.
void PrOutAnswered(PARTNER_MESSAGE_SLOT* ps, uint8_t) {
    KERNEL_ENTRY* psEntry = psHostCommandOfSlot(ps);
    if (psEntry != nullptr) {
        PrOutPartnerDone(psEntry);
    } else {
        SetPrOutWaitFlag(FALSE);
    }
}

}  // namespace fw
