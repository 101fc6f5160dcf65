// A seeded campaign of configuration changes under host load.  One
// controller; four arrays of four RAID levels, each with one logical drive
// at a LUN of its own: a RAID 5 of 3 drives (LUN 0), a RAID 6 of 5 (LUN 1),
// a RAID 10 of 4 (LUN 2) and a RAID 50 of two sub-arrays of 3 (LUN 3), and
// six unused drives in an expansion enclosure.  Three hosts keep commands
// in flight on every LUN: READ, WRITE (a quarter with FUA), WRITE AND
// VERIFY, VERIFY with a compare and SYNCHRONIZE CACHE, mostly of 1 to 128
// blocks, half the reads of a range a write was acknowledged for moments
// before.  While they run, the configuration changes through the edit and
// the save an operator's tools make, one change to a case (its shape): an
// array expanded by one drive, by two, or by a sub-array; a logical drive
// grown by a capacity unit; an array deleted and another made from unused
// drives, whose logical drive takes the freed LUN; a hot spare added and a
// member pulled, which is rebuilt onto it; a second member of a RAID 6
// pulled during its rebuild; an array's write-back cache turned off and on
// again.  In half the cases the controller's power is cut at a random
// point of the change (during the restripe or the rebuild, or within
// 300 ms of a save); it starts again from what its NVRAM and drives kept,
// the hosts log in again, a change the cut lost is saved again, and the
// change goes on to its end.
//
// The hosts keep their full load on every LUN the change leaves alone
// across every save, so that the writes acknowledged in the 200 ms after
// it (where the commit installs the new configuration) are many in every
// case; a save whose commit first drains host I/O (a deletion) is the
// exception.  Every command is answered within hostload::kAnswerBoundNs,
// every read and compare agrees with the last write acknowledged to each
// of its blocks (a write in flight at a cut leaves each block old or new),
// and at the end everything written reads back so.
//
// Each test of the suite runs one seed (its parameter); the bench
// (bench/config_change_bench) runs more.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_flags.h"
#include "config/config_state.h"
#include "config/drive_tables.h"
#include "eventlog/event_log.h"
#include "harness/config_builder.h"
#include "host_load_campaign.h"
#include "raid/expansion.h"
#include "raid/rebuild.h"
#include "config_copy.h"

namespace cfgcamp {

using namespace roadtest;

constexpr uint64_t kMs = 1'000'000ull;
// Blocks of each logical drive the hosts use: small enough that most are
// written several times over in a case.
constexpr uint64_t kLunBlocks = 8192;
// Each member's share of an array: the logical drive and room after it.
constexpr uint64_t kMemberBlocks = 4096;
// The member share of the array whose logical drive grows: room for one
// capacity unit after it.
constexpr uint64_t kRoomyMemberBlocks = 1u << 20;
// The member share of an array rebuilt: a rebuild of several regions, so
// that a second loss and a cut come in the middle of it.
constexpr uint64_t kRebuiltMemberBlocks = 32768;
constexpr uint16_t kChunk = 128;
constexpr uint16_t kArrays = 4;
constexpr unsigned kFirstUnusedSlot = 19;
// Hosts, the commands each keeps in flight at most, and the time each
// thinks between two of its commands: some 3,000 commands a second of
// board time in all, however fast the controller answers.
constexpr unsigned kHosts = 3;
constexpr uint32_t kMinDepth = 4;
constexpr uint32_t kMaxDepth = 12;
constexpr uint64_t kThinkMinNs = 100'000;
constexpr uint64_t kThinkMaxNs = 1'900'000;
// Commands before the first save, after a save (and for as long as its
// commit runs and kAfterSaveNs after it), while a restripe or a rebuild
// runs, and at the end.
constexpr uint32_t kWarmCommands = 200;
constexpr uint32_t kAfterSaveCommands = 300;
constexpr uint32_t kDuringCommands = 600;
constexpr uint32_t kTailCommands = 200;
// Commands right after a member's drive is pulled.
constexpr uint32_t kPulledCommands = 100;
// What counts as right after a save.
constexpr uint64_t kAfterSaveNs = 200 * kMs;
constexpr uint64_t kBinNs = 10 * kMs;
// A restripe, a rebuild or a commit left to itself ends within this much
// board time.
constexpr uint64_t kChangeLimitNs = 120'000'000'000ull;

struct ArrayShape {
    uint8_t bLevel;
    uint8_t bDrives;
    uint8_t bParity;   // a row's parity chunks: a RAID 50's sub-arrays
    unsigned firstSlot;
};
static_assert(kArrays == hostload::kLds, "one logical drive on each array");
constexpr ArrayShape kLayout[kArrays] = {{fw::RAID_LEVEL_5, 3, 1, 1},
                                         {fw::RAID_LEVEL_6, 5, 2, 4},
                                         {fw::RAID_LEVEL_10, 4, 0, 9},
                                         {fw::RAID_LEVEL_50, 6, 2, 13}};

inline uint8_t DataDrives(const ArrayShape& a) {
    switch (a.bLevel) {
    case fw::RAID_LEVEL_10: return uint8_t(a.bDrives / 2);
    default: return uint8_t(a.bDrives - a.bParity);
    }
}

enum class Shape {
    ExpandRaid5ByOne,
    ExpandRaid6ByTwo,
    ExpandRaid10ByTwo,
    ExpandRaid50ByTwo,
    ExpandRaid5ByTwo,
    ExpandRaid6ByOne,
    Raid5IntoRaid50,
    GrowLogicalDrive,
    DeleteAndCreate,
    SpareRebuild,
    Raid6SecondLoss,
    CacheSettings,
    Count
};
constexpr unsigned kShapes = static_cast<unsigned>(Shape::Count);
// The commits a shape makes once the load runs: an expansion's start and
// end; a logical drive grown; a deletion and a creation; a spare added, a
// rebuild's start (the spare taken) and end; two spares added and two
// rebuilds' starts and ends; two cache settings.
inline uint32_t CommitsOf(Shape e) {
    switch (e) {
    case Shape::GrowLogicalDrive: return 1;
    case Shape::SpareRebuild: return 3;
    case Shape::Raid6SecondLoss: return 5;
    default: return 2;
    }
}
// The erases a cut may fall in: those of the deleted array's drives (the
// unused ones were erased at the start of day).
inline uint32_t ErasesOf(Shape e) { return e == Shape::DeleteAndCreate ? 3 : 0; }
// The copies a commit writes after its lead: one to each member in service
// but the lead, of eighteen less two pulled at most.
constexpr uint32_t kCopiesAfterLead = 15;

// An expansion: the array, the unused drives it takes and the sub-arrays
// they form.
struct Growth {
    uint8_t bArray;
    uint8_t bDrives;
    uint8_t bSubRanks;
    const char* pszName;
};
inline const Growth* GrowthOf(Shape e) {
    static const Growth kGrowths[] = {{0, 1, 0, "the RAID 5 expanded by one drive"},
                                      {1, 2, 0, "the RAID 6 expanded by two drives"},
                                      {2, 2, 0, "the RAID 10 expanded by two drives"},
                                      {3, 2, 0, "the RAID 50 expanded by two drives"},
                                      {0, 2, 0, "the RAID 5 expanded by two drives"},
                                      {1, 1, 0, "the RAID 6 expanded by one drive"},
                                      {0, 3, 1, "the RAID 5 expanded by a sub-array into a RAID 50"}};
    const unsigned i = static_cast<unsigned>(e);
    return i < std::size(kGrowths) ? &kGrowths[i] : nullptr;
}

// One save and what the hosts had acknowledged right after it.
struct SaveRecord {
    std::string what;
    uint64_t ns = 0;
    bool quiesces = false;   // its commit first drains host I/O
    bool cut = false;        // the power failed within kAfterSaveNs of it
    uint16_t changed = 0xFFFF;   // the LUN the change is about, if any
    std::array<uint32_t, kArrays> acked{};   // writes acknowledged within kAfterSaveNs, by LUN
    std::array<uint32_t, kAfterSaveNs / kBinNs> bins{};   // of those, by 10 ms after the save
    uint64_t commitNs = 0;   // the commit's end, after the save
    uint32_t cuts = 0;       // the power cuts before it: board time starts again at each
};

class ConfigChangeCampaign : public hostload::HostLoadCampaign {
protected:
    void SetUp() override {
        seed = static_cast<uint32_t>(GetParam());
        rng.seed(seed * 2654435761u + 11u);
        shape = static_cast<Shape>(seed % kShapes);
        // Every shape with a cut and without one among each run of
        // 2 x kShapes seeds.
        fCut = (seed + seed / kShapes) % 2 == 1 && !fCopyCut;
        hostKind = (seed / 3) % 2 == 0 ? HostKind::Fc : HostKind::Sas;
        ldBlocks = kLunBlocks;
        burstBlocks = 0;
        // The array a shape changes, where it picks one: each in turn.
        picked = static_cast<uint8_t>(shape == Shape::Raid6SecondLoss ? 1 : (seed / kShapes) % kArrays);
        chassisOptions.drives = sim::Chassis::kSlots;
        chassisOptions.expansions = 1;
        chassisOptions.expansionDrives = sim::Chassis::kSlots;
        chassisOptions.driveBytes = 1ull << 30;
        if (fCut || fCopyCut) dir = UseDataDirectory("cfgcamp_");
        chassis = std::make_unique<sim::Chassis>(chassisOptions);
        active.fill(true);
        story = std::string(hostKind == HostKind::Fc ? "Fibre Channel" : "SAS") + " hosts;";
    }
    void TearDown() override {
        for (auto& h : loadHosts) DropHost(*h);
        Stop();
        chassis.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    uint64_t MemberBlocks(unsigned a) const {
        if (a != picked) return kMemberBlocks;
        switch (shape) {
        case Shape::GrowLogicalDrive: return kRoomyMemberBlocks;
        case Shape::SpareRebuild:
        case Shape::Raid6SecondLoss: return kRebuiltMemberBlocks;
        default: return kMemberBlocks;
        }
    }

    // The four arrays as the console makes them on one controller
    // (write-back, initialised), each with its logical drive over the
    // first kLunBlocks blocks; Auto Rebuild on, no spare.
    std::vector<uint8_t> Layout() {
        std::vector<uint8_t> ab = copytest::MakeCopy({1, Own(), kArrays, 14, "CFGCAMP"});
        fw::CONFIG_IMAGE* ps = copytest::Image(ab);
        ps->sHeader.fSingleControllerMode = fw::TRUE;
        ps->sHeader.fAutoRebuild = fw::TRUE;
        ps->sHeader.fAutoHotSpare = fw::FALSE;
        ps->sHeader.wSpareCount = 0;
        for (unsigned i = 0; i < fw::MAX_SPARES; ++i) ps->asSpare[i].bDedicatedRank = 0xFF;
        uint64_t lStart = 0;
        for (unsigned a = 0; a < kArrays; ++a) {
            const ArrayShape& s = kLayout[a];
            const uint64_t lCapacity = DataDrives(s) * MemberBlocks(a);
            fw::CONFIG_RANK_RECORD& r = ps->asRank[a];
            r.bRaidLevel = s.bLevel;
            r.bDriveCount = s.bDrives;
            r.wChunkSize = kChunk;
            r.bParityCount = s.bParity;
            r.dStripeSize = uint32_t(DataDrives(s)) * kChunk * kBlock;
            r.wCapacityGb = static_cast<uint16_t>(lCapacity / fw::CAPACITY_UNIT_BLOCKS);
            r.lStartAddress = lStart;
            r.lLastOffset = lCapacity - 1;
            r.bInitState = fw::RANK_STATE_OPTIMAL;
            r.bCachePolicy = fw::bNewArrayCachePolicy(fw::NEW_ARRAY_CACHE_POLICY, s.bLevel, true, false);
            r.wWriteThreshold = fw::NEW_ARRAY_WRITE_THRESHOLD;
            r.fInitialized = fw::TRUE;
            for (uint8_t m = 0; m < s.bDrives; ++m) {
                const auto w = DriveWwn(*chassis, s.firstSlot + m);
                std::memcpy(r.aabMemberWwn[m], w.data(), 8);
            }
            fw::CONFIG_LD_RECORD& l = ps->asLd[a];
            l.wLdNumber = static_cast<uint16_t>(a);
            l.wDefaultLun = static_cast<uint16_t>(a);
            l.wLdId = static_cast<uint16_t>(0x8000 | a);
            l.wBlockSize = kBlock;
            l.bAvailability = 0x0F;
            l.bSegmentCount = 1;
            l.asSegment[0].lStart = lStart;
            l.asSegment[0].lLastOffset = kLunBlocks - 1;
            l.asSegment[0].lEnd = lStart + kLunBlocks - 1;
            lStart += lCapacity;
        }
        ps->sHeader.wLdCount = kArrays;
        copytest::Seal(ab);
        return ab;
    }

    void Boot() {
        const std::vector<uint8_t> ab = Layout();
        for (unsigned s = 1; s < kFirstUnusedSlot; ++s) copytest::PlaceCopy(*chassis->DriveAt(s), ab);
        ASSERT_NO_FATAL_FAILURE(StartController());
        for (unsigned h = 0; h < kHosts; ++h) {
            loadHosts.push_back(std::make_unique<LoadHost>());
            loadHosts.back()->depth = kMinDepth + rng() % (kMaxDepth - kMinDepth + 1);
        }
        ASSERT_NO_FATAL_FAILURE(ConnectHosts());
        for (auto& m : model) m.assign(kLunBlocks, 0);
    }

    // Each host logs in (again, after a cut) and clears its unit attention
    // on every LUN it uses.
    void ConnectHosts() {
        for (unsigned i = 0; i < loadHosts.size(); ++i) {
            LoadHost& h = *loadHosts[i];
            const uint8_t port = static_cast<uint8_t>(i % 2);
            if (hostKind == HostKind::Sas) {
                h.sas = std::make_unique<sim::SasHost>(*board, *board->sasTargetIoc(), port, kSasHostAddress + i);
                ASSERT_TRUE(h.sas->LogIn()) << board->ConsoleText();
                h.road = std::make_unique<RoadHostOn<sim::SasHost>>(*h.sas);
            } else {
                h.fc = std::make_unique<sim::FcHost>(*board, *fabric, *sim::FindIspChip(*board, port + 1), kHostName + i);
                ASSERT_TRUE(h.fc->LogIn()) << board->ConsoleText();
                h.road = std::make_unique<RoadHostOn<sim::FcHost>>(*h.fc);
            }
            h.name = "host " + std::to_string(i) + " (port " + std::to_string(port + 1) + ")";
            for (uint16_t lun = 0; lun < kArrays; ++lun) {
                if (active[lun]) {
                    ASSERT_NO_FATAL_FAILURE(ClearAttention(h, lun));
                }
            }
            LoadHost* p = &h;
            h.road->OnCompletion([this, p](uint32_t tag, const sim::FcpResult& r) {
                answered.push_back({p, tag});
                NoteAnswer(*p, tag, r);
            });
        }
    }
    void ClearAttention(LoadHost& h, uint16_t lun) {
        sim::FcpResult r;
        for (int i = 0; i < 4 && !(r.outcome == sim::FcpResult::Outcome::Done && r.status == 0); ++i) {
            r = h.road->Send(lun, {fw::SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0});
        }
        ASSERT_EQ(r.status, 0) << story << " " << h.name << " LUN " << lun << " never became ready" << SenseOf(r);
    }
    static void DropHost(LoadHost& h) {
        h.road.reset();
        h.fc.reset();
        h.sas.reset();
    }

    // ---- the load -------------------------------------------------------

    // Counts what a host was answered, before Take checks it: acknowledged
    // writes (ranges for later reads to look at, and those right after the
    // last save) and the reads and compares whose data is checked.
    void NoteAnswer(LoadHost& h, uint32_t tag, const sim::FcpResult& r) {
        auto it = h.inFlight.find(tag);
        if (it == h.inFlight.end() || r.outcome != sim::FcpResult::Outcome::Done) return;
        const Command& c = it->second;
        if (c.op == Op::VerifyCompare && r.status == fw::SCSI_STATUS_CHECK_CONDITION && r.sense.size() >= 7) {
            // The compare of what the writes acknowledged put there failed.
            const uint64_t x = c.lba + fw::dGetBe32(r.sense.data() + 3) / kBlock;
            story += "\n" + h.name + ": VERIFY BYTCHK 1 LUN " + std::to_string(c.lun) + " " + std::to_string(c.lba) + "+" +
                     std::to_string(c.blocks) + " sent at " + At(c.sentAtNs) + ", answered at " + At(r.completedAtNs) +
                     ": miscompare at block " + std::to_string(x) + Written(c.lun, x);
        }
        if (r.status != 0) return;
        if (c.op == Op::Read || c.op == Op::VerifyCompare) {
            ++readsChecked;
            blocksChecked += c.blocks;
            if (c.op == Op::Read) NoteWrongBlock(h, c, r);
            return;
        }
        if (c.version == 0) return;
        ackedAt[c.version] = {r.completedAtNs, (c.fcp.cdb[1] & 0x08) != 0};
        auto& ring = recent[c.lun];
        ring[recentNext[c.lun]++ % ring.size()] = {c.lba, c.blocks};
        ++writesAcknowledged;
        if (saves.empty() || r.completedAtNs < saves.back().ns) return;
        SaveRecord& s = saves.back();
        const uint64_t dt = r.completedAtNs - s.ns;
        if (dt >= kAfterSaveNs || s.cut || s.cuts != cuts) return;
        ++s.acked[c.lun];
        ++s.bins[dt / kBinNs];
    }

    // A read that does not find what the writes acknowledged put there
    // (Take fails it): when it and the write it missed were answered,
    // against the last save, for the story of the failure.
    void NoteWrongBlock(const LoadHost& h, const Command& c, const sim::FcpResult& r) {
        if (r.dataIn.size() != size_t(c.blocks) * kBlock) return;
        uint8_t ab[kBlock];
        for (uint32_t i = 0; i < c.blocks; ++i) {
            const uint64_t x = c.lba + i;
            const uint32_t v = model[c.lun][x];
            hostload::BlockImage(v, c.lun, x, ab);
            if (std::memcmp(ab, r.dataIn.data() + size_t(i) * kBlock, kBlock) == 0) continue;
            std::ostringstream o;
            o << "\n" << h.name << ": READ LUN " << c.lun << " " << c.lba << "+" << c.blocks << " sent at "
              << At(c.sentAtNs) << ", answered at " << At(r.completedAtNs) << ": block " << x << " holds "
              << WhoseBlock(c.lun, x, r.dataIn.data() + size_t(i) * kBlock) << ", not" << Written(c.lun, x);
            story += o.str();
            return;
        }
    }
    // Which write the model says put the block there, and when it was
    // acknowledged.
    std::string Written(uint16_t lun, uint64_t x) const {
        const uint32_t v = model[lun][x];
        std::string t = " what write " + std::to_string(v) + " put there";
        auto it = ackedAt.find(v);
        if (it != ackedAt.end()) t += " (acknowledged at " + At(it->second.first) + (it->second.second ? ", FUA)" : ")");
        return t;
    }
    // A board time, and where it lies from the last save.
    std::string At(uint64_t ns) const {
        std::ostringstream o;
        o << ns / 1000 / 1e3 << " ms";
        if (!saves.empty() && saves.back().cuts == cuts && ns >= saves.back().ns) {
            o << " (" << (ns - saves.back().ns) / 1000 / 1e3 << " ms after the save)";
        }
        return o.str();
    }

    // The next command of a host, to a LUN in use, on a range no command in
    // flight touches: half the reads of a range written moments before.
    void SendNext(LoadHost& h) {
        uint16_t lun = static_cast<uint16_t>(rng() % kArrays);
        for (int i = 0; i < kArrays && !active[lun]; ++i) lun = static_cast<uint16_t>((lun + 1) % kArrays);
        if (!active[lun]) return;
        const uint32_t r = rng() % 100;
        const Op op = r < 40 ? Op::Read : r < 85 ? Op::Write : r < 90 ? Op::WriteVerify : r < 95 ? Op::VerifyCompare : Op::Sync;
        uint32_t blocks = rng() % 8 == 0 ? 129 + rng() % 896 : 1 + rng() % 128;
        uint64_t lba = 0;
        bool fPlaced = op == Op::Sync;
        if (op == Op::Read && rng() % 2 == 0 && recentNext[lun] != 0) {
            const auto& ring = recent[lun];
            const auto& w = ring[rng() % std::min<size_t>(recentNext[lun], ring.size())];
            if (!Overlaps(lun, w.first, w.second)) {
                lba = w.first;
                blocks = w.second;
                fPlaced = true;
            }
        }
        if (!fPlaced && !PickRange(lun, blocks, &lba)) return;
        Command c = Make(op, lun, lba, blocks);
        if (op == Op::Write && rng() % 4 == 0) c.fcp.cdb[1] |= 0x08;   // FUA
        Send(h, std::move(c));
        ++sent;
    }

    // Sends `commands` more commands, each host keeping up to its depth in
    // flight and thinking a while between two of its commands, and goes on
    // (sending more, unless told not to) until `until` says so; commands may
    // still be in flight at the return.  A power cut that comes meanwhile
    // is lived through.
    void Load(uint32_t commands, const std::function<bool()>& until = nullptr, bool fSendWhileWaiting = true) {
        const uint32_t target = sent + commands;
        uint64_t lStartNs = board->clock().Now();
        const auto fWaiting = [&] { return until && !until(); };
        const auto fMore = [&] { return sent < target || fCutArmed || (fSendWhileWaiting && fWaiting()); };
        while ((sent < target || fCutArmed || fWaiting()) && !std::exchange(fStopLoad, false)) {
            ASSERT_LT(board->clock().Now() - lStartNs, kChangeLimitNs) << story << " never ended";
            SendRefusedAgain();
            uint64_t lWakeNs = UINT64_MAX;
            for (unsigned i = 0; i < loadHosts.size(); ++i) {
                LoadHost& h = *loadHosts[i];
                while (h.inFlight.size() < h.depth && fMore()) {
                    if (board->clock().Now() < nextSendNs[i]) {
                        lWakeNs = std::min(lWakeNs, nextSendNs[i]);
                        break;
                    }
                    const uint32_t before = sent;
                    SendNext(h);
                    if (sent == before) break;
                    nextSendNs[i] = board->clock().Now() + kThinkMinNs + rng() % (kThinkMaxNs - kThinkMinNs);
                }
            }
            ASSERT_NO_FATAL_FAILURE(Step(lWakeNs));
            if (board->lastStop() == sim::StopKind::PowerCut) {
                ASSERT_NO_FATAL_FAILURE(LiveThroughTheCut());
                lStartNs = board->clock().Now();
                continue;
            }
            ASSERT_EQ(board->lastStop(), sim::StopKind::Running) << story << board->ConsoleText();
            if (onStep) onStep();
            ArmTheCutWhenDue();
        }
    }
    // Every command answered.
    void Drain() {
        ASSERT_NO_FATAL_FAILURE(Load(0, [this] { return InFlight() == 0 && toResend.empty(); }, false));
    }
    // The hosts idle, the board runs until `done` (bounded by the change,
    // not by commands), the power cut the case asks for coming on the way.
    void RunIdleUntil(const std::function<bool()>& done, const std::string& what) {
        ASSERT_NO_FATAL_FAILURE(Drain());
        while (!done()) {
            board->RunUntil([&] { return done() || (cutWhen && cutWhen()); }, kChangeLimitNs);
            if (board->lastStop() == sim::StopKind::PowerCut) {
                ASSERT_NO_FATAL_FAILURE(LiveThroughTheCut());
                continue;
            }
            ASSERT_EQ(board->lastStop(), sim::StopKind::Running) << story << " " << what << board->ConsoleText();
            ASSERT_TRUE(done() || (cutWhen && cutWhen())) << story << " " << what << " never ended" << State();
            ArmTheCutWhenDue();
        }
    }
    // The arrays, the rebuild and the expansion as the controller has them,
    // and its last events: what a change that never ends waits on.
    static std::string State() {
        std::ostringstream o;
        o << "\narrays:";
        for (uint8_t a = 0; a < fw::bGetRankCount(); ++a) {
            o << " " << unsigned(a) << ": level " << std::hex << unsigned(fw::bGetRankRaidLevel(a)) << std::dec << "h, "
              << unsigned(fw::bGetRankDriveCount(a)) << " drives, state " << unsigned(fw::bGetRankOperationState(a))
              << ", member flags";
            for (uint8_t m = 0; m < fw::bGetRankDriveCount(a); ++m) o << " " << unsigned(fw::bGetRankMemberFlags(a, m));
            o << ", stored states";
            for (uint8_t m = 0; m < fw::bGetRankDriveCount(a); ++m) {
                o << " " << unsigned(fw::pGetConfigImage()->asRank[a].abMemberState[m]);
            }
            o << ";";
        }
        o << "\nspares " << fw::pGetConfigImage()->sHeader.wSpareCount << " (hot " << unsigned(fw::bGetHotSpareCount())
          << "); rebuild work " << (fw::fGetRebuildWork() == fw::TRUE) << ", recorded "
          << (fw::bGetNvramRebuildPendingFlag() == fw::TRUE) << ", at " << fw::dGetRebuildPosition() << "; expansion "
          << (fw::fIsExpansionInProgress() == fw::TRUE) << ", recorded " << (fw::bGetNvramExpansionFlag() == fw::TRUE)
          << "; commit pending " << (fw::fIsConfigUpdatePending() == fw::TRUE) << ", running "
          << (fw::fIsConfigCommitInProgress() == fw::TRUE) << "\nlast events:";
        uint16_t wCount = 0, wNext = 0;
        fw::GetEventLogPosition(&wCount, &wNext);
        for (uint16_t w = wCount > 24 ? wCount - 24 : 0; w < wCount; ++w) o << " " << unsigned(fw::psGetEventLogEntry(w)->bCode);
        return o.str();
    }
    void ArmTheCutWhenDue() {
        if (!cutWhen || !cutWhen()) return;
        cutWhen = nullptr;
        // Within a few NVRAM stores: a journal slot, a progress record, a
        // configuration's generation half written.
        board->nvram().CutPowerAfterWrites(1 + rng() % 16);
        fCutArmed = true;
    }
    // A cut still to come comes now, under the load.
    void CompleteTheCut() {
        ASSERT_NO_FATAL_FAILURE(Load(0, [this] { return !cutWhen && !fCutArmed; }));
    }

    // The controller's power failed: what it had in flight is gone (a write
    // among it is old or new in each block); it starts again from its NVRAM
    // and drives, the hosts log in again and read what those writes left.
    void LiveThroughTheCut() {
        ++cuts;
        fCutArmed = false;
        // What the hosts had acknowledged right after the save is gone with it.
        if (!saves.empty() && board->clock().Now() - saves.back().ns < kAfterSaveNs) saves.back().cut = true;
        story += " the power cut at board time " + std::to_string(board->clock().Now() / kMs) + " ms;";
        for (auto& h : loadHosts) {
            for (auto& [tag, c] : h->inFlight) {
                if (c.version != 0) uncertain.push_back({c.lun, c.lba, c.blocks, c.version});
            }
            h->inFlight.clear();
            DropHost(*h);
        }
        answered.clear();
        commits = static_cast<uint16_t>(commits + fw::wGetConfigCommitCount());
        Stop();
        nextSendNs.fill(0);
        ASSERT_NO_FATAL_FAILURE(StartController());
        ASSERT_NO_FATAL_FAILURE(ExpectUntouchedArraysWhole());
        ASSERT_NO_FATAL_FAILURE(ConnectHosts());
        ASSERT_NO_FATAL_FAILURE(SettleEndedCommands());
    }

    // The arrays whose members the change leaves as they are (all but the
    // one it grows, rebuilds or deletes) come back from a cut with every
    // member in service and not critical, wherever the cut fell: a drive
    // of theirs is no less a member for a copy the cut tore.  And every
    // spare saved is still a spare, or a member of the array it went to.
    void ExpectUntouchedArraysWhole() const {
        for (uint8_t a = 0; a < kArrays; ++a) {
            if (a == touched) continue;
            const int r = RankOf(kLayout[a].firstSlot);
            ASSERT_GE(r, 0) << story << ": array " << unsigned(a) << " (slot " << kLayout[a].firstSlot
                            << " on) is gone after the restart" << State();
            const uint8_t b = uint8_t(r);
            EXPECT_EQ(fw::bGetRankOperationState(b), fw::RANK_STATE_OPTIMAL)
                << story << ": array " << unsigned(a) << " not whole after the restart" << State();
            for (uint8_t m = 0; m < kLayout[a].bDrives; ++m) {
                EXPECT_EQ(fw::bGetRankMemberFlags(b, m), fw::MEMBER_FLAGS_IN_SERVICE)
                    << story << ": array " << unsigned(a) << " lost slot " << kLayout[a].firstSlot + m
                    << " at the restart" << State();
            }
        }
        for (unsigned slot : spares) {
            const auto w = DriveWwn(*chassis, slot);
            const fw::CONFIG_IMAGE* ps = fw::pGetConfigImage();
            // A spare a rebuild took is named by the rebuild's record alone
            // until the commit at its end makes it the member.
            bool fKept = RankOf(slot) == int(touched) ||
                         (fw::bGetNvramRebuildPendingFlag() == fw::TRUE &&
                          std::memcmp(fw::psGetRebuildRecord()->abWwn, w.data(), 8) == 0);
            for (unsigned i = 0; i < ps->sHeader.wSpareCount && i < fw::MAX_SPARES; ++i) {
                fKept = fKept || std::memcmp(ps->asSpare[i].abWwn, w.data(), 8) == 0;
            }
            EXPECT_TRUE(fKept) << story << ": the spare in slot " << slot << " is lost after the restart" << State();
        }
    }
    // The array the drive in the slot is a member of, -1 when none.
    int RankOf(unsigned slot) const {
        const auto w = DriveWwn(*chassis, slot);
        const fw::CONFIG_IMAGE* ps = fw::pGetConfigImage();
        for (uint8_t r = 0; r < fw::bGetRankCount(); ++r) {
            for (unsigned m = 0; m < ps->asRank[r].bDriveCount && m < fw::MAX_RANK_MEMBERS; ++m) {
                if (std::memcmp(ps->asRank[r].aabMemberWwn[m], w.data(), 8) == 0) return r;
            }
        }
        return -1;
    }

    // ---- saves ------------------------------------------------------------

    // The operator opens an edit, `edit` changes the scratch image (false:
    // refused), and the save asks for the commit; the hosts go on, and the
    // case goes on once the commit is over, kAfterSaveNs of board time have
    // passed and kAfterSaveCommands more were sent.  A cut that lost the
    // change (`kept` false after it) is followed by the same edit and save
    // again.
    void Save(const std::string& what, const std::function<bool()>& edit, const std::function<bool()>& kept,
              uint16_t changed = 0xFFFF) {
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 3) << story << " " << what << " never held";
            const uint32_t before = cuts;
            cfgbuild::Builder b(*board);
            ASSERT_TRUE(b.OpenEdit()) << story << " " << what << board->ConsoleText();
            ASSERT_TRUE(edit()) << story << " " << what << " refused" << board->ConsoleText();
            SaveRecord s;
            s.what = what;
            s.ns = board->clock().Now();
            s.quiesces = fw::fGetWriteBackCheckEnable() == fw::TRUE;
            s.changed = changed;
            s.cuts = cuts;
            saves.push_back(s);
            story += " " + what + " saved at " + std::to_string(s.ns / kMs) + " ms;";
            if (fCut && fCutAtSave) {
                const uint64_t lAt = s.ns + rng() % (300 * kMs);
                fCutAtSave = false;
                cutWhen = [this, lAt] { return board->clock().Now() >= lAt; };
            }
            cfgbuild::Builder::Save();
            ASSERT_NO_FATAL_FAILURE(Load(kAfterSaveCommands, [this, before] {
                if (!cfgbuild::Builder::CommitOver()) return false;
                if (cuts != before) return true;
                SaveRecord& last = saves.back();
                if (last.commitNs == 0) last.commitNs = board->clock().Now();
                return board->clock().Now() >= last.ns + kAfterSaveNs;
            }));
            if (cuts == before) {
                ASSERT_EQ(fw::bGetConfigCommitResult(), fw::STATUS_OK) << story << " " << what;
            }
            // After a cut the commit that ran at the start of day is over too.
            ASSERT_TRUE(cfgbuild::Builder(*board).WaitIdle()) << story << board->ConsoleText();
            if (kept()) return;
            ASSERT_NE(cuts, before) << story << " " << what << " did not take" << board->ConsoleText();
        }
    }
    static bool ExpansionOver() {
        return fw::fIsExpansionTaskDue() != fw::TRUE && fw::bGetNvramExpansionFlag() != fw::TRUE &&
               cfgbuild::Builder::CommitOver();
    }
    static bool RebuildOver(uint8_t bArray) {
        return fw::fGetRebuildWork() != fw::TRUE && fw::bGetNvramRebuildPendingFlag() != fw::TRUE &&
               fw::bGetRankOperationState(bArray) == fw::RANK_STATE_OPTIMAL && cfgbuild::Builder::CommitOver();
    }
    // The rebuild's front has passed this part of the member.
    static bool RebuiltPart(double dPart) {
        return fw::bGetNvramRebuildPendingFlag() == fw::TRUE &&
               fw::dGetRebuildPosition() > fw::dGetBe32(fw::psGetRebuildRecord()->abEnd) * dPart;
    }
    // The WWN the drive side gives the drive in a slot (of either
    // enclosure).
    void Wwn(unsigned slot, uint8_t* pb) const {
        const auto w = DriveWwn(*chassis, slot);
        std::memcpy(pb, w.data(), 8);
    }
    bool IsMember(uint8_t bArray, unsigned slot) const {
        const auto w = DriveWwn(*chassis, slot);
        const fw::CONFIG_RANK_RECORD& r = fw::pGetConfigImage()->asRank[bArray];
        for (unsigned m = 0; m < r.bDriveCount; ++m) {
            if (std::memcmp(r.aabMemberWwn[m], w.data(), 8) == 0) return true;
        }
        return false;
    }

    // ---- the shapes ---------------------------------------------------------

    void RunShape() {
        if (const Growth* g = GrowthOf(shape)) return Expand(*g);
        switch (shape) {
        case Shape::GrowLogicalDrive: return GrowLogicalDrive();
        case Shape::DeleteAndCreate: return DeleteAndCreate();
        case Shape::SpareRebuild: return SpareRebuild();
        case Shape::Raid6SecondLoss: return Raid6SecondLoss();
        case Shape::CacheSettings: return CacheSettings();
        default: FAIL() << "no such shape";
        }
    }

    // The array takes the next unused drives; the restripe runs under the
    // load (the new drives kept slow while it does), a cut coming at a
    // random point of it.
    void Expand(const Growth& g) {
        const uint8_t bOldDrives = kLayout[g.bArray].bDrives;
        for (unsigned i = 0; i < g.bDrives; ++i) chassis->DriveAt(kFirstUnusedSlot + i)->SetExtraLatencyNs(300'000);
        ASSERT_NO_FATAL_FAILURE(Save(
            g.pszName,
            [&] {
                fw::EXPANSION_REQUEST r{};
                r.bArray = g.bArray;
                r.bAddDrives = g.bDrives;
                r.fAddSubRanks = g.bSubRanks != 0 ? fw::TRUE : fw::FALSE;
                r.bAddSubRanks = g.bSubRanks;
                for (unsigned i = 0; i < g.bDrives; ++i) Wwn(kFirstUnusedSlot + i, r.aabWwn[i]);
                return fw::ExpandArray(&r) == fw::STATUS_OK;
            },
            [&] { return fw::pGetConfigImage()->asRank[g.bArray].bDriveCount == bOldDrives + g.bDrives; }, g.bArray));
        if (fCut && cuts == 0) {
            // (Past its end already, the cut comes after it.)
            const double dPart = (rng() % 90) / 100.0;
            cutWhen = [dPart] {
                const fw::EXPANSION_STATE& x = *fw::psGetExpansionState();
                return fw::fIsExpansionInProgress() != fw::TRUE || x.lWrite >= uint64_t(double(x.lEnd) * dPart);
            };
        }
        ASSERT_NO_FATAL_FAILURE(Load(kDuringCommands));
        for (unsigned i = 0; i < g.bDrives; ++i) chassis->DriveAt(kFirstUnusedSlot + i)->SetExtraLatencyNs(0);
        ASSERT_NO_FATAL_FAILURE(RunIdleUntil(ExpansionOver, g.pszName));
        EXPECT_EQ(fw::bGetRankDriveCount(g.bArray), bOldDrives + g.bDrives) << story;
        // A cut inside the commit at its end loads the image before it, and
        // the expansion ends again.
        EXPECT_GE(EventCount(fw::EVENT_EXPANSION_COMPLETE), 1) << story;
        EXPECT_LE(EventCount(fw::EVENT_EXPANSION_COMPLETE), fCopyCut ? 1 + int(cuts) : 1) << story;
    }

    // One capacity unit joins the logical drive of the array that has room
    // for it; the host then reads the new capacity.
    void GrowLogicalDrive() {
        const uint8_t a = picked;
        ASSERT_NO_FATAL_FAILURE(Save(
            "logical drive " + std::to_string(a) + " grown by a capacity unit",
            [a] {
                fw::SEGMENT_MAP map{};
                fw::BuildLdFreeSpaceMap(fw::pGetScratchConfigImage(), fw::FALSE, &map);
                for (uint16_t e = 0; e < map.dEntryCount; ++e) {
                    if (map.asEntry[e].wRank == a && map.asEntry[e].wLd == -1 && map.asEntry[e].wSizeUnits != 0) {
                        return fw::ExpandLogicalDrive(a, e, 1) == fw::STATUS_OK;
                    }
                }
                return false;
            },
            [a] { return fw::pGetConfigImage()->asLd[a].wCapacityGb != 0; }, a));
        ASSERT_NO_FATAL_FAILURE(Load(kDuringCommands));
        ASSERT_NO_FATAL_FAILURE(Drain());
        std::vector<uint8_t> cdb(16, 0);
        cdb[0] = 0x9E;
        cdb[1] = 0x10;
        cdb[13] = 32;
        const sim::FcpResult r = loadHosts[0]->road->Send(a, cdb, {}, 32);
        ASSERT_EQ(r.status, 0) << story << SenseOf(r);
        ASSERT_GE(r.dataIn.size(), 8u);
        EXPECT_GE(fw::lGetBe64(r.dataIn.data()) + 1, kLunBlocks + fw::CAPACITY_UNIT_BLOCKS) << story;
    }

    // The hosts stop using one array's LUN; the array is deleted (its
    // logical drive with it, the arrays above moving down), and a RAID 5
    // made of three unused drives takes the freed LUN with its logical
    // drive, which the hosts then use.
    void DeleteAndCreate() {
        const uint8_t d = picked;
        active[d] = false;
        ASSERT_NO_FATAL_FAILURE(Load(0, [this, d] {
            for (const auto& h : loadHosts) {
                for (const auto& [t, c] : h->inFlight) {
                    if (c.lun == d) return false;
                }
            }
            for (const Command& c : toResend) {
                if (c.lun == d) return false;
            }
            return true;
        }));
        ASSERT_NO_FATAL_FAILURE(Save(
            "array " + std::to_string(d) + " deleted",
            [d] {
                fw::DeleteArray(d);
                return true;
            },
            [] { return fw::pGetConfigImage()->sHeader.wRankCount == kArrays - 1; }, d));
        ASSERT_NO_FATAL_FAILURE(Load(kDuringCommands / 2));
        ASSERT_NO_FATAL_FAILURE(Save(
            "a RAID 5 of three unused drives made, with a logical drive",
            [this] {
                fw::CONFIG_RANK_RECORD r{};
                r.bRaidLevel = fw::RAID_LEVEL_5;
                r.bDriveCount = 3;
                r.wChunkSize = kChunk;
                r.bParityCount = 0;
                r.bCachePolicy = fw::NEW_ARRAY_CACHE_POLICY;
                r.fCacheFlushArray = fw::FALSE;
                r.fInitialized = fw::FALSE;
                r.wWriteThreshold = fw::NEW_ARRAY_WRITE_THRESHOLD;
                cfgbuild::PutName(r.acArrayName, "ARRAY");
                for (unsigned m = 0; m < 3; ++m) Wwn(kFirstUnusedSlot + m, r.aabMemberWwn[m]);
                return fw::CreateArray(&r) == fw::STATUS_OK &&
                       cfgbuild::Builder::CreateLdOnArray(kArrays - 1, 1) == fw::STATUS_OK;
            },
            [] { return fw::pGetConfigImage()->sHeader.wRankCount == kArrays; }, d));
        EXPECT_EQ(fw::pGetConfigImage()->asLd[kArrays - 1].wDefaultLun, d) << story << ": the new logical drive's LUN";
        model[d].assign(kLunBlocks, 0);
        recentNext[d] = 0;
        for (auto& h : loadHosts) ASSERT_NO_FATAL_FAILURE(ClearAttention(*h, d));
        active[d] = true;
        ASSERT_NO_FATAL_FAILURE(Load(kDuringCommands / 2));
    }

    // A hot spare added; then a member of an array pulled: the array is
    // rebuilt onto the spare (kept slow) under the load, a cut coming at a
    // random point of the rebuild.
    void SpareRebuild() {
        const uint8_t a = picked;
        const unsigned slot = kLayout[a].firstSlot + rng() % kLayout[a].bDrives;
        ASSERT_NO_FATAL_FAILURE(AddSpares(1));
        ASSERT_NO_FATAL_FAILURE(Load(kWarmCommands));
        ASSERT_NO_FATAL_FAILURE(PullUnderLoad(a, slot));
        ArmRebuildCut();
        ASSERT_NO_FATAL_FAILURE(Load(kDuringCommands));
        chassis->DriveAt(kFirstUnusedSlot)->SetExtraLatencyNs(0);
        ASSERT_NO_FATAL_FAILURE(RunIdleUntil([a] { return RebuildOver(a); }, "the rebuild"));
        EXPECT_TRUE(IsMember(a, kFirstUnusedSlot)) << story << ": the spare is not a member";
        // Once; a cut between the rebuild's end and the save of its member
        // resumes it at its end, and it ends once more.
        EXPECT_GE(EventCount(fw::EVENT_REBUILD_COMPLETE), 1) << story;
        EXPECT_LE(EventCount(fw::EVENT_REBUILD_COMPLETE), 1 + EventCount(fw::EVENT_REBUILD_RESUMED)) << story;
    }

    // Two hot spares added; a member of the RAID 6 pulled, and a second one
    // at a random point of its rebuild: both are rebuilt, one after the
    // other.
    void Raid6SecondLoss() {
        const uint8_t a = picked;
        const unsigned first = kLayout[a].firstSlot + rng() % kLayout[a].bDrives;
        unsigned second = kLayout[a].firstSlot + rng() % kLayout[a].bDrives;
        if (second == first) second = kLayout[a].firstSlot + (second - kLayout[a].firstSlot + 1) % kLayout[a].bDrives;
        ASSERT_NO_FATAL_FAILURE(AddSpares(2));
        ASSERT_NO_FATAL_FAILURE(Load(kWarmCommands));
        ASSERT_NO_FATAL_FAILURE(PullUnderLoad(a, first));
        // (Past its end already, the second pull comes after it.)
        const double dPart = (5 + rng() % 80) / 100.0;
        const auto fDue = [dPart] { return RebuiltPart(dPart) || fw::bGetNvramRebuildPendingFlag() != fw::TRUE; };
        bool fPulled = false;
        const auto pull = [&] {
            fPulled = true;
            chassis->Pull(second);
            story += " slot " + std::to_string(second) + " pulled at " + std::to_string(fw::dGetRebuildPosition()) +
                     " of " + std::to_string(fw::dGetBe32(fw::psGetRebuildRecord()->abEnd)) + " blocks of the rebuild;";
        };
        onStep = [&] {
            if (fPulled || !fDue()) return;
            pull();
            fStopLoad = true;
        };
        ArmRebuildCut();
        ASSERT_NO_FATAL_FAILURE(Load(kDuringCommands));
        onStep = nullptr;
        if (!fPulled) {
            ASSERT_NO_FATAL_FAILURE(RunIdleUntil(fDue, "the rebuild's front"));
            pull();
        }
        ASSERT_NO_FATAL_FAILURE(LoseUnderLoad(a, static_cast<uint8_t>(second - kLayout[a].firstSlot)));
        ASSERT_NO_FATAL_FAILURE(Load(kDuringCommands / 2));
        for (unsigned i = 0; i < 2; ++i) chassis->DriveAt(kFirstUnusedSlot + i)->SetExtraLatencyNs(0);
        ASSERT_NO_FATAL_FAILURE(RunIdleUntil(
            [a] { return RebuildOver(a) && EventCount(fw::EVENT_REBUILD_COMPLETE) >= 2; }, "the two rebuilds"));
        EXPECT_TRUE(IsMember(a, kFirstUnusedSlot)) << story;
        EXPECT_TRUE(IsMember(a, kFirstUnusedSlot + 1)) << story;
    }
    void AddSpares(unsigned n) {
        for (unsigned i = 0; i < n; ++i) chassis->DriveAt(kFirstUnusedSlot + i)->SetExtraLatencyNs(300'000);
        ASSERT_NO_FATAL_FAILURE(Save(
            n == 1 ? "a hot spare added" : "two hot spares added",
            [this, n] {
                for (unsigned i = 0; i < n; ++i) {
                    uint8_t ab[8];
                    Wwn(kFirstUnusedSlot + i, ab);
                    if (fw::AddSpare(ab, fw::GLOBAL_SPARE) != fw::STATUS_OK) return false;
                }
                return true;
            },
            [n] { return fw::pGetConfigImage()->sHeader.wSpareCount == n; }));
        for (unsigned i = 0; i < n; ++i) spares.push_back(kFirstUnusedSlot + i);
    }
    // The drive goes while the hosts run; once its loss is noticed (the
    // hosts idle meanwhile: the drive's commands time out first) the
    // rebuild onto a spare starts.
    void PullUnderLoad(uint8_t a, unsigned slot) {
        chassis->Pull(slot);
        story += " slot " + std::to_string(slot) + " of array " + std::to_string(a) + " pulled;";
        ASSERT_NO_FATAL_FAILURE(LoseUnderLoad(a, static_cast<uint8_t>(slot - kLayout[a].firstSlot)));
        ASSERT_NO_FATAL_FAILURE(
            RunIdleUntil([] { return fw::bGetNvramRebuildPendingFlag() == fw::TRUE; }, "the rebuild's start"));
    }
    void LoseUnderLoad(uint8_t a, uint8_t bMember) {
        ASSERT_NO_FATAL_FAILURE(Load(kPulledCommands));
        ASSERT_NO_FATAL_FAILURE(RunIdleUntil(
            [a, bMember] { return fw::bGetRankMemberFlags(a, bMember) != fw::MEMBER_FLAGS_IN_SERVICE; }, "the loss"));
    }
    void ArmRebuildCut() {
        if (!fCut || cuts != 0) return;
        const double dPart = (rng() % 90) / 100.0;
        cutWhen = [dPart] { return RebuiltPart(dPart) || fw::bGetNvramRebuildPendingFlag() != fw::TRUE; };
    }


    // An array's write-back cache turned off, and on again as the console
    // turns it on.
    void CacheSettings() {
        const uint8_t a = picked;
        ASSERT_NO_FATAL_FAILURE(Save(
            "array " + std::to_string(a) + " write-through",
            [a] {
                fw::pGetScratchConfigImage()->asRank[a].bCachePolicy = 0;
                fw::SetConfigModified(fw::TRUE);
                return true;
            },
            [a] { return (fw::pGetConfigImage()->asRank[a].bCachePolicy & fw::POLICY_WRITE_BACK) == 0; }, a));
        ASSERT_NO_FATAL_FAILURE(Load(kDuringCommands / 2));
        ASSERT_NO_FATAL_FAILURE(Save(
            "array " + std::to_string(a) + " write-back again",
            [a] {
                fw::CONFIG_RANK_RECORD& r = fw::pGetScratchConfigImage()->asRank[a];
                r.bCachePolicy = fw::NEW_ARRAY_CACHE_POLICY;
                r.wWriteThreshold = fw::NEW_ARRAY_WRITE_THRESHOLD;
                fw::SetConfigModified(fw::TRUE);
                return true;
            },
            [a] { return (fw::pGetConfigImage()->asRank[a].bCachePolicy & fw::POLICY_WRITE_BACK) != 0; }, a));
        ASSERT_NO_FATAL_FAILURE(Load(kDuringCommands / 2));
    }

    // ---- the cut inside a commit's copies ---------------------------------------

    // Drawn from the seed: in one of the commits the shape makes once the
    // load runs, at its lead copy, one of the copies after it or one of its
    // erases, the write torn after a seeded number of its blocks.
    void ArmCopyCut() {
        copytest::CopyCut c = copytest::CopyCut::Drawn(rng, CommitsOf(shape), kCopiesAfterLead, ErasesOf(shape));
        // Only the deletion's commit, the first, erases copies.
        if (c.fErase) c.commit = 0;
        story += " the power to be cut " + c.Name() + ";";
        board->sasController().driveCommandSeen = c.Hook([] { return fw::wGetConfigCommitCount(); },
                                                         [this](sim::Drive& d) {
                                                             for (unsigned s = 1; s <= chassis->SlotCount(); ++s) {
                                                                 if (chassis->DriveAt(s) == &d) {
                                                                     story += " (at slot " + std::to_string(s) + ")";
                                                                 }
                                                             }
                                                         });
    }

    // ---- the case -------------------------------------------------------------

    void RunCase() {
        ASSERT_NO_FATAL_FAILURE(Boot());
        fCutAtSave = fCut && GrowthOf(shape) == nullptr && shape != Shape::SpareRebuild && shape != Shape::Raid6SecondLoss;
        touched = shape == Shape::GrowLogicalDrive || shape == Shape::CacheSettings ? 0xFF
                  : GrowthOf(shape) != nullptr                                    ? GrowthOf(shape)->bArray
                                                                                  : picked;
        ASSERT_NO_FATAL_FAILURE(Load(kWarmCommands));
        if (fCopyCut) ArmCopyCut();
        ASSERT_NO_FATAL_FAILURE(RunShape());
        ASSERT_NO_FATAL_FAILURE(CompleteTheCut());
        ASSERT_NO_FATAL_FAILURE(Load(kTailCommands));
        ASSERT_NO_FATAL_FAILURE(Drain());
        if (fCut || fCopyCut) {
            EXPECT_EQ(cuts, 1u) << story << ": the power was never cut";
        }
        commits = static_cast<uint16_t>(commits + fw::wGetConfigCommitCount());
        ASSERT_NO_FATAL_FAILURE(ExpectEverythingWritten());
    }

    // Every LUN the change left alone had writes acknowledged right after
    // each save whose commit does not drain host I/O first.
    void ExpectLoadAcrossEverySave() const {
        for (const SaveRecord& s : saves) {
            if (s.quiesces || s.cut) continue;
            for (uint16_t lun = 0; lun < kArrays; ++lun) {
                if (lun == s.changed) continue;
                EXPECT_GT(s.acked[lun], 0u) << story << ": no write to LUN " << lun << " acknowledged within "
                                            << kAfterSaveNs / kMs << " ms of " << s.what;
            }
        }
    }

    Shape shape = Shape::ExpandRaid5ByOne;
    bool fCut = false;
    // The cut comes inside a commit's copy writes instead (ArmCopyCut).
    bool fCopyCut = false;
    uint8_t touched = 0xFF;   // the array whose members the change alters, 0xFF none
    std::vector<unsigned> spares;   // the slots of the spares saved
    bool fCutAtSave = false;   // the cut comes within 300 ms of the next save
    bool fCutArmed = false;
    uint32_t cuts = 0;
    std::function<bool()> cutWhen;
    std::function<void()> onStep;   // after each step of the load; may end it (fStopLoad)
    bool fStopLoad = false;
    uint8_t picked = 0;   // the array the shape changes
    std::array<bool, kArrays> active{};
    std::filesystem::path dir;
    // The last writes acknowledged to each LUN: ranges reads look at.
    std::array<std::array<std::pair<uint64_t, uint32_t>, 64>, kArrays> recent{};
    std::array<size_t, kArrays> recentNext{};
    std::array<uint64_t, kHosts> nextSendNs{};   // board time each host sends its next command at
    std::vector<SaveRecord> saves;
    uint64_t readsChecked = 0;
    uint64_t blocksChecked = 0;
    uint64_t writesAcknowledged = 0;
    // When each write was acknowledged (board time), and whether with FUA.
    std::map<uint32_t, std::pair<uint64_t, bool>> ackedAt;
    uint16_t commits = 0;   // commits the controller started (counted at the end)
};

// The same cases, the power cut inside one of the change's commits as it
// writes the configuration copies.
class ConfigCopyCutCampaign : public ConfigChangeCampaign {
protected:
    ConfigCopyCutCampaign() { fCopyCut = true; }
};

}  // namespace cfgcamp
