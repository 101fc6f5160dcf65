// Start-up transcripts: the controller booted on a simulated board as an
// operator sees it on the console, for each host interface and for the
// start-up failures.
#include <gtest/gtest.h>

#include <string>

#include "executive/startup.h"
#include "executive/system_state.h"
#include "sim/board.h"

namespace {
namespace startup_test {
namespace {

// Simulated-time limit in nanoseconds (120 s) passed to every RunUntil call in BootController, one
// call for each boot attempt.
constexpr uint64_t kBootLimitNs = 120'000'000'000ull;

// What a boot left behind: the whole console text and the kind of stop that ended the run; every
// test checks both.
struct Boot {
    std::string text;
    sim::StopKind stop;
};

// Boots a controller and runs it until the main loop has announced itself
// or the controller stopped; a board reset restarts the firmware, as the
// board would.
Boot BootController(const sim::BoardConfig& config, int resetsAllowed = 0) {
    // A new board for each call, so no state carries from one test to the next.
    sim::Board board(config);
    // Set before Boot so that a reset raised by the firmware can be followed by another Boot that
    // enters the same controller code.
    board.SetResetEntry(&fw::ControllerEntry);
    board.Boot();
    for (;;) {
        // The predicate looks for the line end as CR LF, because the console writes every line
        // that way.
        sim::StopKind stop = board.RunUntil(
            [&] { return board.ConsoleText().find("Initialization Complete\r\n") != std::string::npos; }, kBootLimitNs);
        // Post-decrement: with resetsAllowed 1, the first reset boots again and the count drops to
        // 0, so a second reset is returned as a Reset stop; with the default 0, the first reset is
        // returned at once.
        if (stop == sim::StopKind::Reset && resetsAllowed-- > 0) {
            board.Boot();
            continue;
        }
        // The console text is kept across board.Boot(): the blank-FPGA test expects the lines
        // printed before the reboot at the start of the same text.
        return Boot{board.ConsoleText(), stop};
    }
}

// The console sends every line end as CR LF.
std::string Crlf(const std::string& text) {
    // Inserts '\r' before each '\n' and copies everything else, so "a\nb" becomes "a\r\nb"; an
    // empty string stays empty, and a '\r' already present is kept as it is.
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // The size check comes first, so the compare offset cannot wrap below zero; an empty tail
    // always matches.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Built from the firmware's own build date and time getters, so the expected banner does not
// depend on when the firmware was built.
std::string BuildStamp() { return std::string(fw::pGetBuildDate()) + " " + fw::pGetBuildTime(); }

// Lines common to every successful boot up to the SAS ports; wwnLabel goes before the fixed WWN,
// and startTime lets the reboot test move the start clock.
std::string Banner(const char* wwnLabel, const char* startTime = "09:00:00") {
    return std::string("IOP FPGA Version: 0x0112\n"
                       "Hardware Version: 0x0003\n"
                       "Initializing I2C Bus 1............Pass\n"
                       "\n\n") +
           wwnLabel + "20 00 00 a5 5a a0 00 01\n"
           "Controller Type: 0812\n"
           "F/W version: 0021 Dunra " +
           BuildStamp() +
           "\n"
           "\n"
           "Mon Jan 06 2025 " + startTime + "  Initialization Start\n"
           "Initializing PCI..................Pass\n"
           "Initializing PCI Express..........Pass\n"
           "Initializing Cache................Pass\n"
           "Initializing I2C Bus 0............Pass\n"
           "Initializing I2C Bus 1............Pass\n"
           "Initializing I2C Bus 2............Pass\n"
           "Initializing Battery...........Present\n"
           "Initializing SAS Ports............Pass\n";
}

// The console screen is cleared as the main loop starts.
const char* const kMainLoop = "Mon Jan 06 2025 09:00:51 Initialization Complete\n\x1b[2J";

// The default config has Fibre Channel host ports: the FC port search passes and the main loop
// starts at 09:00:51.
TEST(StartupTranscript, FibreChannelHostPorts) {
    Boot boot = BootController(sim::BoardConfig());
    EXPECT_EQ(boot.stop, sim::StopKind::Running);
    EXPECT_EQ(boot.text, Crlf(Banner("Controller WWN:") +
                              "Searching For FC Ports............Pass\n"
                              "Partner Controller.........Not Present\n"
                              "Loading Configuration.............Pass\n"
                              "Initializing Host Ports...........Pass\n" +
                              kMainLoop));
}

TEST(StartupTranscript, ScsiHostPorts) {
    sim::BoardConfig config;
    // Only the host interface changes; the expected text loses the FC port search line.
    config.hostInterface = sim::HostInterface::Scsi;
    Boot boot = BootController(config);
    EXPECT_EQ(boot.stop, sim::StopKind::Running);
    // The serial-number label needs the SAS host type, which the PCI set-up
    // finds only after the identity lines are printed.  Loading and
    // setting up both channels takes the start a second longer.
    EXPECT_EQ(boot.text, Crlf(Banner("Controller WWN:") +
                              "Partner Controller.........Not Present\n"
                              "Loading Configuration.............Pass\n"
                              "Initializing Host Ports...........Pass\n"
                              "Mon Jan 06 2025 09:00:52 Initialization Complete\n\x1b[2J"));
}

// The SAS target set-up prints its own blank-line-framed lines in place of the "Initializing Host
// Ports" line.
TEST(StartupTranscript, SasTargetHostPorts) {
    sim::BoardConfig config;
    config.hostInterface = sim::HostInterface::SasTarget;
    Boot boot = BootController(config);
    EXPECT_EQ(boot.stop, sim::StopKind::Running);
    EXPECT_EQ(boot.text, Crlf(Banner("Controller WWN:") +
                              "Partner Controller.........Not Present\n"
                              "Loading Configuration.............Pass\n"
                              "\nInitializing SAS Host Ports...........\n"
                              "\n SAS Host Ports Initialized\n" +
                              kMainLoop));
}

// With only the second host chip, port 0 reports Fail and port 1 Pass, both in the search and in
// the host-port set-up, and the boot still reaches the main loop at the usual time.
TEST(StartupTranscript, OnlyHostChipTwoFitted) {
    sim::BoardConfig config;
    config.hostChip1 = false;
    Boot boot = BootController(config);
    EXPECT_EQ(boot.stop, sim::StopKind::Running);
    EXPECT_EQ(boot.text, Crlf(Banner("Controller WWN:") +
                              "Searching For FC Ports............Fail\n"
                              "Host Port 0.......................Fail\n"
                              "Host Port 1.......................PassHostPort 2\n"
                              "Pass\n"
                              "Partner Controller.........Not Present\n"
                              "Loading Configuration.............Pass\n"
                              "Initializing Host Ports...........Fail\n"
                              "Host Port 0.......................Fail\n"
                              "Host Port 1.......................Pass\n"
                              "Pass\n" +
                              kMainLoop));
}

// With neither host chip the run stops as Halt; only the three search lines and the "E:Halt" mark
// are required, wherever they appear in the text.
TEST(StartupTranscript, NoHostChipHalts) {
    sim::BoardConfig config;
    config.hostChip1 = false;
    config.hostChip2 = false;
    Boot boot = BootController(config);
    EXPECT_EQ(boot.stop, sim::StopKind::Halt);
    EXPECT_NE(boot.text.find(Crlf("Searching For FC Ports............Fail\n"
                                  "Host Port 0.......................Fail\n"
                                  "Host Port 1.......................Fail\n")),
              std::string::npos);
    EXPECT_NE(boot.text.find("E:Halt"), std::string::npos);
}

TEST(StartupTranscript, UnsupportedMemorySizeFallsBackTo32MB) {
    sim::BoardConfig config;
    // 0x03000000 (48 MB) is refused, and the firmware falls back to 0x02000000 (32 MB).
    config.memorySize = 0x03000000;
    Boot boot = BootController(config);
    EXPECT_EQ(boot.stop, sim::StopKind::Running);
    // rfind with position 0 is a starts-with test: the fallback message must come before the FPGA
    // version line.
    EXPECT_EQ(boot.text.rfind(Crlf("Using default System Memory size of 32MB.\nIOP FPGA Version: 0x0112\n"), 0), 0u);
    EXPECT_EQ(fw::dGetSystemMemorySize(), 0x02000000u);
}

TEST(StartupTranscript, OldBootBlockTakesTheMemorySizeBelowTheLoadAddress) {
    sim::BoardConfig config;
    // A version-1 boot block.
    config.bootBlockVersion = 1;
    Boot boot = BootController(config);
    EXPECT_EQ(boot.stop, sim::StopKind::Running);
    EXPECT_EQ(fw::dGetSystemMemorySize(), 0x04000000u);
    // Without stack words in the block the built-in stacks stay.
    EXPECT_EQ(fw::ExceptionStackTable[0], 0x00050060u);
    // The built-in stacks start at 0x50060 and are 0x4000 apart: 0x50060 + 7 * 0x4000 = 0x6C060.
    EXPECT_EQ(fw::ExceptionStackTable[7], 0x0006C060u);
}

TEST(StartupTranscript, BootBlockVersion3ReplacesTheExceptionStacks) {
    // Default config; here the stacks start at 0x70060 with the same 0x4000 step, so entry 7 is
    // 0x8C060.
    Boot boot = BootController(sim::BoardConfig());
    EXPECT_EQ(boot.stop, sim::StopKind::Running);
    EXPECT_EQ(fw::ExceptionStackTable[0], 0x00070060u);
    EXPECT_EQ(fw::ExceptionStackTable[7], 0x00070060u + 7 * 0x4000);
}

TEST(StartupTranscript, BlankFpgaIsProgrammedAndTheBoardRebootsOnce) {
    sim::BoardConfig config;
    config.fpgaProgrammed = false;
    // One reset is allowed: the first pass programs the FPGA and resets, and the second pass must
    // reach the main loop.
    Boot boot = BootController(config, 1);
    EXPECT_EQ(boot.stop, sim::StopKind::Running);
    // Both passes share one transcript; the second start is at 09:00:02 and ends at 09:00:53, two
    // seconds after the plain FC boot's 09:00:51.
    EXPECT_EQ(boot.text, Crlf("Programming IOP FPGA..............Pass\n"
                              "Rebooting due to power-on reset\n" +
                              // the clock ran on through the two seconds before the reboot
                              Banner("Controller WWN:", "09:00:02") +
                              "Searching For FC Ports............Pass\n"
                              "Partner Controller.........Not Present\n"
                              "Loading Configuration.............Pass\n"
                              "Initializing Host Ports...........Pass\n"
                              "Mon Jan 06 2025 09:00:53 Initialization Complete\n\x1b[2J"));
}

TEST(StartupTranscript, DeadPciBusIdlesForever) {
    sim::BoardConfig config;
    config.pciFault = true;
    Boot boot = BootController(config);
    // The firmware stops making progress without halting, and the run ends as Idle.
    EXPECT_EQ(boot.stop, sim::StopKind::Idle);
    // EndsWith makes sure nothing is printed after the failing line; the streamed text shows the
    // whole transcript when the check fails.
    EXPECT_TRUE(EndsWith(boot.text, Crlf("Initializing PCI..................Fail\n"))) << boot.text;
}

TEST(StartupTranscript, UntrainedPciExpressLinkIdlesForever) {
    sim::BoardConfig config;
    config.pciExpressFault = true;
    Boot boot = BootController(config);
    EXPECT_EQ(boot.stop, sim::StopKind::Idle);
    // PCI must pass first, so this fault is reached only at the PCI Express step.
    EXPECT_TRUE(EndsWith(boot.text, Crlf("Initializing PCI..................Pass\n"
                                         "Initializing PCI Express..........Fail\n")))
        << boot.text;
}

TEST(StartupTranscript, StuckI2cBusIdlesForever) {
    // Only buses 0 and 2 are faulted here; a fresh config on each pass leaves exactly one bus
    // stuck.
    for (unsigned unit : {0u, 2u}) {
        // Labels any failure with the bus number being tried.
        SCOPED_TRACE(unit);
        sim::BoardConfig config;
        config.i2cFault[unit] = true;
        Boot boot = BootController(config);
        EXPECT_EQ(boot.stop, sim::StopKind::Idle);
        std::string line = "Initializing I2C Bus " + std::to_string(unit) + "............Fail\n";
        EXPECT_TRUE(EndsWith(boot.text, Crlf(line))) << boot.text;
    }
}

}  // namespace

}  // namespace startup_test
}  // namespace
