// A pair whose configuration changes while hosts read and write every LUN
// through both controllers: three arrays (RAID 5 on three drives, RAID 6 on
// four, RAID 10 on two), one logical drive each at LUNs 0 to 2, three
// unused drives beside them and six in an expansion enclosure; the changes
// are committed from either controller as an operator's tools do (an edit
// opened, the scratch image changed, the save asked for), and controllers
// are cut at chosen moments of them.  Every read is checked as it is
// answered (lun_traffic.h); after each change every block reads back
// through each controller that runs, and once the caches are empty the
// drives hold every array in its geometry.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../raid/raid_reference.h"
#include "../system/config_copy.h"
#include "config/array_operations.h"
#include "config/config_commit.h"
#include "config/config_flags.h"
#include "config/config_image.h"
#include "config/config_state.h"
#include "config/config_phase.h"
#include "config/ld_operations.h"
#include "config/rank_table.h"
#include "config/spares_wwn.h"
#include "config/nvram_layout.h"
#include "executive/kernel_entry.h"
#include "executive/kernel_queue.h"
#include "executive/work_flags.h"
#include "lun_traffic.h"
#include "pair_writes.h"
#include "raid/expansion.h"
#include "raid/rebuild.h"

namespace fw_b {
struct CONFIG_IMAGE;
struct CONFIG_RANK_RECORD;
struct EXPANSION_REQUEST;
CONFIG_IMAGE* pGetConfigImage();
CONFIG_IMAGE* pGetScratchConfigImage();
void SetConfigPhase(uint8_t b);
void SetConfigPhaseStep(uint8_t b);
void SetConfigRequester(uint8_t b);
void RequestConfigurationService();
uint8_t RequestConfigUpdate(uint8_t bRequester);
uint8_t bGetConfigPhase();
uint8_t fIsConfigCommitInProgress();
uint8_t fIsConfigUpdatePending();
uint8_t bGetConfigCommitResult();
uint8_t ExpandArray(const EXPANSION_REQUEST* psRequest);
uint8_t CreateArray(const CONFIG_RANK_RECORD* psRequest);
void DeleteArray(uint8_t bArray);
uint8_t CreateLogicalDrive(uint16_t wUnits, uint16_t wExtent, uint16_t wBlockSize, uint8_t bFlags, const char* pcName);
void SetConfigModified(uint8_t f);
const fw::EXPANSION_STATE* psGetExpansionState();
uint8_t fIsExpansionTaskDue();
uint8_t bGetNvramExpansionFlag();
uint8_t fIsMasterController();
uint8_t AddSpare(const uint8_t* pbWwn, uint8_t bRank);
uint8_t bGetRankOperationState(uint8_t bRank);
uint8_t bGetNvramRebuildPendingFlag();
uint32_t dGetRebuildPosition();
const fw::REBUILD_NV_COPY* psGetRebuildRecord();
uint8_t bGetRankMemberFlags(uint8_t bRank, uint8_t bMember);
uint8_t fGetRebuildWork();
uint16_t wGetConfigCommitCount();
}  // namespace fw_b

namespace fw {
uint8_t fIsMasterController();
}  // namespace fw

namespace dual {

// What a test calls of one controller's firmware (fw or fw_b); the images
// are the controller's own, read and changed on its processor.
struct FirmwareCalls {
    fw::CONFIG_IMAGE* (*image)();
    fw::CONFIG_IMAGE* (*scratch)();
    void (*setPhase)(uint8_t);
    void (*setStep)(uint8_t);
    void (*setRequester)(uint8_t);
    void (*requestService)();
    uint8_t (*requestUpdate)(uint8_t);
    uint8_t (*phase)();
    uint8_t (*inCommit)();
    uint8_t (*pending)();
    uint8_t (*result)();
    uint8_t (*expandArray)(const fw::EXPANSION_REQUEST*);
    uint8_t (*createArray)(const fw::CONFIG_RANK_RECORD*);
    void (*deleteArray)(uint8_t);
    uint8_t (*createLd)(uint16_t, uint16_t, uint16_t, uint8_t, const char*);
    void (*setModified)(uint8_t);
    const fw::EXPANSION_STATE* (*expansion)();
    uint8_t (*taskDue)();
    uint8_t (*nvFlag)();
    uint8_t (*master)();
    uint8_t (*addSpare)(const uint8_t*, uint8_t);
    uint8_t (*rankState)(uint8_t);
    uint8_t (*rebuildPending)();
    uint32_t (*rebuildPosition)();
    const fw::REBUILD_NV_COPY* (*rebuildRecord)();
    uint8_t (*memberFlags)(uint8_t, uint8_t);
    uint8_t (*rebuildWork)();
};

inline const FirmwareCalls& CallsOf(bool fB) {
    static const FirmwareCalls a{
        [] { return fw::pGetConfigImage(); }, [] { return fw::pGetScratchConfigImage(); }, fw::SetConfigPhase,
        fw::SetConfigPhaseStep, fw::SetConfigRequester, fw::RequestConfigurationService, fw::RequestConfigUpdate,
        fw::bGetConfigPhase, fw::fIsConfigCommitInProgress, fw::fIsConfigUpdatePending, fw::bGetConfigCommitResult,
        fw::ExpandArray, fw::CreateArray, fw::DeleteArray, fw::CreateLogicalDrive, fw::SetConfigModified,
        fw::psGetExpansionState, fw::fIsExpansionTaskDue, fw::bGetNvramExpansionFlag, fw::fIsMasterController,
        fw::AddSpare, fw::bGetRankOperationState, fw::bGetNvramRebuildPendingFlag, fw::dGetRebuildPosition,
        fw::psGetRebuildRecord, fw::bGetRankMemberFlags, fw::fGetRebuildWork};
    static const FirmwareCalls b{
        [] { return reinterpret_cast<fw::CONFIG_IMAGE*>(fw_b::pGetConfigImage()); },
        [] { return reinterpret_cast<fw::CONFIG_IMAGE*>(fw_b::pGetScratchConfigImage()); },
        fw_b::SetConfigPhase, fw_b::SetConfigPhaseStep, fw_b::SetConfigRequester, fw_b::RequestConfigurationService,
        fw_b::RequestConfigUpdate, fw_b::bGetConfigPhase, fw_b::fIsConfigCommitInProgress,
        fw_b::fIsConfigUpdatePending, fw_b::bGetConfigCommitResult,
        [](const fw::EXPANSION_REQUEST* p) {
            return fw_b::ExpandArray(reinterpret_cast<const fw_b::EXPANSION_REQUEST*>(p));
        },
        [](const fw::CONFIG_RANK_RECORD* p) {
            return fw_b::CreateArray(reinterpret_cast<const fw_b::CONFIG_RANK_RECORD*>(p));
        },
        fw_b::DeleteArray, fw_b::CreateLogicalDrive, fw_b::SetConfigModified, fw_b::psGetExpansionState,
        fw_b::fIsExpansionTaskDue, fw_b::bGetNvramExpansionFlag, fw_b::fIsMasterController, fw_b::AddSpare,
        fw_b::bGetRankOperationState, fw_b::bGetNvramRebuildPendingFlag, fw_b::dGetRebuildPosition,
        fw_b::psGetRebuildRecord, fw_b::bGetRankMemberFlags, fw_b::fGetRebuildWork};
    return fB ? b : a;
}

// One array of the pair's configuration, its members in member order (a
// RAID 50's sub-arrays one after the other).
struct PlannedArray {
    uint8_t bLevel;
    std::vector<unsigned> slots;
    uint16_t wChunk;
    uint64_t lBlocks;
    uint8_t bSubRanks = 1;   // RAID 5 and 50: the parity groups
};

inline uint64_t RowDataBlocksOf(const PlannedArray& a) {
    const unsigned n = unsigned(a.slots.size());
    switch (a.bLevel) {
    case fw::RAID_LEVEL_10: return uint64_t(n / 2) * a.wChunk;
    case fw::RAID_LEVEL_5:
    case fw::RAID_LEVEL_50: return uint64_t(n - a.bSubRanks) * a.wChunk;
    case fw::RAID_LEVEL_6: return uint64_t(n - 2) * a.wChunk;
    default: return uint64_t(n) * a.wChunk;
    }
}

class PairUnderChanges : public PairUnderWrites {
public:
    enum class Moment { RowStore, StepWrite, RebuildStore, Time };

protected:
    static constexpr uint32_t kChunkBlocks = 64;
    static constexpr uint64_t kArrayRows = 32;
    static constexpr uint64_t kWaitCommands = 3000;
    // The survivor's hosts send this many commands at most while the cut
    // controller starts and joins.
    static constexpr uint64_t kRejoinCommands = 500;
    // The drives of the expansion enclosure (slots past the chassis's own).
    static constexpr unsigned kExpansionDrives = 6;
    // The new drives of an expansion are this much slower, so that its
    // restripe outlasts the commit that starts it.
    static constexpr uint64_t kNewDriveLatencyNs = 10 * kMs;

    PairUnderChanges() : PairUnderWrites(Options()) {}
    static sim::Chassis::Options Options() {
        sim::Chassis::Options o;
        o.drives = sim::Chassis::kSlots;
        o.expansions = 1;
        o.expansionDrives = kExpansionDrives;
        return o;
    }

    // The arrays and their logical drives written to the drives, both
    // controllers started on them, each host logged in to its controller.
    void StartPair(uint32_t seed) {
        arrays = {{fw::RAID_LEVEL_5, {1, 2, 3}, kChunkBlocks, 0},
                  {fw::RAID_LEVEL_6, {4, 5, 6, 7}, kChunkBlocks, 0},
                  {fw::RAID_LEVEL_10, {8, 9}, kChunkBlocks, 0}};
        for (PlannedArray& p : arrays) p.lBlocks = kArrayRows * RowDataBlocksOf(p);
        unused.clear();
        for (unsigned s = 10; s <= sim::Chassis::kSlots + kExpansionDrives; ++s) unused.push_back(s);
        PlaceArrays();
        ASSERT_TRUE(Boot()) << Consoles();
        hostA = std::make_unique<sim::FcHost>(a->board, a->fabric, *sim::FindIspChip(a->board, 1), kHostA);
        hostB = std::make_unique<sim::FcHost>(b->board, b->fabric, *sim::FindIspChip(b->board, 1), kHostB);
        ASSERT_TRUE(HostReady(*hostA)) << Consoles();
        ASSERT_TRUE(HostReady(*hostB)) << Consoles();
        traffic = std::make_unique<LunTraffic>(2, 64, seed);
        std::vector<uint64_t> sizes;
        for (const PlannedArray& p : arrays) sizes.push_back(p.lBlocks);
        traffic->Start(*hostA, *hostB, clock, sizes);
    }
    void TearDown() override {
        if (traffic) traffic->Stop();
        Disarm();
    }

    // The configuration image both load: each array on its slots from
    // block 0 of its members, written back, mirrored, one logical drive
    // over all of it at the LUN of its number.
    void PlaceArrays() {
        std::vector<uint8_t> ab = copytest::MakeCopy({1, 0x200000A55AA00001ull, uint16_t(arrays.size()), 14, "CHANGES"});
        fw::CONFIG_IMAGE* ps = copytest::Image(ab);
        uint64_t lStart = 0;
        for (uint16_t n = 0; n < arrays.size(); ++n) {
            const PlannedArray& p = arrays[n];
            fw::CONFIG_RANK_RECORD& r = ps->asRank[n];
            r.bRankNumber = uint8_t(n);
            r.bRaidLevel = p.bLevel;
            r.bDriveCount = uint8_t(p.slots.size());
            r.wChunkSize = p.wChunk;
            r.lStartAddress = lStart;
            r.lLastOffset = p.lBlocks - 1;
            r.bParityCount = p.bLevel == fw::RAID_LEVEL_5 ? p.bSubRanks : p.bLevel == fw::RAID_LEVEL_6 ? 2 : 0;
            r.dStripeSize = uint32_t(RowDataBlocksOf(p)) * kBlock;
            r.bInitState = fw::RANK_STATE_OPTIMAL;
            r.fInitialized = fw::TRUE;
            r.wWriteThreshold = 5;
            r.bCachePolicy = fw::POLICY_WRITE_BACK | fw::POLICY_MIRROR;
            std::memset(r.aabMemberWwn, 0, sizeof r.aabMemberWwn);
            for (size_t m = 0; m < p.slots.size(); ++m) {
                const auto w = roadtest::DriveWwn(chassis, p.slots[m]);
                std::memcpy(r.aabMemberWwn[m], w.data(), 8);
            }
            fw::CONFIG_LD_RECORD& l = ps->asLd[n];
            l.wLdNumber = n;
            l.wDefaultLun = n;
            l.wLdId = uint16_t(0x8000 + n);
            l.wBlockSize = kBlock;
            l.bAvailability = 0x0F;
            l.bSegmentCount = 1;
            l.asSegment[0].lStart = lStart;
            l.asSegment[0].lLastOffset = p.lBlocks - 1;
            l.asSegment[0].lEnd = lStart + p.lBlocks - 1;
            lStart += p.lBlocks;
        }
        ps->sHeader.wLdCount = uint16_t(arrays.size());
        copytest::Seal(ab);
        for (const PlannedArray& p : arrays) {
            for (unsigned s : p.slots) copytest::PlaceCopy(*chassis.DriveAt(s), ab);
        }
    }

    // ---- traffic ----------------------------------------------------------

    bool Sending(bool fB) const {
        const dual::Side& s = fB ? *b : *a;
        return !s.board.poweredOff() && s.board.lastStop() != sim::StopKind::PowerCut && s.Booted();
    }
    // The hosts go on reading and writing until `until` holds (or the
    // limit passed): false at the limit.  They send kWaitCommands at most
    // (or what is left of a smaller budget), then wait on with the board:
    // what never comes is found out in board time, not in commands.
    bool RunTraffic(const std::function<bool()>& until, uint64_t limitNs) {
        const uint64_t lBudget = traffic->budget;
        traffic->budget = std::min(lBudget, kWaitCommands);
        const bool f = RunUntil(
            [&] {
                const bool sending[2] = {Sending(false) && !hold[0], Sending(true) && !hold[1]};
                traffic->TopUp(sending);
                traffic->Forget();
                return until();
            },
            limitNs);
        traffic->budget = lBudget == UINT64_MAX ? lBudget : traffic->budget;
        return f;
    }
    // The hosts stop sending and every command they have out is answered
    // (or ends with its controller): none is left waiting.
    void Drain(uint64_t limitNs = 60'000 * kMs) {
        const bool afHeld[2] = {hold[0], hold[1]};
        hold[0] = hold[1] = true;
        const bool fDrained = RunUntil([&] { return traffic->Idle(0) && traffic->Idle(1); }, limitNs);
        traffic->Forget();
        hold[0] = afHeld[0];
        hold[1] = afHeld[1];
        ASSERT_TRUE(fDrained) << story << ": unanswered commands" << Outstanding() << Consoles();
    }
    std::string Outstanding() const {
        std::ostringstream o;
        for (unsigned h = 0; h < 2; ++h) {
            for (const auto& [tag, c] : traffic->out[h]) {
                o << " host " << h << (c.write ? " write" : " read") << " lun " << c.lun << " " << c.lba << "+"
                  << c.blocks << " sent " << c.sentNs / kMs << " ms;";
            }
        }
        return o.str();
    }
    void ExpectNothingWrong() {
        ASSERT_TRUE(traffic->wrong.empty()) << story << ": " << traffic->wrong.size() << " wrong reads, the first: "
                                            << traffic->wrong.front();
    }
    // Every block of every LUN reads back through the controller given.
    void ReadAllThrough(bool fB) {
        sim::FcHost& host = fB ? *hostB : *hostA;
        const std::string w = traffic->ReadAllThrough(fB ? 1 : 0, [&](const sim::FcpCommand& c) {
            sim::FcpCommand copy = c;
            const uint32_t tag = host.initiator().Submit(host.target(), copy);
            RunUntil([&] { return host.initiator().Finished(tag); }, 60'000 * kMs);
            sim::FcpResult r = host.initiator().Result(tag);
            host.initiator().Forget(tag);
            return r;
        });
        ASSERT_EQ(w, "") << story << Consoles();
    }

    // What a running controller has of array n (each member's slot and
    // flags), of its rebuild, expansion and commit, and its last events:
    // what a change that never ends waits on.
    std::string StateOf(bool fB, uint16_t n) {
        const FirmwareCalls& f = Fw(fB);
        std::ostringstream o;
        o << "\ncontroller " << (fB ? 1 : 0) << ": array " << n << " state " << int(f.rankState(uint8_t(n)))
          << ", members (slot/flags)";
        const fw::CONFIG_IMAGE* ps = ImageOf(fB);
        for (unsigned m = 0; ps != nullptr && m < ps->asRank[n].bDriveCount && m < 16; ++m) {
            unsigned slot = 0;
            for (unsigned s = 1; s <= chassis.SlotCount() && slot == 0; ++s) {
                if (chassis.ConfigAt(s) != nullptr &&
                    std::memcmp(roadtest::DriveWwn(chassis, s).data(), ps->asRank[n].aabMemberWwn[m], 8) == 0) {
                    slot = s;
                }
            }
            o << " " << slot << "/" << int(f.memberFlags(uint8_t(n), uint8_t(m)));
        }
        o << "; rebuild recorded " << int(f.rebuildPending()) << " at " << f.rebuildPosition() << " of "
          << fw::dGetBe32(f.rebuildRecord()->abEnd) << ", work " << int(f.rebuildWork()) << "; expansion due "
          << int(f.taskDue()) << ", recorded " << int(f.nvFlag()) << "; configuration phase " << int(f.phase())
          << ", pending " << int(f.pending()) << ", committing " << int(f.inCommit()) << "; last events:";
        const uint16_t wEnd = LogEnd(fB);
        const auto entry = fB ? fw_b::psGetEventLogEntry : fw::psGetEventLogEntry;
        for (uint16_t i = 24; i > 0; --i) {
            o << " " << int(entry(uint16_t((wEnd + fw::EVENT_LOG_ENTRIES - i) % fw::EVENT_LOG_ENTRIES))->bCode);
        }
        return o.str();
    }

    // ---- configuration changes --------------------------------------------

    const FirmwareCalls& Fw(bool fB) const { return CallsOf(fB); }
    // A controller's live image as its own processor sees it, read through
    // its board's memory (whichever board holds the processor window now).
    const fw::CONFIG_IMAGE* ImageOf(bool fB) {
        sim::Board& board = SideOf(fB).board;
        const uint32_t address = board.memory().ProcessorAddressOf(Fw(fB).image());
        return reinterpret_cast<const fw::CONFIG_IMAGE*>(board.memory().Translate(address, fw::CONFIG_IMAGE_SIZE));
    }
    dual::Side& SideOf(bool fB) { return fB ? *b : *a; }
    bool ConfigIdle(bool fB) {
        const FirmwareCalls& f = Fw(fB);
        return f.phase() == fw::CONFIG_PHASE_IDLE && f.pending() != fw::TRUE && f.inCommit() != fw::TRUE;
    }
    // An edit opened on the controller given, `edit` run on its scratch
    // image (on its processor), and the save asked for (the hosts go on
    // meanwhile): false when the edit could not be made.
    bool SaveOn(bool fB, const std::function<bool(const FirmwareCalls&)>& edit, const std::string& what) {
        const FirmwareCalls& f = Fw(fB);
        story += std::string(fB ? " [1] " : " [0] ") + what;
        const auto refused = [&](const char* why) {
            story += std::string(" (") + why + ")";
            return false;
        };
        if (!RunTraffic([&] { return ConfigIdle(fB); }, 60'000 * kMs)) return refused("the last change never ended");
        if (!OnProcessor(SideOf(fB).board, [&] {
                f.setPhase(fw::CONFIG_PHASE_EDIT);
                f.setStep(0);
                f.setRequester(fw::REQUESTER_EDITOR);
                f.requestService();
            })) {
            return refused("the processor never ran");
        }
        if (!RunTraffic([&] { return f.phase() == fw::CONFIG_PHASE_IDLE; }, 60'000 * kMs)) {
            return refused("the edit never opened");
        }
        bool fEdited = false;
        if (!OnProcessor(SideOf(fB).board, [&] { fEdited = edit(f); })) return refused("the processor never ran");
        if (!fEdited) return refused("the edit was refused");
        (void)OnProcessor(SideOf(fB).board, [&] { (void)f.requestUpdate(fw::REQUESTER_EDITOR); });
        traffic->Mark(what + " saved");
        savedAtNs = clock.Now();
        ++saves;
        return true;
    }
    // The same, run until the commit wrote the copies.
    bool CommitOn(bool fB, const std::function<bool(const FirmwareCalls&)>& edit, const std::string& what) {
        return SaveOn(fB, edit, what) && RunTraffic([&] { return ConfigIdle(fB); }, 120'000 * kMs) &&
               Fw(fB).result() == fw::STATUS_OK;
    }
    // The request that grows an array onto the unused drives given: by
    // drives, or (RAID 5 and 50) by that many sub-arrays of them.
    static fw::EXPANSION_REQUEST ExpansionOf(const sim::Chassis& chassis, uint8_t bArray,
                                             const std::vector<unsigned>& slots, uint8_t bSubRanks = 0) {
        fw::EXPANSION_REQUEST r{};
        r.bArray = bArray;
        r.bAddDrives = uint8_t(slots.size());
        r.fAddSubRanks = bSubRanks != 0 ? fw::TRUE : fw::FALSE;
        r.bAddSubRanks = bSubRanks;
        for (size_t i = 0; i < slots.size(); ++i) {
            const auto w = roadtest::DriveWwn(chassis, slots[i]);
            std::memcpy(r.aabWwn[i], w.data(), 8);
        }
        return r;
    }
    static std::string GrowthName(uint8_t bArray, unsigned added, uint8_t bSubRanks) {
        return "array " + std::to_string(bArray) + " grown by " +
               (bSubRanks != 0 ? "a sub-array of " + std::to_string(added) : std::to_string(added));
    }
    // Array n grows by `added` unused drives, committed on the controller
    // given; the new drives are slowed so that the restripe lasts.
    bool Expand(bool fB, uint8_t bArray, unsigned added) {
        const std::vector<unsigned> slots = NewDrives(added);
        const fw::EXPANSION_REQUEST r = ExpansionOf(chassis, bArray, slots);
        if (!CommitOn(fB, [&](const FirmwareCalls& f) { return f.expandArray(&r) == fw::STATUS_OK; },
                      GrowthName(bArray, added, 0))) {
            return false;
        }
        Grown(bArray, slots, 0);
        return true;
    }
    // The first `added` unused drives, slowed so that a restripe onto them
    // lasts.
    std::vector<unsigned> NewDrives(unsigned added) {
        std::vector<unsigned> slots(unused.begin(), unused.begin() + added);
        for (unsigned s : slots) chassis.DriveAt(s)->SetExtraLatencyNs(kNewDriveLatencyNs);
        return slots;
    }
    // The array took the drives given (as sub-arrays, when any).
    void Grown(uint8_t bArray, const std::vector<unsigned>& slots, uint8_t bSubRanks) {
        for (unsigned s : slots) unused.erase(std::find(unused.begin(), unused.end(), s));
        PlannedArray& p = arrays[bArray];
        const uint64_t lRows = p.lBlocks / RowDataBlocksOf(p);
        p.slots.insert(p.slots.end(), slots.begin(), slots.end());
        if (bSubRanks != 0) {
            p.bLevel = fw::RAID_LEVEL_50;
            p.bSubRanks = uint8_t(p.bSubRanks + bSubRanks);
        }
        grownBlocks = lRows * RowDataBlocksOf(p);
        p.lBlocks = grownBlocks;
    }
    // Every drive at its own speed again (a restripe has ended).
    void DrivesAtSpeed() {
        for (unsigned s = 1; s <= sim::Chassis::kSlots; ++s) {
            if (chassis.DriveAt(s) != nullptr) chassis.DriveAt(s)->SetExtraLatencyNs(0);
        }
    }
    // The expansion's state on the controller given.
    const fw::EXPANSION_STATE& X(bool fB) const { return *Fw(fB).expansion(); }
    bool ExpansionDone(bool fB) const { return Fw(fB).taskDue() != fw::TRUE && Fw(fB).nvFlag() != fw::TRUE; }

    // ---- cuts ----------------------------------------------------------------

    // Arms a cut of the controller given at a moment of its own: inside its
    // k-th byte of the expansion record's stores (a row's position, then the
    // selector) or of the rebuild record's (its start, a region's position
    // and the selector, or the partner's news of them), in its k-th drive
    // write to the members of array n (the restripe's own on the master,
    // which runs it; on the other, its writes there while it follows an
    // expansion: torn, part of it on the medium), or k ms from now.  The
    // drives joining the array (`growing`) count as its members.  True once
    // it came (and the board stopped); the caller cuts the power.
    std::function<bool()> ArmCut(bool fB, Moment m, uint32_t k, uint16_t n) {
        sim::Board& board = SideOf(fB).board;
        fCutCame = false;
        cutCount = 0;
        switch (m) {
        case Moment::RowStore:
        case Moment::RebuildStore: {
            const bool fRebuild = m == Moment::RebuildStore;
            const uint32_t first = fRebuild ? kNvramRebuildFirst : kNvramExpansionFirst;
            const uint32_t end = fRebuild ? kNvramRebuildEnd : kNvramExpansionEnd;
            board.nvram().storeSeen = [this, &board, k, first, end](uint32_t offset, uint32_t length) {
                if (fCutCame || offset < first || offset >= end) return;
                if (cutCount + length >= k) {
                    fCutCame = true;
                    board.nvram().CutPowerAfterWrites(k - cutCount);
                }
                cutCount += length;
            };
            return [this, &board] { return fCutCame && board.lastStop() == sim::StopKind::PowerCut; };
        }
        case Moment::StepWrite:
            board.sasController().driveCommandSeen = [this, fB, k, n](sim::Drive& drive, std::span<const uint8_t> cdb) {
                if (fCutCame || (cdb[0] != fw::SCSI_WRITE10 && cdb[0] != fw::SCSI_WRITE16)) return;
                bool fMember = false;
                for (unsigned s : arrays[n].slots) fMember = fMember || chassis.DriveAt(s) == &drive;
                for (unsigned s : growing) fMember = fMember || chassis.DriveAt(s) == &drive;
                const fw::KERNEL_ENTRY* ps = X(fB).psCommand;
                const bool fStep = Fw(fB).master() == fw::TRUE
                                       ? ps != nullptr && ps->bSecondaryState == fw::EXPANSION_PHASE_WRITE_ISSUED
                                       : X(fB).fInProgress == fw::TRUE;
                if (!fMember || !fStep || ++cutCount != k) return;
                fCutCame = true;
                drive.CutPowerDuringNextWrite(3);
            };
            return [this, &board] { return fCutCame && board.lastStop() == sim::StopKind::PowerCut; };
        case Moment::Time: break;
        }
        const uint64_t at = clock.Now() + uint64_t(k) * kMs;
        return [this, at] { return clock.Now() >= at; };
    }
    // Arms a cut of the controller given inside the copy writes of a commit
    // it makes (copytest::CopyCut); true once it came.
    std::function<bool()> ArmCopyCut(bool fB, const copytest::CopyCut& c) {
        sim::Board& board = SideOf(fB).board;
        fCutCame = false;
        board.sasController().driveCommandSeen =
            c.Hook(fB ? fw_b::wGetConfigCommitCount : fw::wGetConfigCommitCount, [this](sim::Drive& d) {
                fCutCame = true;
                for (unsigned s = 1; s <= chassis.SlotCount(); ++s) {
                    if (chassis.DriveAt(s) == &d) story += " (at slot " + std::to_string(s) + ")";
                }
            });
        return [this, &board] { return fCutCame && board.lastStop() == sim::StopKind::PowerCut; };
    }
    void Disarm() {
        for (dual::Side* s : {a.get(), b.get()}) {
            s->board.nvram().storeSeen = nullptr;
            s->board.sasController().driveCommandSeen = nullptr;
        }
    }
    // The controller's power fails now (if its processor had not stopped
    // at the moment already, it stops here).
    void CutNow(bool fB) {
        Disarm();
        SideOf(fB).board.CutPower();
        cutAtNs = clock.Now();
        traffic->Mark(std::string(fB ? "controller 1" : "controller 0") + " cut");
        story += std::string(fB ? " {1 cut}" : " {0 cut}");
        ++cuts;
    }
    // The controller cut comes back beside the survivor, whose host goes
    // on (kRejoinCommands at most) while it starts and joins; then its own
    // host logs in and every block reads back through both.
    void JoinAgain(bool fB) {
        const uint64_t lBudget = traffic->budget;
        traffic->budget = std::min(lBudget, kRejoinCommands);
        hold[fB ? 1 : 0] = true;
        Rejoin(SideOf(fB), fB ? *hostB : *hostA, nullptr,
               [this](const std::function<bool()>& done, uint64_t limitNs) { return RunTraffic(done, limitNs); });
        hold[fB ? 1 : 0] = false;
        traffic->budget = lBudget;
        ASSERT_FALSE(HasFatalFailure()) << story << StateOf(false, focus) << StateOf(true, focus);
        ASSERT_NO_FATAL_FAILURE(Drain());
        ASSERT_NO_FATAL_FAILURE(ExpectNothingWrong());
        ASSERT_NO_FATAL_FAILURE(ReadAllThrough(false));
        ASSERT_NO_FATAL_FAILURE(ReadAllThrough(true));
    }
    static std::string MomentName(Moment m, uint32_t k) {
        switch (m) {
        case Moment::RowStore: return "at byte " + std::to_string(k) + " of a row's record store";
        case Moment::RebuildStore: return "at byte " + std::to_string(k) + " of the rebuild record's stores";
        case Moment::StepWrite: return "in drive write " + std::to_string(k) + " of a step";
        case Moment::Time: break;
        }
        return "after " + std::to_string(k) + " ms";
    }

    // ---- the drives ---------------------------------------------------------

    // Once both caches are empty: every known block of the array's LUN is
    // where its geometry puts it, and every row's mirror or parity holds.
    void ExpectArrayOnDrives(uint16_t n) {
        const PlannedArray& p = arrays[n];
        const LunTraffic::Lun& l = traffic->luns[n];
        const unsigned D = unsigned(p.slots.size());
        const uint64_t S = RowDataBlocksOf(p);
        const size_t chunkBytes = size_t(p.wChunk) * kBlock;
        std::vector<std::vector<uint8_t>> member(D, std::vector<uint8_t>(chunkBytes));
        for (uint64_t row = 0; row * S < l.known.size(); ++row) {
            for (unsigned m = 0; m < D; ++m) {
                chassis.DriveAt(p.slots[m])->ReadBlocks(row * p.wChunk, p.wChunk, member[m].data());
            }
            for (uint64_t x = row * S; x < (row + 1) * S && x < l.known.size(); ++x) {
                if (!l.known[x]) continue;
                const raidref::Place at = PlaceIn(p, x);
                const auto got = member[at.member].begin() + ptrdiff_t(at.block - row * p.wChunk) * kBlock;
                ASSERT_TRUE(std::equal(got, got + kBlock, l.model.begin() + ptrdiff_t(x) * kBlock))
                    << story << ": array " << n << " block " << x << " not where its layout puts it (the drive holds "
                    << (std::equal(got, got + kBlock, l.prior.begin() + ptrdiff_t(x) * kBlock) ? "the write before the last"
                                                                                            : "other data")
                    << "; last written through controller " << int(l.writtenBy[x]) << " at " << l.writtenNs[x] / kMs
                    << " ms; the last save at " << savedAtNs / kMs << " ms, the last cut at " << cutAtNs / kMs << " ms)";
            }
            if (p.bLevel == fw::RAID_LEVEL_10) {
                for (unsigned m = 0; m + 1 < D; m += 2) {
                    ASSERT_TRUE(member[m] == member[m + 1]) << story << ": array " << n << " row " << row << " mirror";
                }
            } else if (p.bLevel == fw::RAID_LEVEL_5 || p.bLevel == fw::RAID_LEVEL_50) {
                // Each sub-array's members XOR to zeros.
                const unsigned P = D / p.bSubRanks;
                for (unsigned g = 0; g < p.bSubRanks; ++g) {
                    std::vector<uint8_t> x(chunkBytes, 0);
                    for (unsigned m = g * P; m < (g + 1) * P; ++m)
                        for (size_t i = 0; i < x.size(); ++i) x[i] ^= member[m][i];
                    ASSERT_TRUE(std::all_of(x.begin(), x.end(), [](uint8_t c) { return c == 0; }))
                        << story << ": array " << n << " row " << row << " sub-array " << g << " parity";
                }
            } else {
                const raidref::DualParityRank d{D, p.wChunk};
                std::vector<const uint8_t*> columns;
                for (unsigned m : d.DataMembers(row)) columns.push_back(member[m].data());
                std::vector<uint8_t> pp(chunkBytes), qq(chunkBytes);
                raidref::PQ(columns, uint32_t(chunkBytes), pp.data(), qq.data());
                ASSERT_TRUE(pp == member[d.PMember(row)]) << story << ": array " << n << " row " << row << " P";
                ASSERT_TRUE(qq == member[d.QMember(row)]) << story << ": array " << n << " row " << row << " Q";
            }
        }
    }
    static raidref::Place PlaceIn(const PlannedArray& p, uint64_t x) {
        const unsigned D = unsigned(p.slots.size());
        switch (p.bLevel) {
        case fw::RAID_LEVEL_10: {
            const raidref::Place at = raidref::Striped(x, D / 2u, p.wChunk);
            return {2 * at.member, at.block};
        }
        case fw::RAID_LEVEL_6: return raidref::DualParityRank{D, p.wChunk}.Data(x);
        default: return raidref::ParityRank{D, p.bSubRanks, p.wChunk}.Data(x);
        }
    }
    void ExpectEveryArrayOnDrives() {
        ASSERT_TRUE(RunUntil([] { return dual::CachesWrittenOut(); }, 60'000 * kMs)) << story << Journals();
        for (uint16_t n = 0; n < arrays.size(); ++n) ASSERT_NO_FATAL_FAILURE(ExpectArrayOnDrives(n));
    }

    // The expansion record's NVRAM bytes: the selector, the flag, both copies.
    static constexpr uint32_t kNvramExpansionFirst = NVRAM_OFFSET(bExpansionSelector);
    static constexpr uint32_t kNvramExpansionEnd = NVRAM_OFFSET(abExpansionRecord) + 24;
    // The rebuild record's: the selector, the flag, both copies.
    static constexpr uint32_t kNvramRebuildFirst = NVRAM_OFFSET(bRebuildSelector);
    static constexpr uint32_t kNvramRebuildEnd = NVRAM_OFFSET(abRebuildRecord) + 2 * 64;

    bool fCutCame = false;
    uint32_t cutCount = 0;
    std::vector<PlannedArray> arrays;
    std::vector<unsigned> unused;
    std::unique_ptr<LunTraffic> traffic;
    bool hold[2] = {false, false};
    std::string story;
    uint64_t savedAtNs = 0;
    unsigned saves = 0, cuts = 0;
    uint64_t cutAtNs = 0;
    uint64_t grownBlocks = 0;
    std::vector<unsigned> growing;   // the drives an expansion saved now adds
    uint16_t focus = 0;              // the array a change is about
};

}  // namespace dual
