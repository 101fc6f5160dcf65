// Write collapse batches: completed together after their flush, retried
// together when it fails, finished with the flush's sense on the third
// failure, and never grown past their table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "executive/kernel_entry.h"
#include "executive/kernel_queue.h"
#include "executive/queue_target_commands.h"
#include "executive/startup.h"
#include "executive/types.h"
#include "sas/sas_scsi_path.h"
#include "sas/write_collapse.h"
#include "sim/board.h"

namespace {
namespace write_collapse_test {
namespace {

using namespace fw;

constexpr uint8_t kTarget = 5;

class WriteCollapseTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitKernelEntryPools();
        InitKernelQueue();
        InitIwcq();
    }
    KERNEL_ENTRY* Post(uint8_t bOpcode) {
        KERNEL_ENTRY* ps = nullptr;
        EXPECT_EQ(bAllocKernelEntries(0, 1, &ps), STATUS_OK);
        ps->wTargetId = kTarget;
        ps->abCdb[0] = bOpcode;
        ps->bPortCode = PORT_CODE_INITIATOR;
        ps->bPrimaryState = PS_AT_CHIP;
        IwcqRecordPosted(ps);
        return ps;
    }
    // A batch of writes, each answered as asked, then its flush answered.
    std::vector<KERNEL_ENTRY*> Batch(uint8_t bWrites, bool fAnswerAll, bool fFlushFails) {
        std::vector<KERNEL_ENTRY*> v;
        for (uint8_t i = 0; i < bWrites; ++i) v.push_back(Post(0x2A));
        for (size_t i = 0; i < v.size(); ++i) {
            if (fAnswerAll || i + 1 < v.size()) IwcqWriteAnswered(v[i], FALSE);
        }
        KERNEL_ENTRY* psSync = Post(0x35);
        if (fFlushFails) {
            psSync->lFlags |= KE_FLAG_SENSE_PRESENT;
            psSasFields(psSync)->bSenseKey = 3;
        }
        v.push_back(psSync);
        return v;
    }

    sim::Board board;
};

TEST_F(WriteCollapseTest, BatchOutcomes) {
    struct Case {
        const char* pszName;
        bool fAnswerAll, fFlushFails;
        uint8_t fExpectedResult, bExpectedWriteState;
    } const aCases[] = {
        {"good", true, false, TRUE, PS_COMPLETED},
        {"flush before the last answer", false, false, FALSE, PS_AT_CHIP_ALTERNATE},
        {"failed flush", true, true, TRUE, PS_NEW_COMMAND},
    };
    for (const Case& c : aCases) {
        InitIwcq();
        auto v = Batch(3, c.fAnswerAll, c.fFlushFails);
        EXPECT_EQ(fIwcqFlushCompleted(v.back()), c.fExpectedResult) << c.pszName;
        EXPECT_EQ(v[0]->bPrimaryState, c.bExpectedWriteState) << c.pszName;
        if (c.fExpectedResult == TRUE) {
            EXPECT_EQ(psGetIwcq(kTarget)->wEntries, 0) << c.pszName;
        }
    }
}

TEST_F(WriteCollapseTest, ThirdFailureFinishesWithTheFlushSense) {
    for (uint8_t bRound = 0; bRound < 3; ++bRound) {
        auto v = Batch(2, true, true);
        ASSERT_EQ(fIwcqFlushCompleted(v.back()), TRUE);
        if (bRound < 2) {
            EXPECT_EQ(v[0]->bPrimaryState, PS_NEW_COMMAND);
            EXPECT_EQ(psGetIwcq(kTarget)->bRetries, bRound + 1);
        } else {
            EXPECT_EQ(v[0]->bPrimaryState, PS_PARKED_5B);
            EXPECT_NE(v[0]->lFlags & KE_FLAG_SENSE_PRESENT, 0u);
            EXPECT_EQ(psSasFields(v[0])->bSenseKey, 3);
            EXPECT_EQ(psGetIwcq(kTarget)->bRetries, 0);
        }
    }
}

TEST_F(WriteCollapseTest, AdaptiveSizingFollowsTheBatches) {
    for (uint8_t fAdaptive : {TRUE, FALSE}) {
        InitIwcq();
        SetIwcqAdaptive(fAdaptive);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(fIwcqFlushCompleted(Batch(3, true, false).back()), TRUE);
        EXPECT_EQ(psGetIwcq(kTarget)->bDepth, fAdaptive == TRUE ? 3 : 16);
        EXPECT_EQ(psGetIwcq(kTarget)->bTime, fAdaptive == TRUE ? 1 : 5);
    }
}

TEST_F(WriteCollapseTest, FullBatchAdmitsNoMoreWrites) {
    for (uint16_t i = 0; i < IWCQ_BATCH_SLOTS; ++i) {
        ASSERT_EQ(fIwcqAdmitWrite(kTarget), TRUE);
        Post(0x2A);
    }
    EXPECT_EQ(fIwcqAdmitWrite(kTarget), FALSE);
    KERNEL_ENTRY* ps = Post(0x2A);   // recorded anyway: left out, not written past the table
    EXPECT_EQ(psGetIwcq(kTarget)->wEntries, IWCQ_BATCH_SLOTS);
    EXPECT_EQ(ps->lFlags & KE_FLAG_WRITE_COLLAPSE, 0u);
}

// The console dump lists each queue holding writes: its counts, every
// slot (an empty one dashed) and the flush.
TEST_F(WriteCollapseTest, DumpListsEachQueueWithWrites) {
    KERNEL_ENTRY* psFirst = Post(0x2A);
    KERNEL_ENTRY* psSecond = Post(0x2A);
    IwcqWriteAnswered(psFirst, TRUE);   // failed: its slot is emptied
    IwcqWriteAnswered(psSecond, FALSE);
    KERNEL_ENTRY* psSync = Post(0x35);
    board.ClearConsoleText();
    ShowIwcqInformation();
    char ac[160];
    std::string sExpected = "Iwcq Information: \r\n";
    std::snprintf(ac, sizeof ac, "Target %02x: 0002 entries, 0002 responses, 00 retries, %08x\r\n", kTarget,
                  static_cast<unsigned>(psGetIwcq(kTarget)->dFlags));
    sExpected += ac;
    sExpected += "Optimisation: 05 ms, 10 depth\r\n----: --------\r\n";
    std::snprintf(ac, sizeof ac, "%04x: f:%08x%08x ps:%02x\r\n", psSecond->wIndex,
                  static_cast<unsigned>(psSecond->lFlags >> 32), static_cast<unsigned>(psSecond->lFlags),
                  psSecond->bPrimaryState);
    sExpected += ac;
    std::snprintf(ac, sizeof ac, "%04x: f:%08x%08x (sync)\r\n", psSync->wIndex, static_cast<unsigned>(psSync->lFlags >> 32),
                  static_cast<unsigned>(psSync->lFlags));
    sExpected += ac;
    sExpected += "H: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\r\n";
    EXPECT_EQ(board.ConsoleText(), sExpected);
}

// Where an entry stands on the initiator queue's rings: the times its index
// waits to be sent plus the times it waits as completed.
unsigned TimesOnTheRings(const KERNEL_ENTRY* ps) {
    const KERNEL_QUEUE* q = psGetInitiatorKernelQueue();
    unsigned n = 0;
    for (uint16_t p = q->wNewCmdOut; p != q->wNewCmdIn; p = uint16_t((p + 1) % KERNEL_QUEUE_SLOTS)) {
        n += q->awNewCmdRing[p] == ps->wIndex;
    }
    for (uint16_t p = q->wCmdComplOut; p != q->wCmdComplIn; p = uint16_t((p + 1) % KERNEL_QUEUE_SLOTS)) {
        n += q->awCmdComplRing[p] == ps->wIndex;
    }
    return n;
}

// A write taken back from its drive (sent again, to the drive's new target
// id or after a reset, or ended with the drive's other commands) leaves its
// batch: the batch's flush, answered later, neither completes nor repeats
// it a second time, and the batch ends rather than wait for an answer that
// now goes elsewhere.
TEST_F(WriteCollapseTest, AWriteTakenBackFromItsDriveLeavesItsBatch) {
    constexpr uint8_t kNewTarget = 9;
    struct Path {
        const char* pszName;
        void (*pfnTakeBack)();
    } const aPaths[] = {
        {"requeued", [] { RequeuePortEntries(PORT_CODE_INITIATOR, kTarget, kNewTarget); }},
        {"aborted", [] { AbortPortEntries(PORT_CODE_INITIATOR, kTarget); }},
        {"failed", [] { FailQueueTargetCommands(PORT_CODE_INITIATOR, kTarget); }},
        {"reposted", [] { RepostQueueTargetCommands(PORT_CODE_INITIATOR, kTarget, ALL_TARGETS); }},
    };
    for (const Path& p : aPaths) {
        for (bool fSecondAnswered : {true, false}) {
            SCOPED_TRACE(std::string(p.pszName) + (fSecondAnswered ? ", both answered" : ", one answered"));
            InitKernelEntryPools();
            InitKernelQueue();
            InitIwcq();
            KERNEL_ENTRY* psFirst = Post(0x2A);
            KERNEL_ENTRY* psSecond = Post(0x2A);
            IwcqWriteAnswered(psFirst, FALSE);
            if (fSecondAnswered) IwcqWriteAnswered(psSecond, FALSE);
            KERNEL_ENTRY* psSync = Post(0x35);
            p.pfnTakeBack();
            EXPECT_EQ(TimesOnTheRings(psFirst), 1u);
            EXPECT_EQ(TimesOnTheRings(psSecond), 1u);
            EXPECT_EQ(psFirst->lFlags & KE_FLAG_WRITE_COLLAPSE, 0u);
            EXPECT_EQ(psSecond->lFlags & KE_FLAG_WRITE_COLLAPSE, 0u);
            // The flush comes back (sent again, or ended with the rest).
            EXPECT_EQ(fIwcqFlushCompleted(psSync), TRUE);
            EXPECT_EQ(psGetIwcq(kTarget)->wEntries, 0);
            EXPECT_EQ(TimesOnTheRings(psFirst), 1u);
            EXPECT_EQ(TimesOnTheRings(psSecond), 1u);
        }
    }
}

}  // namespace

}  // namespace write_collapse_test
}  // namespace
