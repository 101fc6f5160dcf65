// Stopping the controller.  Every path masks interrupts before it touches
// the chips, so no FIQ service runs during the close-down, and prints with
// the polled output, so its lines appear even with the console ring full.
#include "executive/stop.h"

#include "cache/cache.h"
#include "config/host_port_tables.h"
#include "console/console_menu.h"
#include "eventlog/event_log.h"
#include "executive/buffer_pages.h"
#include "executive/console_output.h"
#include "executive/interrupt_controller.h"
#include "executive/system_state.h"
#include "executive/tick.h"
#include "executive/types.h"
#include "executive/work_flags.h"
#include "fc/drive_loop_watch.h"
#include "hw/fpga.h"
#include "hw/interrupt_controller.h"
#include "hw/hw.h"
#include "partner/partner_link.h"
#include "platform/battery.h"
#include "platform/i2c.h"
#include "platform/pci.h"
#include "sas/sas_drive.h"
#include "target/stage_rings.h"
#include "target/target_engine.h"

namespace fw {

namespace {

// Diagnostics level at or above which ShutdownController leaves the SAS expanders enabled; the
// test is >=, so level 4 itself already skips them.
constexpr uint8_t MANUFACTURE_DIAGNOSTICS_LEVEL = 4;

// Coarse tick written by SetShutdownStartTime, which StartShutdown calls as its last step;
// dGetShutdownStartTime returns it unchanged.
uint32_t s_dShutdownStartTime;
// The orderly stop ends in a reset rather than a shutdown.
uint8_t s_fResetWhenStopped = FALSE;

// Only FC and SAS-target host interfaces get a host-side stop; any other interface type leaves the
// host side untouched.
void StopHostSide() {
    if (bGetHostInterfaceType() == HOST_INTERFACE_FC) {
        DisableHostChipInterrupts();
    } else if (bGetHostInterfaceType() == HOST_INTERFACE_SAS_TARGET) {
        StopSasTargetController();
    }
}

// The close-down shutdown and halt share once the expanders are dealt with.
void StopChips() {
    // Stops the drive-side SAS controller before the host side, then clears the ready indicators
    // and turns the hardware watchdog off.
    SpinDelayMs(1000);
    StopDriveSideSasController();
    StopHostSide();
    SetReadyIndicators(FALSE);
    SetHardwareWatchdog(FALSE);
}

// The empty loop keeps control here even if HwEnterEndlessState returns, which the noreturn
// attribute requires.
[[noreturn]] void EnterEndlessState(HwEndlessState eState) {
    HwEnterEndlessState(eState);
    for (;;) {
    }
}

// The watchdog goes off before at least two seconds of spin delays (four 500 ms waits, plus 100 ms
// when journals are cleared), with a dot printed per stage as progress.
void ResetBoard(bool fClearJournals) {
    SetHardwareWatchdog(FALSE);
    DisableInterrupts();
    DebugPrintf("\n\n\nResetting Controller\n\n\n");
    DebugPrintf(".");
    SpinDelayMs(500);
    DisableSasExpanders(FALSE);
    DebugPrintf(".");
    SpinDelayMs(500);
    StopDriveSideSasController();
    DebugPrintf(".");
    SpinDelayMs(500);
    StopHostSide();
    DebugPrintf(".");
    SpinDelayMs(500);
    DebugPrintf("\n\n");
    // True from ResetController clears both controllers' NVRAM queue data; false from
    // ResetControllerKeepJournals keeps the queues and the preservation pattern.
    if (fClearJournals) {
        ClearOwnNvramQueueData();
        ClearPartnerNvramQueueData();
        SpinDelayMs(100);
    }
    PostEvent(87);
    // The pattern tells the next start that the data banks kept their
    // contents; journal slots still valid point into them, so it stays.
    if (fClearJournals) ClearPreservationPattern();
    SetInitializationComplete(FALSE);
    bInitI2cUnit1(TRUE);
    // Read-modify-write sets only the board-reset bit and keeps the other FPGA control bits; it
    // comes after the journal and pattern handling above.
    Reg16Write(FPGA_CONTROL, static_cast<uint16_t>(Reg16Read(FPGA_CONTROL) | FPGA_CONTROL_BOARD_RESET));
}

}  // namespace

void StartShutdown() {
    s_fResetWhenStopped = FALSE;
    SetShutdownPending(TRUE);
    // Host port records are cleared only while drive loops are marked started; a repeated
    // StartShutdown finds the flag FALSE and skips this.
    if (fGetDriveLoopsStarted() == TRUE) {
        SetDriveLoopsStarted(FALSE);
        ClearHostPortRecords();
    }
    ReleaseLunQueuesForShutdown();
    SetControllerStopping(TRUE);
    SetShutdownStartTime();
}

void StartControllerReset() {
    StartShutdown();
    // Set after StartShutdown, because StartShutdown clears the flag to FALSE.
    s_fResetWhenStopped = TRUE;
}

void FinishControllerStop() {
    // With a reset requested, the journal-keeping reset runs first; ShutdownController is reached
    // only if that call returns.
    if (s_fResetWhenStopped == TRUE) ResetControllerKeepJournals();
    ShutdownController();
}

void SetShutdownStartTime() { s_dShutdownStartTime = dGetCoarseTick(); }

uint32_t dGetShutdownStartTime() { return s_dShutdownStartTime; }

void ShutdownController() {
    // The watchdog goes off first, since the probe and the 100 ms, 1000 ms and StopChips 1000 ms
    // waits that follow add up to over two seconds.
    SetHardwareWatchdog(FALSE);
    // A lone controller probes every drive of both drive loops once more,
    // as its bring-up did, so each drive sees its initiator before it goes.
    if (fIsDualControllerActive() != TRUE) ProbeDriveLoopsAtShutdown(STATUS_OK, STATUS_OK);
    DebugPrintf("\n\nShutting Down Controller\n\n");
    SpinDelayMs(100);
    DisableInterrupts();
    // Posted after interrupts are masked, with the shutdown reason as its last argument.
    PostEvent(88, 0, bGetShutdownReason());
    SetInitializationComplete(FALSE);
    bInitI2cUnit1(TRUE);
    // Host chips 1 and 2 are shut down on PCI before the one-second wait and the expander step.
    ShutdownHostChipPci(1, TRUE);
    ShutdownHostChipPci(2, TRUE);
    SpinDelayMs(1000);
    if (bGetDiagnosticsModeLevel() >= MANUFACTURE_DIAGNOSTICS_LEVEL) {
        DebugPrintf("Manufacture Shutdown: Will not disable SAS Expanders!\n");
    } else {
        DisableSasExpanders(FALSE);
    }
    StopChips();
    // The battery step and console log drain run after every chip is stopped and just before the
    // endless state.
    BatteryShutdownStep();
    DrainConsoleLogForStop();
    EnterEndlessState(HW_ENDLESS_SHUTDOWN);
}

void ResetController() { ResetBoard(true); }

void ResetControllerKeepJournals() { ResetBoard(false); }

// Unlike shutdown, halt disables the expanders at any diagnostics level, posts no event and prints
// its banner before masking interrupts.
void HaltController() {
    DebugPrintf("\n\n\nE:Halt\n\n\n");
    DisableInterrupts();
    SpinDelayMs(1000);
    DisableSasExpanders(FALSE);
    StopChips();
    EnterEndlessState(HW_ENDLESS_HALT);
}

namespace {

// Each format holds one %08x, filled with the value Cp6Read returns for the row's register.
struct CP6_DUMP_ROW {
    const char* pszFormat;
    CP6_REGISTER sRegister;
};

// The interrupt controller registers, in the order the dump shows them.
constexpr CP6_DUMP_ROW s_asInterruptRegisters[] = {
    {"INTBASE: %08x\n", INTC_INTBASE},
    {"INTSIZE: %08x\n\n", INTC_INTSIZE},
    {"IINTVEC: %08x\n", INTC_IINTVEC},
    {"FINTVEC: %08x\n", INTC_FINTVEC},
    {"IPIPNDR: %08x\n", INTC_IPIPNDR},
    {"INTPND0: %08x\n", {0, INTC_INTPND}},
    {"INTPND1: %08x\n", {1, INTC_INTPND}},
    {"INTPND2: %08x\n", {2, INTC_INTPND}},
    {"INTPND3: %08x\n", {3, INTC_INTPND}},
    {"INTCTL0: %08x\n", {0, INTC_INTCTL}},
    {"INTCTL1: %08x\n", {1, INTC_INTCTL}},
    {"INTCTL2: %08x\n", {2, INTC_INTCTL}},
    {"INTCTL3: %08x\n", {3, INTC_INTCTL}},
    {"INTSTR0: %08x\n", {0, INTC_INTSTR}},
    {"INTSTR1: %08x\n", {1, INTC_INTSTR}},
    {"INTSTR2: %08x\n", {2, INTC_INTSTR}},
    {"INTSTR3: %08x\n", {3, INTC_INTSTR}},
    {"IINTSRC0:%08x\n", {0, INTC_IINTSRC}},
    {"IINTSRC1:%08x\n", {1, INTC_IINTSRC}},
    {"Reread:  %08x\n", {1, INTC_IINTSRC}},
    {"IINTSRC2:%08x\n", {2, INTC_IINTSRC}},
    {"IINTSRC3:%08x\n\n", {3, INTC_IINTSRC}},
    {"FINTSRC0:%08x\n", {0, INTC_FINTSRC}},
    {"FINTSRC1:%08x\n", {1, INTC_FINTSRC}},
    {"FINTSRC2:%08x\n", {2, INTC_FINTSRC}},
    {"FINTSRC3:%08x\n", {3, INTC_FINTSRC}},
    {"IPR0:    %08x\n", {0, INTC_IPR}},
    {"IPR1:    %08x\n", {1, INTC_IPR}},
    {"IPR2:    %08x\n", {2, INTC_IPR}},
    {"IPR3:    %08x\n", {3, INTC_IPR}},
    {"IPR4:    %08x\n", {4, INTC_IPR}},
    {"IPR5:    %08x\n", {5, INTC_IPR}},
    {"IPR6:    %08x\n", {6, INTC_IPR}},
    {"IPR7:    %08x\n", {7, INTC_IPR}},
};

// With 8 words (32 bytes) per row, the 0x600 bytes before the gap take 48 rows, and the other 24
// rows start at the gap end, covering 0xFFD81500 up to 0xFFD81800.
constexpr uint32_t ARM_REGS_BASE = 0xFFD80000;
constexpr uint32_t ARM_REGS_GAP_START = 0xFFD80600;
constexpr uint32_t ARM_REGS_GAP_END = 0xFFD81500;
constexpr uint32_t ARM_REGS_ROWS = 72;

// Registers whose read has side effects on the board.
bool IsUnreadable(uint32_t dAddress) { return dAddress == 0xFFD801A4 || dAddress == 0xFFD801AC; }

}  // namespace

// Always prints with the polled output; the Reread row reads IINTSRC1 a second time straight after
// the first.
void DumpInterruptRegisters() {
    DebugPrintf("\n\n*********************\n");
    DebugPrintf("\n Interrupt Registers\n");
    DebugPrintf("*********************\n");
    DebugPrintf("\n");
    // Rows print in table order, one register read each.
    for (const CP6_DUMP_ROW& s : s_asInterruptRegisters) {
        DebugPrintf(s.pszFormat, static_cast<unsigned>(Cp6Read(s.sRegister.bCrn, s.sRegister.bCrm)));
    }
}

void DumpArmRegs(uint8_t fPolled) {
    // Only TRUE selects polled DebugPrintf; any other value prints through ConsolePrintf.
    void (*pfnPrint)(const char*, ...) = fPolled == TRUE ? DebugPrintf : ConsolePrintf;
    pfnPrint("ARM Regs:\n");
    uint32_t dAddress = ARM_REGS_BASE;
    for (uint32_t dRow = 0; dRow < ARM_REGS_ROWS; ++dRow) {
        // The jump is exact because rows advance in 0x20 steps and 0x600 is a multiple of 0x20.
        if (dAddress == ARM_REGS_GAP_START) dAddress = ARM_REGS_GAP_END;
        // Only the low 16 bits print, so 0xFFD81500 shows as "1500:".
        pfnPrint("%04x:", static_cast<unsigned>(dAddress & 0xFFFF));
        for (uint32_t i = 0; i < 8; ++i, dAddress += 4) {
            // Listed addresses print as xxxxxxxx and are never read, keeping the columns aligned.
            if (IsUnreadable(dAddress)) {
                pfnPrint(" xxxxxxxx");
            } else {
                pfnPrint(" %08x", static_cast<unsigned>(Reg32Read(dAddress)));
            }
        }
        pfnPrint("\n");
    }
    pfnPrint("\n\n");
}

}  // namespace fw
