// A seeded campaign of configuration changes on a pair under host reads and
// writes of every LUN through both controllers (pair_changes.h).  Each seed
// makes kChangesPerSeed changes one after the other, each saved at either
// controller: an array grown by one or two drives (RAID 5 or RAID 6),
// another array made with a logical drive, written and read, and deleted,
// an array's cache setting changed, a spare added and a member pulled, or
// a logical drive grown.  Writes to the arrays not being
// changed run across every save.  Now and then a controller is cut at a
// seeded moment of the change: after the save (inside the commit or just
// past it), or in the restripe, the master (which runs it) or the other,
// at its record's NVRAM store of a row, in a drive write or by time, or in
// a rebuild onto a spare, by time or inside a store of its record; the
// survivor serves on, finishes what the change started, and the cut one
// joins again.  After each change every command was answered, no read
// returned what was not written last, and every block reads back through
// each controller; at the end the drives hold every array in its geometry.
#pragma once

#include <random>
#include <string>

#include "config/address_translation.h"
#include "pair_changes.h"

namespace fw_b {
struct SEGMENT_MAP;
void BuildLdFreeSpaceMap(const CONFIG_IMAGE* psImage, uint8_t fStoreUsed, SEGMENT_MAP* psMap);
}  // namespace fw_b

namespace dual {

constexpr int kChangesPerSeed = 3;

class PairChangesCampaign : public PairUnderChanges, public ::testing::WithParamInterface<int> {
protected:
    enum class Change { Expand, MakeAndDelete, CacheSetting, SpareAndRebuild, GrowLogicalDrive };

    void SetUp() override {
        seed.seed(static_cast<uint32_t>(GetParam()) * 7919u + 5u);
        ASSERT_NO_FATAL_FAILURE(StartPair(static_cast<uint32_t>(GetParam()) + 300u));
    }
    uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(seed() % n); }

    void RunChange(int i) {
        if (!story.empty()) log += story + "\n";
        story = "seed " + std::to_string(GetParam()) + " change " + std::to_string(i) + ":";
        Change c = static_cast<Change>(Pick(5));
        if ((c == Change::Expand || c == Change::SpareAndRebuild) && unused.empty()) c = Change::CacheSetting;
        if (c == Change::MakeAndDelete && unused.size() < 2) c = Change::CacheSetting;
        if (c == Change::GrowLogicalDrive && GrownArray() < 0) c = unused.empty() ? Change::CacheSetting : Change::Expand;
        switch (c) {
        case Change::Expand: ASSERT_NO_FATAL_FAILURE(GrowOne()); break;
        case Change::MakeAndDelete: ASSERT_NO_FATAL_FAILURE(MakeAndDelete()); break;
        case Change::CacheSetting: ASSERT_NO_FATAL_FAILURE(ChangeCacheSetting()); break;
        case Change::SpareAndRebuild: ASSERT_NO_FATAL_FAILURE(SpareAndRebuild()); break;
        case Change::GrowLogicalDrive: ASSERT_NO_FATAL_FAILURE(GrowLogicalDrive()); break;
        }
        ++changes;
    }
    // Both controllers serve on once more: every block reads back through
    // each, and the drives hold every array once both caches are empty.
    void EndSeed() {
        ASSERT_NO_FATAL_FAILURE(Drain());
        ASSERT_NO_FATAL_FAILURE(ExpectNothingWrong());
        ASSERT_NO_FATAL_FAILURE(ExpectEveryArrayOnDrives());
    }

    // ---- the changes --------------------------------------------------------

    // An array grows; the master, the other or neither is cut in the
    // restripe.
    void GrowOne() {
        // RAID 5 or RAID 6 by one or two drives, RAID 10 by a pair.
        uint8_t bArray = static_cast<uint8_t>(Pick(3));
        if (bArray == 2 && unused.size() < 2) bArray = 0;
        const unsigned added = bArray == 2 ? 2 : std::min<unsigned>(1 + Pick(2), unsigned(unused.size()));
        const bool fSaveOnB = Pick(2) == 1;
        const uint32_t who = Pick(3);   // 0 none, 1 controller 0 (the master), 2 controller 1
        const Moment m = static_cast<Moment>(Pick(3));
        // Anywhere in the restripe of some 32 rows: one of its record stores
        // (13 bytes each), of its drive writes, or of its first 400 ms.
        const uint32_t k = m == Moment::RowStore    ? 1 + Pick(13 * uint32_t(kArrayRows))
                           : m == Moment::StepWrite ? 1 + Pick(4 * uint32_t(kArrayRows))
                                                    : 1 + Pick(400);
        ASSERT_TRUE(Expand(fSaveOnB, bArray, added)) << story << Consoles();
        if (who != 0) {
            const bool fB = who == 2;
            story += " cut " + std::string(fB ? "1 " : "0 ") + MomentName(m, k);
            const auto moment = ArmCut(fB, m, k, bArray);
            (void)RunTraffic([&] { return moment() || ExpansionDone(false); }, 60'000 * kMs);
            if (moment()) {
                story += " at row " + std::to_string(X(false).lWrite / RowDataBlocksOf(arrays[bArray]));
                ASSERT_NO_FATAL_FAILURE(CutAndServeOn(fB, [&] { return ExpansionDone(!fB); }));
                DrivesAtSpeed();
                ASSERT_NO_FATAL_FAILURE(ExpectGrown(!fB, bArray));
                ASSERT_NO_FATAL_FAILURE(JoinAgain(fB));
                return;
            }
            Disarm();
            story += " (the restripe ended first)";
        }
        ASSERT_TRUE(RunTraffic([&] { return ExpansionDone(false) && ExpansionDone(true); }, 300'000 * kMs))
            << story << ": the restripe never ended" << Consoles();
        DrivesAtSpeed();
        ASSERT_NO_FATAL_FAILURE(CheckBoth());
        ASSERT_NO_FATAL_FAILURE(ExpectGrown(false, bArray));
    }

    // Another array (a mirrored pair of unused drives) and a logical drive
    // on it, saved; its LUN written and read among the others; then the
    // array deleted, saved.  Either save may lose a controller.
    void MakeAndDelete() {
        const std::vector<unsigned> slots = {unused[0], unused[1]};
        const uint16_t n = uint16_t(arrays.size());
        fw::CONFIG_RANK_RECORD request{};
        request.bRaidLevel = fw::RAID_LEVEL_10;
        request.bDriveCount = 2;
        request.wChunkSize = 128;
        request.bCachePolicy = fw::POLICY_WRITE_BACK | fw::POLICY_MIRROR;
        request.fCacheFlushArray = fw::FALSE;
        request.fInitialized = fw::FALSE;
        request.wWriteThreshold = 5;
        std::memset(request.acArrayName, ' ', sizeof request.acArrayName);
        for (size_t m = 0; m < slots.size(); ++m) {
            const auto w = roadtest::DriveWwn(chassis, slots[m]);
            std::memcpy(request.aabMemberWwn[m], w.data(), 8);
        }
        const bool fMade = SaveAndMaybeCut(
            [&](const FirmwareCalls& f) {
                if (f.createArray(&request) != fw::STATUS_OK) return false;
                // The logical drive on the new array's free extent: one unit.
                fw::SEGMENT_MAP map{};
                BuildFreeSpaceMap(f, &map);
                for (uint32_t e = 0; e < map.dEntryCount; ++e) {
                    if (map.asEntry[e].wRank != n || map.asEntry[e].wSizeUnits == 0) continue;
                    return f.createLd(1, uint16_t(e), kBlock, 0x0F, nullptr) == fw::STATUS_OK;
                }
                return false;
            },
            "array " + std::to_string(n) + " made");
        if (!fMade) return;
        if (RankCount() != arrays.size() + 1) {
            story += " (not made)";
            return;
        }
        // Its blocks hold what the drives held: nothing is known of them
        // until written.
        traffic->SetLun(n, kNewLunBlocks, false);
        (void)RunTraffic([] { return false; }, (100 + Pick(400)) * kMs);
        traffic->Retire(n);
        ASSERT_NO_FATAL_FAILURE(Drain());
        // A deletion whose commit a cut cut short is saved again, uncut.
        for (int tries = 0; tries < 2 && RankCount() == arrays.size() + 1; ++tries) {
            if (!SaveAndMaybeCut(
                    [&](const FirmwareCalls& f) {
                        f.deleteArray(uint8_t(n));
                        f.setModified(fw::TRUE);
                        return true;
                    },
                    "array " + std::to_string(n) + " deleted", tries == 0)) {
                return;
            }
        }
        ASSERT_EQ(RankCount(), arrays.size()) << story << ": the array stayed";
    }

    // An array's write-back turned off or on again.
    void ChangeCacheSetting() {
        const uint8_t bArray = static_cast<uint8_t>(Pick(uint32_t(arrays.size())));
        (void)SaveAndMaybeCut(
            [&](const FirmwareCalls& f) {
                f.scratch()->asRank[bArray].bCachePolicy ^= fw::POLICY_WRITE_BACK;
                f.setModified(fw::TRUE);
                return true;
            },
            "array " + std::to_string(bArray) + " write-back flipped");
    }

    // An unused drive made a spare (automatic rebuild on), then a member of
    // one array pulled: the array rebuilds onto the spare while the hosts
    // go on; the master, the other or neither is cut in the rebuild: in
    // the first second after the pull (the spare chosen, the start counting
    // down), or inside one of its stores of the rebuild record (the start,
    // a region retired, the partner's news of them).
    void SpareAndRebuild() {
        const unsigned spare = unused.front();
        const auto wwn = roadtest::DriveWwn(chassis, spare);
        if (!SaveAndMaybeCut(
                [&](const FirmwareCalls& f) {
                    f.scratch()->sHeader.fAutoRebuild = fw::TRUE;
                    if (f.addSpare(wwn.data(), fw::GLOBAL_SPARE) != fw::STATUS_OK) return false;
                    f.setModified(fw::TRUE);
                    return true;
                },
                "slot " + std::to_string(spare) + " a spare", false)) {
            return;
        }
        unused.erase(unused.begin());
        const uint16_t n = uint16_t(Pick(uint32_t(arrays.size())));
        PlannedArray& p = arrays[n];
        const unsigned m = Pick(unsigned(p.slots.size()));
        const uint32_t who = Pick(3);
        const uint32_t at = Pick(2000);
        const Moment moment = at < 1000 ? Moment::Time : Moment::RebuildStore;
        const uint32_t k = at < 1000 ? 1 + at : 1 + 2 * (at - 1000);
        story += ", array " + std::to_string(n) + " member " + std::to_string(m) + " (slot " +
                 std::to_string(p.slots[m]) + ") pulled";
        chassis.Pull(p.slots[m]);
        p.slots[m] = spare;
        traffic->Mark("a member pulled");
        // The hosts go on for a while; the rest of the rebuild runs without them.
        traffic->budget = kRebuildCommands;
        struct Unbounded {
            LunTraffic& t;
            ~Unbounded() { t.budget = UINT64_MAX; }
        } unbounded{*traffic};
        const auto rebuilt = [this, n, m, wwn](bool fB) {
            const fw::CONFIG_IMAGE* ps = ImageOf(fB);
            return ps != nullptr && std::memcmp(ps->asRank[n].aabMemberWwn[m], wwn.data(), 8) == 0 &&
                   Fw(fB).rankState(uint8_t(n)) == fw::RANK_STATE_OPTIMAL && Fw(fB).rebuildPending() != fw::TRUE;
        };
        if (who != 0) {
            const bool fB = who == 2;
            story += " cut " + std::string(fB ? "1 " : "0 ") + MomentName(moment, k);
            const auto cut = ArmCut(fB, moment, k, n);
            (void)RunTraffic([&] { return cut() || (rebuilt(false) && rebuilt(true)); }, 60'000 * kMs);
            if (cut()) {
                ASSERT_NO_FATAL_FAILURE(CutAndServeOn(fB, [&] { return rebuilt(!fB); }));
                ASSERT_NO_FATAL_FAILURE(JoinAgain(fB));
                return;
            }
            Disarm();
            story += " (the rebuild ended first)";
        }
        ASSERT_TRUE(RunTraffic([&] { return rebuilt(false) && rebuilt(true); }, 300'000 * kMs))
            << story << ": the rebuild never ended" << Consoles();
        ASSERT_NO_FATAL_FAILURE(CheckBoth());
    }
    // The logical drive of an array that has grown takes the new space,
    // which holds zeros, as the operator's tools write it: its one segment
    // to the array's end.
    int GrownArray() const {
        for (size_t n = 0; n < arrays.size(); ++n) {
            if (traffic->luns[n].known.size() < arrays[n].lBlocks) return int(n);
        }
        return -1;
    }
    void GrowLogicalDrive() {
        const uint16_t n = uint16_t(GrownArray());
        const uint64_t lBlocks = arrays[n].lBlocks;
        if (!SaveAndMaybeCut(
                [&](const FirmwareCalls& f) {
                    fw::LD_SEGMENT& seg = f.scratch()->asLd[n].asSegment[0];
                    seg.lLastOffset = lBlocks - 1;
                    seg.lEnd = seg.lStart + lBlocks - 1;
                    f.setModified(fw::TRUE);
                    return true;
                },
                "logical drive " + std::to_string(n) + " grown")) {
            return;
        }
        bool fGrown = false;
        const bool fB = a->board.poweredOff();
        (void)OnProcessor(SideOf(fB).board, [&] { fGrown = Fw(fB).image()->asLd[n].asSegment[0].lLastOffset + 1 == lBlocks; });
        if (!fGrown) {
            story += " (not grown)";
            return;
        }
        traffic->Grow(n, lBlocks);
    }

    // ---- saves and cuts -----------------------------------------------------

    // The edit saved at either controller; unless told not to, two times in
    // three a controller is cut up to 300 ms after the save (inside the commit or past it).
    // Once the change is in (or the survivor settled): both serve again and
    // every block reads back.  False when the edit was refused.
    bool SaveAndMaybeCut(const std::function<bool(const FirmwareCalls&)>& edit, const std::string& what,
                         bool fMayCut = true) {
        const bool fSaveOnB = Pick(2) == 1;
        const uint32_t who = fMayCut ? Pick(3) : 0;
        const uint32_t ms = 1 + Pick(300);
        if (!SaveOn(fSaveOnB, edit, what)) {
            ADD_FAILURE() << story << ": the edit was refused" << Consoles();
            return false;
        }
        if (who != 0) {
            const bool fB = who == 2;
            story += " cut " + std::string(fB ? "1 " : "0 ") + MomentName(Moment::Time, ms);
            const auto moment = ArmCut(fB, Moment::Time, ms, 0);
            (void)RunTraffic(moment, 60'000 * kMs);
            CutNowAndServeOn(fB);
            JoinAgain(fB);
            return !HasFatalFailure();
        }
        if (!RunTraffic([&] { return ConfigIdle(fSaveOnB); }, 120'000 * kMs)) {
            ADD_FAILURE() << story << ": the commit never ended" << Consoles();
            return false;
        }
        CheckBoth();
        return !HasFatalFailure();
    }
    void CutNowAndServeOn(bool fB) {
        ASSERT_NO_FATAL_FAILURE(CutAndServeOn(fB, [] { return true; }));
    }
    // The controller given is cut; the survivor's host goes on until
    // `done` holds on it and its commits rest; every command answered, no
    // read wrong, and every block reads back through the survivor.
    void CutAndServeOn(bool fB, const std::function<bool()>& done) {
        CutNow(fB);
        ASSERT_TRUE(RunTraffic([&] { return done() && ConfigIdle(!fB); }, 300'000 * kMs))
            << story << ": the survivor never settled" << Consoles();
        ASSERT_NO_FATAL_FAILURE(Drain());
        ASSERT_NO_FATAL_FAILURE(ExpectNothingWrong());
        ASSERT_NO_FATAL_FAILURE(ReadAllThrough(!fB));
    }
    void JoinAgain(bool fB) {
        ASSERT_NO_FATAL_FAILURE(Rejoin(SideOf(fB), fB ? *hostB : *hostA)) << story;
        ASSERT_NO_FATAL_FAILURE(ReadAllThrough(false));
        ASSERT_NO_FATAL_FAILURE(ReadAllThrough(true));
    }
    void CheckBoth() {
        ASSERT_NO_FATAL_FAILURE(Drain());
        ASSERT_NO_FATAL_FAILURE(ExpectNothingWrong());
        ASSERT_NO_FATAL_FAILURE(ReadAllThrough(false));
        ASSERT_NO_FATAL_FAILURE(ReadAllThrough(true));
    }
    // The array has grown on the controller given: its image holds the new
    // geometry and no expansion.
    void ExpectGrown(bool fB, uint8_t bArray) {
        uint8_t bDrives = 0, fActive = fw::TRUE;
        uint64_t lCapacity = 0;
        ASSERT_TRUE(OnProcessor(SideOf(fB).board, [&] {
            const fw::CONFIG_IMAGE* ps = Fw(fB).image();
            bDrives = ps->asRank[bArray].bDriveCount;
            lCapacity = ps->asRank[bArray].lLastOffset + 1;
            fActive = ps->sHeader.fExpansionActive;
        }));
        EXPECT_EQ(bDrives, arrays[bArray].slots.size()) << story;
        EXPECT_EQ(lCapacity, grownBlocks) << story;
        EXPECT_EQ(fActive, fw::FALSE) << story;
    }
    // The arrays the image of a running controller holds.
    size_t RankCount() {
        const bool fB = a->board.poweredOff();
        uint16_t w = 0;
        (void)OnProcessor(SideOf(fB).board, [&] { w = Fw(fB).image()->sHeader.wRankCount; });
        return w;
    }
    static void BuildFreeSpaceMap(const FirmwareCalls& f, fw::SEGMENT_MAP* psMap) {
        if (&f == &CallsOf(false)) {
            fw::BuildLdFreeSpaceMap(f.scratch(), fw::FALSE, psMap);
        } else {
            fw_b::BuildLdFreeSpaceMap(reinterpret_cast<const fw_b::CONFIG_IMAGE*>(f.scratch()), fw::FALSE,
                                      reinterpret_cast<fw_b::SEGMENT_MAP*>(psMap));
        }
    }

    static constexpr uint64_t kNewLunBlocks = 4096;
    static constexpr uint64_t kRebuildCommands = 600;
    std::mt19937 seed;
    unsigned changes = 0;
    std::string log;   // the changes made before the current one
};

}  // namespace dual
