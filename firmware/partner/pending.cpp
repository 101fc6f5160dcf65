// Stand-ins for the services of this subsystem that are not built yet:
// the least behaviour that lets their callers run.
#include "partner/partner_link.h"
#include "partner/partner_messages.h"
#include "partner/partner_state.h"
#include "sas/active_active.h"
#include "cache/cache.h"
#include "cache/outstanding_queues.h"
#include "executive/types.h"
#include "target/host_command_codes.h"
#include "target/host_command_pool.h"
#include "target/persistent_reservations.h"
#include "target/scsi2_reservations.h"

namespace fw {

// The background pass runs this when its work is raised; the link has no
// host-target work of its own yet.
void PartnerHostTargetService() {}

// No host command takes the partner-data type yet, so no data of one
// arrives.
uint8_t bPartnerCommandData(KERNEL_ENTRY*) { return STATUS_OK; }

}  // namespace fw
