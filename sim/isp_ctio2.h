// Where a CTIO type 2 entry keeps its fields, as the driver fills it and as
// its completion comes back: one layout for the host-port chips and the
// drive-loop chips alike.
#pragma once

#include <cstdint>

namespace sim::ctio2 {

constexpr uint32_t kLoopId = 0x08;
constexpr uint32_t kRxId = 0x0A;
constexpr uint32_t kFlags = 0x0C;
constexpr uint32_t kStatus = 0x0E;   // in the completion
constexpr uint32_t kSegments = 0x12;
constexpr uint32_t kOffset = 0x14;
constexpr uint32_t kResidual = 0x18;
constexpr uint32_t kSenseLength = 0x20;
constexpr uint32_t kScsiStatus = 0x22;
constexpr uint32_t kResponseLength = 0x24;
constexpr uint32_t kResponseBytes = 0x26;
constexpr uint32_t kSegmentAddress = 0x28;
constexpr uint32_t kSegmentLength = 0x2C;

}  // namespace sim::ctio2
