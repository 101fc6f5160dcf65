// Task management on the Fibre Channel host ports: immediate notifies,
// task-management commands and ABTS turned into latched host-port events
// (target/unit_attention.h) and acknowledges, the tasks they end marked
// aborted, and the exchange of a command that cannot be taken terminated.
#pragma once

#include <cstdint>

#include "target/unit_attention.h"

namespace fw {

// The notify at the head of a port's immediate-notify ring (from the chip's
// interrupt handling): ISP2x00 and ISP24xx.  No further notify is taken
// while one waits for its acknowledge.
void ProcessImmediateNotify(uint8_t bPort);
// A logical unit reset: the SCSI-2 reservation this controller holds on
// the logical drive is released, here and at the partner.
void ReleaseLunReservation(uint16_t wLd);
void ProcessImmediateNotify24(uint8_t bPort);
uint8_t fIsImmediateNotifyBusy();
// ISP24xx task-management commands and ABTS frames (background pass).
void ProcessTaskManagementAtio(uint8_t bPort);
void AnswerAbtsRequest(uint8_t bPort);
// Ends the exchange of a received ATIO (type 7) without a completion.
void TerminateAtioExchange(uint8_t bPort, const uint8_t* pbAtio);
// Acknowledges; on ports 1 and 2 they end the notify's busy time.
void SendNotifyAcknowledge(uint8_t bPort, uint16_t wStatus, uint16_t wInitiator, uint16_t wFlags, uint16_t wSequence,
                           uint16_t wTaskFlags);
void SendNotifyAcknowledge24(uint8_t bPort, uint16_t wStatus, const PORT_NOTIFY_24XX& sNotify);
// Start of day.
void ResetTaskManagement();

// CLEAR TASK SET and LOGICAL UNIT RESET end a logical unit's one task set
// (the control mode page's TST 0, TAS 0): every host's tasks of the unit on
// both host ports of this controller end without status, and every host
// that sees the unit gets a unit attention on the LUN it sees it under.
// The partner's hosts share the unit: the partner does the same there
// (message 126), and the function's answer waits for it.
void EndUnitTaskSet(const HOST_UNIT& sUnit);
// The tasks of the unit that the hosts the filter picks hold on both host
// ports of this controller end as a task set's do, and no unit attention
// is set (PREEMPT AND ABORT: the preempted nexuses meet their own).
void EndUnitTasksOfHosts(const HOST_UNIT& sUnit, TASK_HOST_FILTER pfHost);
// 255 when the partner can be told of the unit now (or need not be), 16
// when its message must wait for room: the request then waits untouched.
uint8_t bRoomToTellPartner(const HOST_UNIT& sUnit);
// TRUE when the partner was told and the request (off its ring) waits for
// its answer, which UnitTaskSetEndedAtPartner gives; FALSE: answer now.
bool TellPartnerOfUnitTaskSet(KERNEL_ENTRY* psRequest, const HOST_UNIT& sUnit);
// The partner has done its part (or is gone): the waiting request is
// answered "function complete" on its port.
void UnitTaskSetEndedAtPartner(KERNEL_ENTRY* psRequest);

// The background pass's view: the port's task-management and ABTS requests.
uint16_t wGetHostCommandPoolCount(uint8_t bPort);
void HostCommandService(uint8_t bPort);

}  // namespace fw
