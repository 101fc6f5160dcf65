// The initiator kernel queue: pushes at tail and head, peeks, the scan with
// holes and its compaction, the full ring, the counters, and a loop-back that
// plays the drive side.
#include <gtest/gtest.h>

#include <vector>

#include "executive/kernel_entry.h"
#include "executive/kernel_queue.h"
#include "executive/timers.h"
#include "executive/types.h"
#include "sim/board.h"

namespace {
namespace kernel_queue_test {
namespace {

using fw::KERNEL_ENTRY;
// Every queue call in this file goes to the initiator port, except the calls with 0x62, which
// check how a port that is not the initiator reads back.
constexpr uint8_t Q = fw::PORT_CODE_INITIATOR;

// SetUp reinitialises the kernel entry pool and the callback pool before each test. The full-ring
// test shows that the pool init also empties the queue, so each test starts with both rings empty
// and both out positions at 0.
class KernelQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        fw::InitKernelEntryPool();
        fw::InitCallbackPool();
    }
    // Allocates one entry and marks it PS_NEW_COMMAND. The peek table shows that bPeekKernelEntry
    // only reports used entries in that state.
    static KERNEL_ENTRY* NewCommand() {
        KERNEL_ENTRY* ps = nullptr;
        EXPECT_EQ(fw::bAllocKernelEntries(0, 1, &ps), fw::STATUS_OK);
        ps->bPrimaryState = fw::PS_NEW_COMMAND;
        return ps;
    }
    // Gives read-only access to the raw ring, so tests can check slot contents and the in and out
    // positions directly.
    static const fw::KERNEL_QUEUE& Queue() { return *fw::psGetInitiatorKernelQueue(); }
    sim::Board board;
};

// Pushing at the head steps the out position back one slot. From 0 that wraps to 4096, the last of
// the ring's 4097 slots. The head entry is seen first, and one dequeue moves out from 4096 round
// to 0, where the tail entry waits.
TEST_F(KernelQueueTest, PushAtHeadFromSlotZeroWrapsToTheLastSlot) {
    KERNEL_ENTRY* psTail = NewCommand();
    KERNEL_ENTRY* psHead = NewCommand();
    ASSERT_EQ(fw::QueueKernelEntry(Q, psTail->wIndex), fw::STATUS_OK);
    ASSERT_EQ(fw::QueueKernelEntryAtHead(Q, psHead->wIndex), fw::STATUS_OK);
    EXPECT_EQ(Queue().wNewCmdOut, 4096);
    EXPECT_EQ(Queue().awNewCmdRing[4096], psHead->wIndex);
    // A push at either end adds to both the new-command count and the total commands.
    EXPECT_EQ(fw::wGetNewCommandCount(Q), 2);
    EXPECT_EQ(fw::wGetTotalCommands(Q), 2);
    KERNEL_ENTRY* ps = nullptr;
    ASSERT_EQ(fw::bPeekKernelEntry(Q, &ps), fw::STATUS_FOUND);
    EXPECT_EQ(ps, psHead);
    fw::DequeueKernelEntry(Q);
    ASSERT_EQ(fw::bPeekKernelEntry(Q, &ps), fw::STATUS_FOUND);
    EXPECT_EQ(ps, psTail);
    EXPECT_EQ(Queue().wNewCmdOut, 0);
}

// A peek reports FOUND only for a used entry in the state its ring expects: PS_NEW_COMMAND on the
// new-command ring, PS_COMPLETED on the completion ring.
TEST_F(KernelQueueTest, PeekRefusesWhatIsNotWaitingThere) {
    struct Case {
        const char* pszWhat;
        uint8_t bState;
        uint8_t fUsed;
        bool fCompletionRing;
        uint8_t bExpected;
    };
    const Case cases[] = {
        {"new command", fw::PS_NEW_COMMAND, fw::TRUE, false, fw::STATUS_FOUND},
        {"completed on new ring", fw::PS_COMPLETED, fw::TRUE, false, fw::STATUS_NOT_FOUND},
        {"free entry", fw::PS_NEW_COMMAND, fw::FALSE, false, fw::STATUS_NOT_FOUND},
        {"completed", fw::PS_COMPLETED, fw::TRUE, true, fw::STATUS_FOUND},
        {"new command on completion ring", fw::PS_NEW_COMMAND, fw::TRUE, true, fw::STATUS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // This empties the rings as well, so the "empty" check before each push holds for every
        // case.
        fw::InitKernelEntryPool();
        KERNEL_ENTRY* psEntry = NewCommand();
        // The allocated entry is overwritten to build the case under test.
        psEntry->bPrimaryState = c.bState;
        psEntry->fUsed = c.fUsed;
        KERNEL_ENTRY* ps = nullptr;
        if (c.fCompletionRing) {
            EXPECT_EQ(fw::bPeekCompletedEntry(Q, &ps), fw::STATUS_NOT_FOUND) << "empty";
            fw::QueueKernelEntryComplete(Q, psEntry->wIndex);
            EXPECT_EQ(fw::bPeekCompletedEntry(Q, &ps), c.bExpected) << c.pszWhat;
        } else {
            EXPECT_EQ(fw::bPeekKernelEntry(Q, &ps), fw::STATUS_NOT_FOUND) << "empty";
            fw::QueueKernelEntry(Q, psEntry->wIndex);
            EXPECT_EQ(fw::bPeekKernelEntry(Q, &ps), c.bExpected) << c.pszWhat;
        }
        // The out pointer is compared only on FOUND, because the test sets no expectation for it
        // otherwise.
        if (c.bExpected == fw::STATUS_FOUND) {
            EXPECT_EQ(ps, psEntry);
        }
    }
}

TEST_F(KernelQueueTest, CompactionKeepsTheWaitingOnesInOrder) {
    // Start the ring near its end so that the compaction also wraps.
    for (int i = 0; i < 4094; i++) {
        // Skipping on an empty ring moves only the out position. After 4094 skips it stands at
        // 4094, and the compaction on the empty ring brings the in position there too.
        fw::SkipKernelEntry(Q);
    }
    fw::CompactKernelQueue(Q);  // empty: the tail follows the head
    ASSERT_EQ(Queue().wNewCmdIn, 4094);
    std::vector<KERNEL_ENTRY*> entries;
    for (int i = 0; i < 5; i++) {
        // With 4097 slots, the five entries land in slots 4094, 4095, 4096, 0 and 1.
        entries.push_back(NewCommand());
        ASSERT_EQ(fw::QueueKernelEntry(Q, entries.back()->wIndex), fw::STATUS_OK);
    }
    // The back end takes the second and fourth and steps over the others.
    const uint16_t wHead = fw::wGetNewCommandOutPos(Q);
    const bool afTake[5] = {false, true, false, true, false};
    for (bool fTake : afTake) {
        if (fTake) fw::DequeueKernelEntry(Q); else fw::SkipKernelEntry(Q);
    }
    // The entries taken from slots 4095 and 0 leave holes. Rewinding out to the first of the five
    // makes the compaction scan all of them.
    fw::SetNewCommandOutPos(Q, wHead);
    fw::CompactKernelQueue(Q);

    EXPECT_EQ(fw::wGetNewCommandCount(Q), 3);
    const uint16_t awExpected[3] = {entries[0]->wIndex, entries[2]->wIndex, entries[4]->wIndex};
    uint16_t wSlot = wHead;
    for (uint16_t wIndex : awExpected) {
        EXPECT_EQ(Queue().awNewCmdRing[wSlot], wIndex) << wSlot;
        // This mirrors the ring's wrap: 4096 + 1 becomes 0.
        wSlot = (wSlot + 1) % fw::KERNEL_QUEUE_SLOTS;
    }
    // The three kept entries fill 4094..4096, so the in position lands on 0. Slots 0 and 1, freed
    // by the compaction, must read KERNEL_QUEUE_EMPTY_SLOT.
    EXPECT_EQ(Queue().wNewCmdIn, wSlot);
    for (int i = 0; i < 2; i++, wSlot = (wSlot + 1) % fw::KERNEL_QUEUE_SLOTS) {
        EXPECT_EQ(Queue().awNewCmdRing[wSlot], fw::KERNEL_QUEUE_EMPTY_SLOT);
    }
}

TEST_F(KernelQueueTest, FullRingAndForeignIndicesAreRefused) {
    // 4097 slots and 4096 entries: only an index pushed twice can fill the ring.
    ASSERT_EQ(fw::QueueKernelEntryAtHead(Q, 0), fw::STATUS_OK);
    // Every index is pushed without being allocated, and each push still succeeds. The fill
    // therefore depends only on the slot count.
    for (uint16_t w = 0; w < fw::KERNEL_ENTRY_COUNT; w++) ASSERT_EQ(fw::QueueKernelEntry(Q, w), fw::STATUS_OK);
    const uint16_t wCount = fw::wGetNewCommandCount(Q);
    EXPECT_EQ(wCount, 4097);
    EXPECT_EQ(fw::QueueKernelEntry(Q, 7), fw::STATUS_RETRY);
    EXPECT_EQ(fw::QueueKernelEntryAtHead(Q, 7), fw::STATUS_RETRY);
    EXPECT_EQ(fw::wGetNewCommandCount(Q), wCount);
    // The head push at the start wrapped out to 4096, so index 0 sits in that slot.
    EXPECT_EQ(Queue().awNewCmdRing[4096], 0);

    fw::InitKernelEntryPool();
    // 4096 is one past the last entry index. That index and 0xFFFF are refused with STATUS_RETRY
    // on both rings and leave both counts at 0.
    for (uint16_t w : {uint16_t{4096}, uint16_t{0xFFFF}}) {
        EXPECT_EQ(fw::QueueKernelEntry(Q, w), fw::STATUS_RETRY);
        EXPECT_EQ(fw::QueueKernelEntryComplete(Q, w), fw::STATUS_RETRY);
    }
    EXPECT_EQ(fw::wGetNewCommandCount(Q), 0);
    EXPECT_EQ(fw::wGetCommandCompleteCount(Q), 0);
}

TEST_F(KernelQueueTest, CountersStopAtZeroAndOtherQueuesReadEmpty) {
    // Each of these calls meets an empty queue. The total stays at 0 rather than wrapping, and
    // neither out position moves.
    fw::DecrementTotalCommands(Q);
    fw::DequeueKernelEntry(Q);
    fw::DequeueCompletedEntry(Q);
    EXPECT_EQ(fw::wGetTotalCommands(Q), 0);
    EXPECT_EQ(Queue().wNewCmdOut, 0);
    EXPECT_EQ(Queue().wCmdComplOut, 0);

    KERNEL_ENTRY* ps = NewCommand();
    // The push to port 0x62 reports STATUS_OK, yet nothing is counted on the initiator or on 0x62.
    // Every getter for that port reads 0, the out position reads 0xFFFF and the peek finds
    // nothing.
    EXPECT_EQ(fw::QueueKernelEntry(0x62, ps->wIndex), fw::STATUS_OK);
    EXPECT_EQ(fw::wGetNewCommandCount(Q), 0);
    EXPECT_EQ(fw::wGetNewCommandCount(0x62), 0);
    EXPECT_EQ(fw::wGetTotalCommands(0x62), 0);
    EXPECT_EQ(fw::wGetCommandCompleteCount(0x62), 0);
    EXPECT_EQ(fw::wGetNewCommandOutPos(0x62), 0xFFFF);
    EXPECT_EQ(fw::bPeekKernelEntry(0x62, &ps), fw::STATUS_NOT_FOUND);
    EXPECT_EQ(fw::bPeekOtherQueueEntry(), fw::STATUS_NOT_FOUND);
}

// The drive side in miniature: commands go out on the new-command ring, come
// back on the completion ring, and each completion pops one callback of the
// mother, the last pushed first.
std::vector<int> g_aiCalls;
// Each callback records its number, so the order of the calls can be checked.
void First(KERNEL_ENTRY*) { g_aiCalls.push_back(1); }
void Second(KERNEL_ENTRY*) { g_aiCalls.push_back(2); }
void Third(KERNEL_ENTRY*) { g_aiCalls.push_back(3); }

TEST_F(KernelQueueTest, LoopBackThroughTheDriveSide) {
    g_aiCalls.clear();
    KERNEL_ENTRY* psMother = NewCommand();
    psMother->psMother = psMother;
    // The mother's callbacks form a stack: First, then Second, then Third on top.
    for (auto pfn : {First, Second, Third}) ASSERT_EQ(fw::bPushCompletionCallback(psMother, pfn), fw::STATUS_OK);
    KERNEL_ENTRY* psChildren[3];
    for (KERNEL_ENTRY*& psChild : psChildren) {
        psChild = NewCommand();
        psChild->psMother = psMother;
        ASSERT_EQ(fw::QueueKernelEntry(Q, psChild->wIndex), fw::STATUS_OK);
    }
    // Three children are queued on the new-command ring. Each QueueKernelEntry also raised the
    // total, which reaches 3.
    psMother->wChildrenOutstanding = 3;

    // Drive side: take each new command to the chip, then complete it.
    KERNEL_ENTRY* ps = nullptr;
    std::vector<KERNEL_ENTRY*> atChip;
    while (fw::bPeekKernelEntry(Q, &ps) == fw::STATUS_FOUND) {
        fw::DequeueKernelEntry(Q);
        ps->bPrimaryState = fw::PS_AT_CHIP;
        atChip.push_back(ps);
    }
    ASSERT_EQ(atChip.size(), 3u);
    for (KERNEL_ENTRY* psDone : atChip) {
        // The state is set before the push because bPeekCompletedEntry only reports PS_COMPLETED
        // entries.
        psDone->bPrimaryState = fw::PS_COMPLETED;
        ASSERT_EQ(fw::QueueKernelEntryComplete(Q, psDone->wIndex), fw::STATUS_OK);
    }
    EXPECT_EQ(fw::wGetCommandCompleteCount(Q), 3);

    // Back end: one callback of the mother per completion.
    std::vector<KERNEL_ENTRY*> completed;
    while (fw::bPeekCompletedEntry(Q, &ps) == fw::STATUS_FOUND) {
        completed.push_back(ps);
        // Each completion takes one command off the total, so the total is back at 0 after the
        // third.
        fw::DecrementTotalCommands(Q);
        fw::DequeueCompletedEntry(Q);
        KERNEL_ENTRY* psOwner = ps->psMother;
        psOwner->wChildrenOutstanding--;
        // The pop returns the last callback pushed and calls it on the mother. The three
        // completions therefore give 3, 2, 1, and pCallbackTop ends null.
        fw::pPopCompletionCallback(psOwner)(psOwner);
        fw::FreeKernelEntries(ps);
    }
    EXPECT_EQ(completed, std::vector<KERNEL_ENTRY*>(psChildren, psChildren + 3));
    EXPECT_EQ(g_aiCalls, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(psMother->pCallbackTop, nullptr);
    EXPECT_EQ(psMother->wChildrenOutstanding, 0);
    EXPECT_EQ(fw::wGetTotalCommands(Q), 0);
    EXPECT_EQ(fw::wGetCommandCompleteCount(Q), 0);
    // Each child is freed after its callback, so only the mother stays allocated.
    EXPECT_EQ(fw::wGetKernelEntriesUsed(), 1);
}

}  // namespace

}  // namespace kernel_queue_test
}  // namespace
