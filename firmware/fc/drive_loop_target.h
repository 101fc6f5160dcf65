// The drive chips' target side: the partner controller's commands that
// arrive on a drive loop (an ATIO type 2 entry, kept whole as the command's
// image) are answered on the same exchange with CTIO type 2 entries on the
// loop's request ring.  The CTIO's handle names the command to its
// completion, which the drive-loop interrupt path hands back.
#pragma once

#include <cstdint>

namespace fw {

// Status, with the sense bytes when there are any.  0xFF once posted.
uint8_t bSendDriveLoopTargetStatus(uint8_t bChip, const uint8_t* pbAtio, uint32_t dHandle, uint8_t bScsiStatus,
                                   const uint8_t* pbSense, uint16_t wSenseLength);
// Data to the initiator, ended by GOOD status in the same entry.
uint8_t bSendDriveLoopTargetData(uint8_t bChip, const uint8_t* pbAtio, uint32_t dHandle, uint32_t dAddress,
                                 uint32_t dLength);
// Data from the initiator; the command's status follows once it is in.
uint8_t bReceiveDriveLoopTargetData(uint8_t bChip, const uint8_t* pbAtio, uint32_t dHandle, uint32_t dAddress,
                                    uint32_t dLength);

}  // namespace fw
