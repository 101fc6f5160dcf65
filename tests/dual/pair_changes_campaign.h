// A seeded campaign of configuration changes on a pair under host reads and
// writes of every LUN through both controllers (pair_changes.h).  Each seed
// makes kChangesPerSeed changes one after the other (the test suite its
// first alone), each saved at either controller: an array grown by one or
// two drives (RAID 5, RAID 6, RAID 10 by a pair), the RAID 5 grown by a
// sub-array into a RAID 50 and a RAID 50 by a drive for each sub-array,
// another array made with a logical drive, written and read, and deleted, an
// array's cache setting changed, a logical drive grown into its grown array,
// a spare added and a member rebuilt onto it, or two spares and two members
// of the RAID 6 lost, the second during the first one's rebuild.  Writes to
// the arrays not being changed run across every save.  Now and then a
// controller is cut at a seeded moment of the change: after the save (inside
// the commit or just past it), in a rebuild (by time, inside a store of its
// record or at a point of the second member's), or from the save of an
// expansion on (in its commit or its restripe), the master (which runs it)
// or the other, at its record's NVRAM store of a row, in a drive write or by
// time; the survivor serves on and finishes what the change started, and the
// cut one joins again: once it is over, or powered on while the restripe
// still runs.  After each change every command was answered, no read returned
// what was not written last, and every block reads back through each
// controller; at the end the drives hold every array in its geometry.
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
// The test suite runs seeds 0 to kTestSeeds - 1, one of each first change;
// the bench the seeds from there on.
constexpr int kTestSeeds = 8;

class PairChangesCampaign : public PairUnderChanges, public ::testing::WithParamInterface<int> {
protected:
    enum class Change {
        Expand,
        ExpandCutMasterRejoinEarly,
        Raid50,
        Raid6SecondLoss,
        ExpandCutOtherRejoinEarly,
        SpareAndRebuild,
        MakeAndDelete,
        CacheSetting,
        GrowLogicalDrive,
        Count
    };
    // A seed's first change is of the kind its number names (every kind
    // but the growth of a logical drive, which needs a grown array), so that
    // any run of that many seeds makes each; the rest are drawn.
    static constexpr unsigned kFirstChanges = static_cast<unsigned>(Change::GrowLogicalDrive);
    static_assert(kFirstChanges == kTestSeeds);

    void SetUp() override {
        seed.seed(static_cast<uint32_t>(GetParam()) * 7919u + 5u);
        copySeed.seed(static_cast<uint32_t>(GetParam()) * 104729u + 3u);
        ASSERT_NO_FATAL_FAILURE(StartPair(static_cast<uint32_t>(GetParam()) + 300u));
    }
    uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(seed() % n); }

    void RunChange(int i) {
        if (!story.empty()) log += story + "\n";
        story = "seed " + std::to_string(GetParam()) + " change " + std::to_string(i) + ":";
        touched = kNoArray;
        Change c = i == 0 ? static_cast<Change>(unsigned(GetParam()) % kFirstChanges)
                          : static_cast<Change>(Pick(static_cast<uint32_t>(Change::Count)));
        if (c == Change::GrowLogicalDrive && GrownArray() < 0) c = Change::Expand;
        if (c == Change::Raid6SecondLoss && unused.size() < 2) c = Change::SpareAndRebuild;
        if (c == Change::MakeAndDelete && unused.size() < 2) c = Change::CacheSetting;
        if (c != Change::CacheSetting && c != Change::GrowLogicalDrive && unused.empty()) c = Change::CacheSetting;
        switch (c) {
        case Change::Expand: ASSERT_NO_FATAL_FAILURE(GrowOne(Pick(3), false)); break;
        case Change::ExpandCutMasterRejoinEarly: ASSERT_NO_FATAL_FAILURE(GrowOne(1, true)); break;
        case Change::ExpandCutOtherRejoinEarly: ASSERT_NO_FATAL_FAILURE(GrowOne(2, true)); break;
        case Change::Raid50: ASSERT_NO_FATAL_FAILURE(GrowRaid50()); break;
        case Change::MakeAndDelete: ASSERT_NO_FATAL_FAILURE(MakeAndDelete()); break;
        case Change::CacheSetting: ASSERT_NO_FATAL_FAILURE(ChangeCacheSetting()); break;
        case Change::SpareAndRebuild: ASSERT_NO_FATAL_FAILURE(SpareAndRebuild()); break;
        case Change::Raid6SecondLoss: ASSERT_NO_FATAL_FAILURE(Raid6SecondLoss()); break;
        case Change::GrowLogicalDrive: ASSERT_NO_FATAL_FAILURE(GrowLogicalDrive()); break;
        case Change::Count: break;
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

    // An array grows: a RAID 5 or RAID 6 by one or two drives, a RAID 10 by
    // a pair, a RAID 50 by a drive for each sub-array; `who` is cut (0
    // none, 1 controller 0, the master, 2 the other).
    void GrowOne(uint32_t who, bool fRejoinEarly) {
        uint8_t bArray = static_cast<uint8_t>(Pick(3));
        const auto needs = [&](uint8_t n) {
            const PlannedArray& p = arrays[n];
            return p.bLevel == fw::RAID_LEVEL_10 ? 2u : p.bLevel == fw::RAID_LEVEL_50 ? unsigned(p.bSubRanks) : 1u;
        };
        if (unused.size() < needs(bArray)) bArray = 1;
        const PlannedArray& p = arrays[bArray];
        const unsigned added = p.bLevel == fw::RAID_LEVEL_10 || p.bLevel == fw::RAID_LEVEL_50
                                   ? needs(bArray)
                                   : std::min<unsigned>(1 + Pick(2), unsigned(unused.size()));
        ASSERT_NO_FATAL_FAILURE(Grow(bArray, added, 0, who, fRejoinEarly));
    }
    // The RAID 5 (array 0) takes a sub-array of as many drives as it has
    // and becomes a RAID 50; a RAID 50 already, it takes a drive for each
    // sub-array.
    void GrowRaid50() {
        const PlannedArray& p = arrays[0];
        const unsigned perSubRank = unsigned(p.slots.size()) / p.bSubRanks;
        if (p.bLevel == fw::RAID_LEVEL_5 && unused.size() >= perSubRank) {
            ASSERT_NO_FATAL_FAILURE(Grow(0, perSubRank, 1, Pick(3), false));
        } else if (p.bLevel == fw::RAID_LEVEL_50 && unused.size() >= p.bSubRanks &&
                   p.slots.size() + p.bSubRanks <= kMostMembers) {
            ASSERT_NO_FATAL_FAILURE(Grow(0, p.bSubRanks, 0, Pick(3), false));
        } else {
            ASSERT_NO_FATAL_FAILURE(GrowOne(Pick(3), false));
        }
    }

    // The array takes `added` unused drives (as that many sub-arrays, when
    // asked).  The cut of `who` is armed before the save, at a seeded
    // moment from there on: inside the commit or anywhere in the restripe,
    // at one of its record stores, in one of its drive writes or by time.
    // The survivor settles what the commit had reached: the array grown
    // and restriped, or (the save made on the controller cut, the cut
    // inside its commit) the change gone with the cut.  The cut one joins
    // again once the restripe is over or, with `fRejoinEarly`, up to
    // kRejoinWithinMs after the cut, while the restripe still runs.
    void Grow(uint8_t bArray, unsigned added, uint8_t bSubRanks, uint32_t who, bool fRejoinEarly) {
        focus = bArray;
        const bool fSaveOnB = Pick(2) == 1;
        static constexpr Moment kRestripeMoments[] = {Moment::RowStore, Moment::StepWrite, Moment::Time};
        const Moment m = kRestripeMoments[Pick(3)];
        const size_t drivesBefore = arrays[bArray].slots.size();
        const uint32_t rows = uint32_t(kArrayRows);
        const uint32_t k = m == Moment::RowStore    ? 1 + Pick(kRecordStoreBytes * (rows + 2))
                           : m == Moment::StepWrite ? 1 + Pick(uint32_t(drivesBefore + added) * rows)
                                                    : 1 + Pick(kRestripeWithinMs);
        const uint32_t rejoinMs = Pick(kRejoinWithinMs);
        growing = NewDrives(added);
        const fw::EXPANSION_REQUEST request = ExpansionOf(chassis, bArray, growing, bSubRanks);
        const bool fB = who == 2;
        std::function<bool()> moment = [] { return false; };
        touched = bArray;
        if (who != 0) moment = fCopyCuts ? ArmCopyCutDrawn(fB, kExpansionCommits) : ArmCut(fB, m, k, bArray);
        if (!SaveOn(fSaveOnB, [&](const FirmwareCalls& f) { return f.expandArray(&request) == fw::STATUS_OK; },
                    GrowthName(bArray, added, bSubRanks))) {
            ADD_FAILURE() << story << ": the expansion was refused" << Consoles();
            return;
        }
        const auto grownOn = [&](bool fOn) {
            const fw::CONFIG_IMAGE* ps = ImageOf(fOn);
            return ps != nullptr && ps->asRank[bArray].bDriveCount == drivesBefore + added;
        };
        const auto over = [&](bool fOn) { return ConfigIdle(fOn) && ExpansionDone(fOn); };
        if (who != 0 && !fCopyCuts) story += " cut " + std::string(fB ? "1 " : "0 ") + MomentName(m, k);
        ASSERT_TRUE(RunTraffic(
            [&] { return moment() || (grownOn(false) && grownOn(true) && over(false) && over(true)); },
            300'000 * kMs))
            << story << ": the restripe never ended" << StateOf(false, bArray) << StateOf(true, bArray) << Consoles();
        if (!moment()) {
            Disarm();
            if (who != 0) story += " (the restripe ended first)";
            Grown(bArray, growing, bSubRanks);
            growing.clear();
            DrivesAtSpeed();
            ASSERT_NO_FATAL_FAILURE(CheckBoth());
            ASSERT_NO_FATAL_FAILURE(ExpectGrown(false, bArray));
            ASSERT_NO_FATAL_FAILURE(ExpectGrown(true, bArray));
            return;
        }
        story += ExpansionAt(false, bArray);
        if (fRejoinEarly) {
            CutNow(fB);
            // Powered on again at once or later, also before the survivor
            // could notice the cut.
            (void)RunTraffic([&] { return over(!fB); }, uint64_t(rejoinMs) * kMs);
            story += " rejoined after " + std::to_string((clock.Now() - cutAtNs) / kMs) + " ms" +
                     (over(!fB) ? " (the survivor had settled)" : ExpansionAt(!fB, bArray));
            if (!over(!fB)) ++earlyRejoins;
            ASSERT_NO_FATAL_FAILURE(JoinAgain(fB));
            ASSERT_TRUE(RunTraffic([&] { return over(false) && over(true); }, 300'000 * kMs))
                << story << ": the restripe never ended after the rejoin" << StateOf(false, bArray)
                << StateOf(true, bArray) << Consoles();
            ASSERT_NO_FATAL_FAILURE(CheckBoth());
        } else {
            ASSERT_NO_FATAL_FAILURE(CutAndServeOn(fB, [&] { return over(!fB); }));
        }
        DrivesAtSpeed();
        const bool fGrown = grownOn(!fB);
        if (fGrown) {
            Grown(bArray, growing, bSubRanks);
            ASSERT_NO_FATAL_FAILURE(ExpectGrown(!fB, bArray));
        } else {
            story += " (the change went with the cut)";
        }
        growing.clear();
        if (!fRejoinEarly) {
            ASSERT_NO_FATAL_FAILURE(JoinAgain(fB));
        }
        if (fGrown) {
            ASSERT_NO_FATAL_FAILURE(ExpectGrown(fB, bArray));
        }
    }
    // Where the controller given has the restripe of the array: " at row W
    // of E", or nothing when it has none.
    std::string ExpansionAt(bool fB, uint8_t bArray) {
        const fw::EXPANSION_STATE& x = X(fB);
        if (Fw(fB).taskDue() != fw::TRUE || x.bRank != bArray || x.sNew.dStripe == 0) return "";
        return " at row " + std::to_string(x.lWrite / x.sNew.dStripe) + " of " +
               std::to_string(x.lEnd / x.sNew.dStripe) + " on " + (fB ? "1" : "0");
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
        focus = n;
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
        touched = n;
        if (who != 0) {
            const bool fB = who == 2;
            if (!fCopyCuts) story += " cut " + std::string(fB ? "1 " : "0 ") + MomentName(moment, k);
            const auto cut = fCopyCuts ? ArmCopyCutDrawn(fB, kRebuildCommits) : ArmCut(fB, moment, k, n);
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
            << story << ": the rebuild never ended" << StateOf(false, n) << StateOf(true, n) << Consoles();
        ASSERT_NO_FATAL_FAILURE(CheckBoth());
    }
    // Two spares (automatic rebuild on); a member of the RAID 6 pulled, and
    // a second one as the first one's rebuild starts, halfway or at its end
    // (its rows all written, the commit naming the spare to come): both are
    // rebuilt onto the spares while the hosts go on.  The master, the other
    // or neither is cut: a seeded time after the second pull (its loss
    // noticed, its rebuild about to start) or as the master's rebuild of
    // the second member starts, halfway or at its end.
    void Raid6SecondLoss() {
        constexpr uint16_t n = 1;
        focus = n;
        PlannedArray& p = arrays[n];
        ASSERT_EQ(p.bLevel, fw::RAID_LEVEL_6);
        const std::vector<unsigned> spares(unused.begin(), unused.begin() + 2);
        if (!SaveAndMaybeCut(
                [&](const FirmwareCalls& f) {
                    f.scratch()->sHeader.fAutoRebuild = fw::TRUE;
                    for (unsigned s : spares) {
                        const auto w = roadtest::DriveWwn(chassis, s);
                        if (f.addSpare(w.data(), fw::GLOBAL_SPARE) != fw::STATUS_OK) return false;
                    }
                    f.setModified(fw::TRUE);
                    return true;
                },
                "slots " + std::to_string(spares[0]) + " and " + std::to_string(spares[1]) + " spares", false)) {
            return;
        }
        unused.erase(unused.begin(), unused.begin() + 2);
        for (unsigned s : spares) chassis.DriveAt(s)->SetExtraLatencyNs(kNewDriveLatencyNs);
        const unsigned D = unsigned(p.slots.size());
        const unsigned first = Pick(D);
        const unsigned second = (first + 1 + Pick(D - 1)) % D;
        const uint32_t pullAt = Pick(3) * 50;   // per cent of the first rebuild
        const uint32_t who = Pick(3);
        const uint32_t cutAt = Pick(4);   // 0: by time; else at 0, 50 or 100 per cent of the second rebuild
        const uint32_t ms = 1 + Pick(kRebuildWithinMs);
        const std::vector<unsigned> pulled = {p.slots[first], p.slots[second]};
        traffic->budget = kRebuildCommands;
        struct Unbounded {
            LunTraffic& t;
            ~Unbounded() { t.budget = UINT64_MAX; }
        } unbounded{*traffic};
        // The master's rebuild of the member given has reached `part` per
        // cent of its blocks (100: all written).
        const auto front = [this](unsigned member, uint32_t part) {
            const fw::REBUILD_NV_COPY* ps = Fw(false).rebuildRecord();
            return Fw(false).rebuildPending() == fw::TRUE && ps->bMember0 == member &&
                   uint64_t(Fw(false).rebuildPosition()) * 100 >= uint64_t(fw::dGetBe32(ps->abEnd)) * part;
        };
        const auto where = [this] {
            const fw::REBUILD_NV_COPY* ps = Fw(false).rebuildRecord();
            return Fw(false).rebuildPending() == fw::TRUE
                       ? " at block " + std::to_string(Fw(false).rebuildPosition()) + " of " +
                             std::to_string(fw::dGetBe32(ps->abEnd)) + " of member " + std::to_string(ps->bMember0) +
                             "'s rebuild"
                       : std::string(" with no rebuild recorded");
        };
        story += ", array 1 member " + std::to_string(first) + " (slot " + std::to_string(pulled[0]) + ") pulled";
        chassis.Pull(pulled[0]);
        traffic->Mark("a member pulled");
        bool fStarted = false;
        (void)RunTraffic(
            [&] {
                fStarted = fStarted || Fw(false).rebuildPending() == fw::TRUE;
                return front(first, pullAt) || (fStarted && Fw(false).rebuildPending() != fw::TRUE);
            },
            120'000 * kMs);
        story += ", member " + std::to_string(second) + " (slot " + std::to_string(pulled[1]) + ") pulled" + where();
        chassis.Pull(pulled[1]);
        traffic->Mark("a second member pulled");
        // Both spares are members in the image, every member in service and
        // no rebuild recorded.
        const auto rebuilt = [&](bool fB) {
            const fw::CONFIG_IMAGE* ps = ImageOf(fB);
            if (ps == nullptr || Fw(fB).rankState(uint8_t(n)) != fw::RANK_STATE_OPTIMAL ||
                Fw(fB).rebuildPending() == fw::TRUE) {
                return false;
            }
            for (unsigned s : spares) {
                if (MemberOf(*ps, n, s) < 0) return false;
            }
            return true;
        };
        touched = n;
        if (who != 0) {
            const bool fB = who == 2;
            const bool fInCopies = fCopyCuts && cutAt == 0;
            if (!fInCopies) {
                story += " cut " + std::string(fB ? "1 " : "0 ") +
                         (cutAt == 0 ? MomentName(Moment::Time, ms)
                                     : "at " + std::to_string((cutAt - 1) * 50) + "% of the second rebuild");
            }
            const auto moment = fInCopies  ? ArmCopyCutDrawn(fB, kSecondLossCommits)
                                : cutAt == 0 ? ArmCut(fB, Moment::Time, ms, n)
                                             : std::function<bool()>([&] { return front(second, (cutAt - 1) * 50); });
            if (!RunTraffic([&] { return moment() || rebuilt(false); }, 120'000 * kMs) || !moment()) {
                story += " (the rebuilds ended first)";
            }
            story += where();
            ASSERT_NO_FATAL_FAILURE(CutAndServeOn(fB, [&] { return rebuilt(!fB); }));
            ASSERT_NO_FATAL_FAILURE(TakeMembersFrom(!fB, n, spares, pulled));
            DrivesAtSpeed();
            ASSERT_NO_FATAL_FAILURE(JoinAgain(fB));
            return;
        }
        ASSERT_TRUE(RunTraffic([&] { return rebuilt(false) && rebuilt(true); }, 300'000 * kMs))
            << story << ": the rebuilds never ended" << StateOf(false, n) << StateOf(true, n) << Consoles();
        ASSERT_NO_FATAL_FAILURE(TakeMembersFrom(false, n, spares, pulled));
        DrivesAtSpeed();
        ASSERT_NO_FATAL_FAILURE(CheckBoth());
    }
    // The member the drive in the slot is of array n in the image, -1 when
    // none.
    int MemberOf(const fw::CONFIG_IMAGE& image, uint16_t n, unsigned slot) const {
        const auto w = roadtest::DriveWwn(chassis, slot);
        const fw::CONFIG_RANK_RECORD& r = image.asRank[n];
        for (unsigned m = 0; m < r.bDriveCount; ++m) {
            if (std::memcmp(r.aabMemberWwn[m], w.data(), 8) == 0) return int(m);
        }
        return -1;
    }
    // The spares stand where the controller's image puts them, in place of
    // the drives pulled.
    void TakeMembersFrom(bool fB, uint16_t n, const std::vector<unsigned>& spares,
                         const std::vector<unsigned>& pulled) {
        const fw::CONFIG_IMAGE* ps = ImageOf(fB);
        std::vector<unsigned>& slots = arrays[n].slots;
        for (unsigned s : spares) {
            const int m = MemberOf(*ps, n, s);
            ASSERT_GE(m, 0) << story;
            ASSERT_NE(std::find(pulled.begin(), pulled.end(), slots[size_t(m)]), pulled.end())
                << story << ": slot " << s << " took the place of a member still there";
            slots[size_t(m)] = s;
        }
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
        if (who != 0 && fCopyCuts) {
            const bool fB = who == 2;
            const auto moment = ArmCopyCutDrawn(fB, 1);
            (void)RunTraffic([&] { return moment() || (ConfigIdle(false) && ConfigIdle(true)); }, 120'000 * kMs);
            if (!moment()) {
                Disarm();
                story += " (no such write came)";
                CheckBoth();
                return !HasFatalFailure();
            }
            CutNowAndServeOn(fB);
            JoinAgain(fB);
            return !HasFatalFailure();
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
            << story << ": the survivor never settled" << StateOf(!fB, focus) << Consoles();
        ASSERT_NO_FATAL_FAILURE(Drain());
        ASSERT_NO_FATAL_FAILURE(ExpectNothingWrong());
        ASSERT_NO_FATAL_FAILURE(ReadAllThrough(!fB));
    }
    // The controller cut comes back and every block reads back through
    // both; with cuts inside a commit's copies, the arrays the change left
    // alone are whole too.
    void JoinAgain(bool fB) {
        ASSERT_NO_FATAL_FAILURE(PairUnderChanges::JoinAgain(fB));
        if (fCopyCuts) {
            ASSERT_NO_FATAL_FAILURE(ExpectUntouchedArraysWhole());
        }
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
        uint8_t bDrives = 0, bLevel = 0, fActive = fw::TRUE;
        uint64_t lCapacity = 0;
        ASSERT_TRUE(OnProcessor(SideOf(fB).board, [&] {
            const fw::CONFIG_IMAGE* ps = Fw(fB).image();
            bDrives = ps->asRank[bArray].bDriveCount;
            bLevel = ps->asRank[bArray].bRaidLevel;
            lCapacity = ps->asRank[bArray].lLastOffset + 1;
            fActive = ps->sHeader.fExpansionActive;
        }));
        EXPECT_EQ(bDrives, arrays[bArray].slots.size()) << story;
        EXPECT_EQ(bLevel, arrays[bArray].bLevel) << story;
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
    static constexpr size_t kMostMembers = 16;
    // The NVRAM bytes a row's record store writes (a copy and the
    // selector): a restripe's stores, its start's two copies besides.
    static constexpr uint32_t kRecordStoreBytes = 13;
    // How far from the save a cut by time may come (the commit and some of
    // the restripe), and from the cut the early rejoin.
    static constexpr uint32_t kRestripeWithinMs = 600;
    static constexpr uint32_t kRejoinWithinMs = 3000;
    // How far after the second member's pull a cut by time may come: its
    // loss noticed, the rebuild's start some 5 s later, and past its end.
    static constexpr uint32_t kRebuildWithinMs = 6000;
    // ---- cuts inside a commit's copy writes ------------------------------

    // A cut of the controller given inside the copy writes of one of its
    // next `commits` commits, drawn from the seed (copytest::CopyCut).
    std::function<bool()> ArmCopyCutDrawn(bool fB, uint32_t commits) {
        const copytest::CopyCut c = copytest::CopyCut::Drawn(copySeed, commits, kCopiesAfterLead, kErases);
        story += " cut " + std::string(fB ? "1 " : "0 ") + c.Name();
        return ArmCopyCut(fB, c);
    }
    // Once the cut one has joined again and both have settled: the arrays
    // whose members the change leaves as they are have every member in
    // service and are not critical on both, and every member in service
    // has on its drive a valid copy of the configuration in force, which a
    // start of day judges the member by.
    void ExpectUntouchedArraysWhole() {
        ASSERT_TRUE(RunTraffic([&] { return ConfigIdle(false) && ConfigIdle(true); }, 120'000 * kMs))
            << story << ": the commits never ended" << Consoles();
        for (bool fB : {false, true}) {
            for (uint16_t n = 0; n < arrays.size(); ++n) {
                if (n == touched) continue;
                EXPECT_EQ(Fw(fB).rankState(uint8_t(n)), fw::RANK_STATE_OPTIMAL)
                    << story << ": array " << n << " not whole" << StateOf(fB, n);
                for (size_t m = 0; m < arrays[n].slots.size(); ++m) {
                    EXPECT_EQ(Fw(fB).memberFlags(uint8_t(n), uint8_t(m)), fw::MEMBER_FLAGS_IN_SERVICE)
                        << story << ": array " << n << " lost slot " << arrays[n].slots[m] << StateOf(fB, n);
                }
            }
        }
        const fw::CONFIG_IMAGE* ps = ImageOf(false);
        std::vector<uint8_t> ab(fw::CONFIG_IMAGE_SIZE);
        for (uint16_t n = 0; n < ps->sHeader.wRankCount && n < fw::MAX_RANKS; ++n) {
            for (uint8_t m = 0; m < ps->asRank[n].bDriveCount && m < fw::MAX_RANK_MEMBERS; ++m) {
                if (ps->asRank[n].abMemberState[m] != 0 || Fw(false).memberFlags(uint8_t(n), m) != fw::MEMBER_FLAGS_IN_SERVICE) {
                    continue;
                }
                for (unsigned s = 1; s <= chassis.SlotCount(); ++s) {
                    sim::Drive* d = chassis.DriveAt(s);
                    if (d == nullptr || std::memcmp(roadtest::DriveWwn(chassis, s).data(), ps->asRank[n].aabMemberWwn[m], 8) != 0) {
                        continue;
                    }
                    d->ReadBlocks(d->config().blocks - 1 - copytest::kCopyBlocksBeforeEnd, fw::CONFIG_IMAGE_BLOCKS, ab.data());
                    const fw::CONFIG_IMAGE* pc = copytest::Image(ab);
                    EXPECT_TRUE(fw::fIsConfigImageValid(pc) == fw::TRUE && pc->sHeader.dGeneration == ps->sHeader.dGeneration)
                        << story << ": slot " << s << " (array " << n << " member " << unsigned(m)
                        << ") holds no valid copy of generation " << ps->sHeader.dGeneration << " (magic "
                        << pc->sHeader.dMagic << ", generation " << pc->sHeader.dGeneration << ")";
                }
            }
        }
    }
    static constexpr uint16_t kNoArray = 0xFFFF;
    // The commits a change makes once the cut is armed, the copies a commit
    // writes after its lead (one for each member in service, the lead's
    // aside) and the erases a cut may fall in.
    static constexpr uint32_t kExpansionCommits = 2;
    static constexpr uint32_t kRebuildCommits = 2;
    static constexpr uint32_t kSecondLossCommits = 3;
    static constexpr uint32_t kCopiesAfterLead = 7;
    static constexpr uint32_t kErases = 3;
    // Cuts inside a commit's copy writes in place of the others' moments
    // by time (the other draws as they were).
    bool fCopyCuts = false;
    std::mt19937 copySeed;
    uint16_t touched = kNoArray;   // the array whose members the change alters
    unsigned earlyRejoins = 0;   // rejoins that came while the restripe ran
    std::mt19937 seed;
    unsigned changes = 0;
    std::string log;   // the changes made before the current one
};

// The same changes, each cut inside a commit's copy writes instead of at
// a moment of time or a record's store.
class PairCopyCutCampaign : public PairChangesCampaign {
protected:
    PairCopyCutCampaign() { fCopyCuts = true; }
};

}  // namespace dual
