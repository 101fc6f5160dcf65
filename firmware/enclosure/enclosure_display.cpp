// The enclosures shown to the operator: the Enclosure Information screen
// (also a page of the paged information dump) and the raw dumps of the
// enclosure state behind the debug hot key.
#include <algorithm>

#include "console/information_menus.h"
#include "enclosure/audible_alarm.h"
#include "enclosure/drive_management.h"
#include "enclosure/drive_table.h"
#include "enclosure/enclosure_discovery.h"
#include "enclosure/enclosure_records.h"
#include "enclosure/environment_monitor.h"
#include "enclosure/io_module_firmware.h"
#include "enclosure/ses_poll.h"
#include "eventlog/info_dump.h"
#include "executive/console_output.h"
#include "executive/system_state.h"
#include "executive/types.h"
#include "hw/ses.h"
#include "partner/partner_link.h"
#include "sas/sas_device_list.h"

namespace fw {

namespace {

// Formats the enclosure table onto the operator console. ShowEnclosureInformation checks the SES
// level and the drive list, then prints each enclosure that has drives and hands it to
// PrintElements. PrintElements walks that enclosure's cached status page by the configuration's
// type headers and passes each element to the supply, fan, sensor or alarm printer. After the
// listing, the info-dump request, type and state are cleared. The Dump functions print raw fields
// of the SES manager, the drive list, both controllers' SAS enclosure processor lists and the
// enclosure table; none of them change the state they read.
constexpr uint8_t HOST_INTERFACE_PARALLEL_SCSI = 2;

void PrintSupply(const uint8_t* e, uint8_t bIndex) {
    ConsolePrintf("Power Supply %02d       : ", bIndex);
    // Only the status code bits of the element's first byte choose the text. Unsupported and
    // not-installed supplies both read "Not Found", and any other code prints just a line break.
    switch (e[0] & SES_STATUS_CODE_MASK) {
    case SES_CODE_OK: ConsolePrintf("OK        \n"); break;
    case SES_CODE_CRITICAL: ConsolePrintf("Critical  \n"); break;
    case SES_CODE_UNSUPPORTED:
    case SES_CODE_NOT_INSTALLED: ConsolePrintf("Not Found \n"); break;
    default: ConsolePrintf("\n"); break;
    }
}

// fMeasured: the fans are the own chassis', whose tachometers the master
// reads; an enclosure processor's fans show no speed.
void PrintFan(const uint8_t* e, uint8_t bIndex, bool fMeasured) {
    ConsolePrintf("Cooling Fan %02d        : ", bIndex);
    switch (e[0] & SES_STATUS_CODE_MASK) {
    case SES_CODE_OK: ConsolePrintf("OK        "); break;
    case SES_CODE_CRITICAL: ConsolePrintf("Critical  "); break;
    case SES_CODE_NOT_INSTALLED: ConsolePrintf("Not Found "); break;
    // For an unlisted status code the line ends here, so no speed or padding follows it.
    default: ConsolePrintf("\n"); return;
    }
    if (fMeasured) {
        // The speed comes from the tachometer reading for the same index, not from the SES
        // element.
        ConsolePrintf("RPM %04d \n", dGetFanRpm(bIndex));
    } else {
        ConsolePrintf("             \n");
    }
}

void PrintSensor(const uint8_t* e, uint8_t bIndex) {
    ConsolePrintf("Temperature Sensor %02d : ", bIndex);
    // Not-installed and unknown sensors stop after their status word; every other code, including
    // critical ones, is printed as "OK" followed by the reading.
    const uint8_t bCode = e[0] & SES_STATUS_CODE_MASK;
    if (bCode == SES_CODE_NOT_INSTALLED) {
        ConsolePrintf("Not Found \n");
        return;
    }
    if (bCode == SES_CODE_UNKNOWN) {
        ConsolePrintf("Unknown \n");
        return;
    }
    ConsolePrintf("OK | ");
    ConsolePrintf("Current Temperature :");
    // The temperature byte carries a fixed offset, so a byte of offset + 25 prints 25. A byte
    // below the offset has no valid reading and prints NA.
    if (e[2] < SES_TEMPERATURE_OFFSET) {
        ConsolePrintf("NA | ");
    } else {
        ConsolePrintf("%02d | ", e[2] - SES_TEMPERATURE_OFFSET);
    }
    ConsolePrintf("Status : ");
    // Failure is tested before warning, so an element with both bits set reads Critical.
    if (e[3] & SES_TEMPERATURE_OT_FAILURE) {
        ConsolePrintf(" Critical \n");
    } else if (e[3] & SES_TEMPERATURE_OT_WARNING) {
        ConsolePrintf(" Warning  \n");
    } else {
        ConsolePrintf(" OK       \n");
    }
}

void PrintAlarm(const uint8_t* e) {
    ConsolePrintf("Alarm 01, %04x        : ", e[3]);
    // The tests run in order and the first match wins. The first one needs every bit of 0x0E set
    // at once, so it comes before the single-bit tests that those same bits would also pass.
    if ((e[3] & 0x0E) == 0x0E) {
        ConsolePrintf("Intermittent-ON. \n");
    } else if (e[3] & SES_ALARM_REMIND) {
        ConsolePrintf("Remind-ON. \n");
    } else if (e[3] & SES_ALARM_MUTED) {
        ConsolePrintf("Muted-OFF. \n");
    } else if (e[3] & 0x01) {
        ConsolePrintf("Continuous-ON. \n");
    } else if (e[3] & 0x04) {
        ConsolePrintf("The alarm is ON. \n");
    } else {
        ConsolePrintf("The alarm is OFF.\n");
    }
}

// One line per element of the cached status page, walked by the cached
// configuration's type headers, both no further than their copies.
// Enclosure 0 is the own chassis while the environment monitor runs.
void PrintElements(const ENCLOSURE& s, uint32_t dEnclosure) {
    // The fan speed is shown only for enclosure 0, and only when the environment monitor runs on
    // the master, because only then does this controller read those tachometers.
    const bool fOwnFans =
        dEnclosure == 0 && fIsEnvironmentMonitorEnabled() == TRUE && fIsMasterController() == TRUE;
    const uint8_t* pbStatus = s.abStatusPage;
    // A buffer that does not start with the status page code (for example one not yet filled)
    // prints no elements.
    if (pbStatus[0] != SES_PAGE_STATUS) return;
    // The page's own length is clamped to the bytes actually copied, so a long page cannot send
    // the walk past the cache.
    const uint32_t dStatusBytes = std::min<uint32_t>(dSesPageBytes(pbStatus), ENCLOSURE_STATUS_COPY_BYTES);
    ForEachSesElement(s, dStatusBytes, [&](uint8_t bType, uint8_t i, uint32_t dElement) {
        // The overall element of each type is skipped; only the individual elements get a line.
        if (i == SES_OVERALL_ELEMENT) return;
        const uint8_t* e = pbStatus + dElement;
        switch (bType) {
        case SES_TYPE_POWER_SUPPLY: PrintSupply(e, i); break;
        case SES_TYPE_COOLING: PrintFan(e, i, fOwnFans); break;
        case SES_TYPE_TEMPERATURE: PrintSensor(e, i); break;
        case SES_TYPE_ALARM: PrintAlarm(e); break;
        // Element types other than supply, cooling, temperature and alarm are passed over
        // silently.
        default: break;
        }
    });
}

}  // namespace

void ShowEnclosureInformation() {
    const ENCLOSURE_TABLE* ps = pGetEnclosureTable();
    const DRIVE_INFO_LIST* psDrives = pGetDriveInfoList();
    // Without a drive list, or with an empty one, the full listing is skipped whatever the SES
    // level.
    const bool fPresent = psDrives != nullptr && psDrives->bDriveCount != 0;
    if (!fPresent) {
        // A level below SES_LEVEL_UNKNOWN means discovery finished and found no drives; otherwise
        // discovery is taken to be still running.
        ConsolePrintf(bGetSesLevel() < SES_LEVEL_UNKNOWN ? "No drives present! " : "SES data is currently being initialized. ");
    }
    if (bGetSesLevel() != SES_LEVEL_FULL || !fPresent || ps == nullptr) {
        ConsolePrintf("SES access is not available.\n");
    } else {
        ConsolePrintf("Number of Enclosures  : %2d\n", ps->dTotalNoOfEnclosures);
        ConsolePrintf("Total Number of Drives: %2d\n", ps->bTotalNoOfDrives);
        // When the SES data is not marked valid, only the two totals are printed.
        if (ps->fSesDataValid != TRUE) {
            ConsolePrintf("\nEnd of Enclosure Information.\n");
        } else {
            // The stored count is clamped to the array size before indexing.
            const uint32_t dCount = std::min<uint32_t>(ps->dTotalNoOfEnclosures, MAX_ENCLOSURES);
            for (uint32_t n = 0; n < dCount; ++n) {
                const ENCLOSURE& s = ps->asEnclosure[n];
                // Enclosures with no drives are skipped, but the number printed stays n + 1, so
                // the numbers match the table's indices and may have gaps.
                if (s.bNoOfDrives == 0) continue;
                ConsolePrintf("\n\nEnclosure Number      : %2d\n", n + 1);
                // The same identifier bytes are labelled a serial number on a parallel SCSI host
                // and a WWN on any other host interface.
                ConsolePrintf(bGetHostInterfaceType() == HOST_INTERFACE_PARALLEL_SCSI ? "Enclosure SN          : "
                                                                                       : "Enclosure WWN         : ");
                for (uint8_t b : s.abEclosureIdentifier) ConsolePrintf("%02x", b);
                ConsolePrintf("\nDrives Present        : %02d\n", s.bNoOfDrivesPresent);
                PrintElements(s, n);
            }
            ShowEnclosureFirmwareVersions();
            ShowAudibleAlarmFlags();
        }
    }
    // The mode is read before the dump fields are cleared. These steps run on every path,
    // including the ones that printed no listing.
    const uint8_t bMode = bGetInfoDumpMode();
    SetInfoDumpRequest(FALSE);
    SetInfoDumpType(0);
    SetInfoDumpState(0);
    ConsolePrintf("\nEnd Of Enclosure Information\n\n");
    // Only menu mode survives the reset; any other mode goes back to 0, and only menu mode
    // triggers the follow-up callback.
    SetInfoDumpMode(bMode == DUMP_MODE_MENU ? bMode : 0);
    if (bMode == DUMP_MODE_MENU) OnEnclosureInformationShown();
}

// The debug hot key's dumps: the enclosure manager, each drive's SES
// fields, the drive side's enclosure processors and the table.
void DumpSesState() {
    ConsolePrintf("bSesLevel: %01x\n", bGetSesLevel());
    ConsolePrintf("bEnclosureNumber: %01x\n", bGetSesEnclosureNumber());
    ConsolePrintf("bCurrentDriveInService: %01x\n", bGetCurrentDriveInService());
    uint8_t bPath = 0, bTarget = 0;
    // The path and target are printed only when a device was selected; otherwise both show 0.
    const uint8_t fDevice = fSelectSesDevice(&bPath, &bTarget);
    ConsolePrintf("bAlpa: %01x\n", fDevice == TRUE ? bTarget : 0);
    ConsolePrintf("bDevice: %01x\n", fDevice == TRUE ? bPath : 0);
}

void DumpDriveSesFields() {
    const DRIVE_INFO_LIST* ps = pGetDriveInfoList();
    if (ps == nullptr) return;
    // The stated drive count is clamped to the record array size.
    for (uint8_t i = 0; i < std::min(ps->bDriveCount, DRIVE_INFO_RECORDS); ++i) {
        const DRIVE_INFO& d = ps->asDriveInfo[i];
        ConsolePrintf("************\n");
        ConsolePrintf("psDriveInfoList->asDriveInfo[i].bLoopID1: %08x\n", d.bLoopID1);
        ConsolePrintf("bLoopID2: %08x\n", d.bLoopID2);
        ConsolePrintf("bHardIDFromADISC : %08x\n", d.bHardIDFromADISC);
        ConsolePrintf("bEnclosureNo: %08x\n", d.bEnclosureNo);
        ConsolePrintf("bSES_SlotId : %08x\n", d.bSES_SlotId);
        ConsolePrintf(".bSlotNo : %08x\n", d.bSlotNo);
        ConsolePrintf("bSES0_IDLoop1 : %08x\n", d.bSES0_IDLoop1);
        ConsolePrintf("bSES0_IDLoop2 : %08x\n", d.bSES0_IDLoop2);
        ConsolePrintf("bSES1_IDLoop1 : %08x\n", d.bSES1_IDLoop1);
        ConsolePrintf("bSES1_IDLoop2 : %08x\n", d.bSES1_IDLoop2);
        ConsolePrintf("fSESEnabled : %08x\n", d.fSESEnabled);
        ConsolePrintf("bRankNo : %08x\n", d.bRankNo);
        ConsolePrintf("bDriveNo : %08x\n", d.bDriveNo);
        ConsolePrintf("bDriveStatus : %08x\n", d.bDriveStatus);
        ConsolePrintf("dCapacity : %08x\n", d.dCapacity);
        ConsolePrintf("wBlockSize : %08x\n", d.wBlockSize);
        ConsolePrintf("bSES_ArrayFlags: %08x\n", d.bSES_ArrayFlags);
        ConsolePrintf("bSES_ControlFlags: %08x\n", d.bSES_ControlFlags);
        ConsolePrintf("wBlockSize : %08x\n", d.wBlockSize);
    }
    ConsolePrintf("************\n");
}

namespace {
void PrintProcessors(const SAS_DEVICE_LIST* ps, bool fOther) {
    if (ps == nullptr) return;
    // The count is clamped to the list's capacity; a null list prints nothing.
    const uint8_t bCount = std::min(ps->bStpCount, SAS_MAX_STP_ENTRIES);
    for (uint8_t i = 0; i < bCount; ++i) {
        // Each raw entry is read in place as an STP record. The address bytes are printed in their
        // stored big-endian order.
        const auto* psRecord = reinterpret_cast<const SAS_STP_ENTRY*>(ps->aabStp[i]);
        if (fOther) ConsolePrintf("***STP From Expander Other Controller :\n");
        ConsolePrintf("bEnclosureNo: %02x\n", psRecord->bEnclosure);
        ConsolePrintf("bTargetId: %02x\n", psRecord->bTargetId);
        ConsolePrintf(fOther ? "Other SAS Address:\n" : "SAS Address:\n");
        for (uint8_t b : psRecord->abSASAddressBE) ConsolePrintf("%02x", b);
        ConsolePrintf("\n");
    }
}
}  // namespace

void DumpSasEnclosureLists() {
    ConsolePrintf("Current List:\n");
    // This controller's drive-side list comes first, then the other controller's list, whose
    // records carry an extra header line.
    PrintProcessors(pGetSASDriveInfoList(), false);
    PrintProcessors(pGetOCSASDriveInfoList(), true);
}

void DumpEnclosureTable() {
    const ENCLOSURE_TABLE* ps = pGetEnclosureTable();
    if (ps == nullptr) return;
    ConsolePrintf("***********************************\n");
    ConsolePrintf("bTotalNoOfDrives: %x\n", ps->bTotalNoOfDrives);
    ConsolePrintf("dTotalNoOfEnclosures: %x\n", ps->dTotalNoOfEnclosures);
    ConsolePrintf("dCurrentEnclosure: %x\n", ps->dCurrentEnclosure);
    // The count is clamped as on the information screen. Each identifier byte prints on its own
    // line.
    const uint32_t dCount = std::min<uint32_t>(ps->dTotalNoOfEnclosures, MAX_ENCLOSURES);
    for (uint32_t n = 0; n < dCount; ++n) {
        const ENCLOSURE& s = ps->asEnclosure[n];
        ConsolePrintf("bNoOfDrivePath: %x\n", s.bNoOfDrivePath);
        ConsolePrintf("bNoOfDrives: %x\n", s.bNoOfDrives);
        ConsolePrintf("bNoOfDrivesPresent: %x\n", s.bNoOfDrivesPresent);
        ConsolePrintf("bFirstDriveInList: %x\n", s.bFirstDriveInList);
        for (uint8_t b : s.abEclosureIdentifier) ConsolePrintf("asEnclosure[i].abEclosureIdentifier %x\n", b);
    }
    ConsolePrintf("***********************************\n");
}

}  // namespace fw
