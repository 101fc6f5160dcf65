// The debug information dump on a started controller: to the console, and
// into the capture buffer the management protocol uploads.
#include <gtest/gtest.h>

#include <string>

#include "console_board.h"
#include "eventlog/debug_dump.h"
#include "executive/system_state.h"
#include "executive/types.h"
#include "executive/work_flags.h"

namespace {
namespace debug_dump_test {
namespace {

using consoletest::ConsoleBoard;

// Each test gets a newly booted board, so no capture buffer or print mode carries over from
// another test.
class DebugDump : public ::testing::Test {
protected:
    void SetUp() override { c.Boot(); }
    // Starts the dump and lets the controller run it to its end.
    std::string Run(uint8_t bMode) {
        // Clearing first leaves only the dump's own output in the returned text, not what boot or
        // the menus printed before.
        c.board.ClearConsoleText();
        fw::SetPrintOutputMode(bMode);
        // The board runs until the dump work flag is no longer TRUE, or until the run reaches the
        // 60'000'000'000 bound.
        c.board.RunUntil([] { return fw::fGetDebugDumpWork() != fw::TRUE; }, 60'000'000'000ull);
        c.Settle();
        return consoletest::Lines(c.board.ConsoleText());
    }
    ConsoleBoard c;
};

TEST_F(DebugDump, ToTheConsoleEveryPartInItsOrder) {
    const std::string s = Run(fw::PRINT_OUTPUT_CONSOLE);
    size_t i = 0;
    // Each search starts where the previous marker was found, so the markers must appear in this
    // order; one that appears only earlier in the text fails.
    for (const char* psz : {"Configuration: ", "\nEnd Of Configuration\n", "\n\nDrive List:\n",
                            "\nDrive Command Time Log:\n", "\n\nHost List:\n", "\nHost Command Time Log:",
                            "\n\nEnclosure Information:\n", "\n\nController 0 Debug Information:\n", "\nK:",
                            "Rank and LUN Current Data Counters:", "Controller 0 Information:\n",
                            "\nEnd Of Controller Information\n", "Controller 0 Statistics\n", "\nEnd Of Statistics\n",
                            "Event Log (Controller 0)\n", "End Of Event Log\n"}) {
        const size_t iAt = s.find(psz, i);
        // On failure this prints the missing marker and up to 2000 characters from the last match,
        // which shows what came instead.
        ASSERT_NE(iAt, std::string::npos) << psz << "\n" << s.substr(i, 2000);
        i = iAt;
    }
    // The dump must end with the completion banner and the key prompt and nothing after them.
    const std::string sEnd = "End Of Event Log\n\n\nDiagnostic Dump Complete\n\nPress any key to continue...\n";
    ASSERT_GE(s.size(), sEnd.size());
    EXPECT_EQ(s.substr(s.size() - sEnd.size()), sEnd);
    EXPECT_EQ(fw::bGetPrintOutputMode(), fw::PRINT_OUTPUT_CONSOLE);
}

TEST_F(DebugDump, IntoTheCaptureOnlyThenReady) {
    ASSERT_EQ(fw::bAllocateCaptureBuffer(), fw::STATUS_OK);
    // In capture mode nothing reaches the console, so the run returns an empty text.
    EXPECT_EQ(Run(fw::PRINT_OUTPUT_CAPTURE), "");
    EXPECT_EQ(fw::fIsDebugCaptureReady(), fw::TRUE);
    // Once the capture is ready, the output mode is back to the console.
    EXPECT_EQ(fw::bGetPrintOutputMode(), fw::PRINT_OUTPUT_CONSOLE);
    const uint8_t* pb = fw::pGetCaptureBuffer();
    const uint32_t dLength = fw::dGetCaptureLength();
    // The sealed length leads the text.
    EXPECT_EQ(pb[0] | pb[1] << 8 | pb[2] << 16 | static_cast<uint32_t>(pb[3]) << 24, dLength);
    // The text starts right after the four length bytes and runs for exactly the sealed length.
    const std::string sText = consoletest::Lines(std::string(reinterpret_cast<const char*>(pb) + 4, dLength));
    EXPECT_NE(sText.find("\nEnd Of Configuration\n"), std::string::npos);
    EXPECT_NE(sText.find("End Of Event Log\n"), std::string::npos);
    // The completion banner and key prompt are console-only: the capture holds the dump itself
    // without them.
    EXPECT_EQ(sText.find("Diagnostic Dump Complete"), std::string::npos);
}

}  // namespace

}  // namespace debug_dump_test
}  // namespace
