// Two controllers, a host on each, writing the same few parity rows of one
// array, five hundred writes each, several out from each host at once:
// every row is asked for by both controllers all the time, their stripe
// access requests cross again and again.  No two writes out at once share a
// block, so the last write answered on a block is what it must hold.  Every
// command is answered exactly once, neither host's writes wait behind the
// other's for long; afterwards each row on the drives holds that data with
// its parity right, and reads through either controller give it back.
// Then (RowHandOver) a row one controller wrote alone, which the other
// reads and writes too.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../raid/raid_reference.h"
#include "../system/road_config.h"
#include "cache/stripe_access.h"
#include "config/array_operations.h"
#include "config/rank_table.h"
#include "harness/dual_pair.h"
#include "hw/scsi.h"
#include "host_write_stream.h"
#include "mirrored_array.h"
#include "sim/fc_host.h"

namespace {
namespace shared_rows_test {
namespace {

using roadtest::kBlock;

constexpr uint64_t kMs = 1'000'000ull;
constexpr uint16_t kChunk = 16;
constexpr unsigned kRows = 3;
constexpr unsigned kDepth = 4;              // writes out per host at once
constexpr uint32_t kMaxWriteBlocks = 24;
// Writes each host has answered: counted, not a span of board time, which
// holds more writes the faster the pair answers them.
constexpr unsigned kWritesEach = 500;
constexpr uint64_t kStallNs = 2'000 * kMs;  // no answer for this long: stalled
// The longest a write may wait for its answer.  One controller's new
// commands once kept taking the rows the other's waited for, as long as its
// host wrote on and its cache took the writes: those waited seconds while
// the other host's went on.
constexpr uint64_t kLongestWaitNs = 1'000 * kMs;

// What the layout model puts on member m of a row of the array, from the
// data the hosts were told is there: the data chunks where the parity
// rotation places them, P and Q.
std::vector<std::vector<uint8_t>> RowImage(const roadtest::ArraySpec& spec, const std::vector<uint8_t>& model,
                                           uint64_t row) {
    const uint16_t wChunk = spec.wChunk;
    const size_t chunkBytes = size_t(wChunk) * kBlock;
    const uint64_t rowBlocks = roadtest::RowDataBlocks(spec);
    std::vector<std::vector<uint8_t>> image(spec.bDrives, std::vector<uint8_t>(chunkBytes));
    const auto chunk = [&](unsigned j) { return model.begin() + ptrdiff_t((row * rowBlocks + j * wChunk) * kBlock); };
    if (spec.bLevel == fw::RAID_LEVEL_6) {
        const raidref::DualParityRank d{spec.bDrives, wChunk};
        const std::vector<unsigned> members = d.DataMembers(row);
        std::vector<const uint8_t*> cols;
        for (unsigned j = 0; j < members.size(); ++j) {
            std::copy(chunk(j), chunk(j) + ptrdiff_t(chunkBytes), image[members[j]].begin());
            cols.push_back(image[members[j]].data());
        }
        raidref::PQ(cols, uint32_t(chunkBytes), image[d.PMember(row)].data(), image[d.QMember(row)].data());
    } else {
        const raidref::ParityRank p{spec.bDrives, 1, wChunk};
        const std::vector<unsigned> members = p.DataMembers(row, 0);
        std::vector<uint8_t>& parity = image[p.ParityMember(row, 0)];
        for (unsigned j = 0; j < members.size(); ++j) {
            std::copy(chunk(j), chunk(j) + ptrdiff_t(chunkBytes), image[members[j]].begin());
            for (size_t i = 0; i < chunkBytes; ++i) parity[i] ^= image[members[j]][i];
        }
    }
    return image;
}

// Each of the first rows on the drives holds the model's data, its parity
// right.
void ExpectRowsOnDrives(sim::Chassis& chassis, const roadtest::ArraySpec& spec, const std::vector<uint8_t>& model,
                        uint64_t rows) {
    for (uint64_t row = 0; row < rows; ++row) {
        const std::vector<std::vector<uint8_t>> want = RowImage(spec, model, row);
        for (unsigned m = 0; m < spec.bDrives; ++m) {
            std::vector<uint8_t> v(size_t(spec.wChunk) * kBlock);
            chassis.DriveAt(m + 1)->ReadBlocks(row * spec.wChunk, spec.wChunk, v.data());
            EXPECT_TRUE(v == want[m]) << "row " << row << " member " << m << " on the drives";
        }
    }
}

struct SharedRowsCase {
    const char* pszName;
    uint8_t bLevel;
    uint8_t bDrives;
    uint8_t bPolicy;
};

void PrintTo(const SharedRowsCase& c, std::ostream* os) { *os << c.pszName; }

class SharedRows : public ::testing::TestWithParam<SharedRowsCase>, protected dual::Pair {
protected:
    void SetUp() override {
        const SharedRowsCase& c = GetParam();
        spec = {c.pszName, c.bLevel, c.bDrives, kChunk};
        dual::PlaceSharedArray(chassis, spec, c.bPolicy);
        ASSERT_TRUE(Boot()) << Consoles();
        hosts[0] = std::make_unique<sim::FcHost>(a->board, a->fabric, *sim::FindIspChip(a->board, 1),
                                                 0x2100001B32E00031ull);
        hosts[1] = std::make_unique<sim::FcHost>(b->board, b->fabric, *sim::FindIspChip(b->board, 1),
                                                 0x2100001B32E00032ull);
        for (auto& h : hosts) ASSERT_TRUE(HostReady(*h)) << Consoles();
        writes.Start(*hosts[0], *hosts[1], Blocks(), &clock);
    }

    uint64_t RowBlocks() const { return roadtest::RowDataBlocks(spec); }
    uint64_t Blocks() const { return kRows * RowBlocks(); }

    roadtest::ArraySpec spec{};
    std::unique_ptr<sim::FcHost> hosts[2];
    dual::HostWriteStream writes{kDepth, kMaxWriteBlocks, 34};
    const std::vector<uint8_t>& model = writes.model;
};

TEST_P(SharedRows, EveryWriteIsAnsweredOnceAndReadsBackThroughEitherController) {
    while (writes.answers[0].size() < kWritesEach || writes.answers[1].size() < kWritesEach) {
        writes.TopUp();
        const unsigned before = writes.answered;
        ASSERT_TRUE(RunUntil([&] { return writes.answered != before; }, kStallNs))
            << "no write answered for 2 s, still out:" << writes.Outstanding();
        // A host whose writes wait while the other's go on would otherwise
        // keep this loop going.
        ASSERT_LT(writes.LongestOutNs(), kLongestWaitNs) << "still out:" << writes.Outstanding();
    }
    ASSERT_TRUE(RunUntil([&] { return writes.Idle(); }, kStallNs)) << writes.Outstanding();
    // Both sides write their caches out; an answer that would come twice
    // comes in that time too.
    ASSERT_TRUE(RunUntil(dual::CachesWrittenOut, 10'000 * kMs));
    RunUntil([] { return false; }, 1'000 * kMs);

    EXPECT_EQ(writes.failed, 0u);
    EXPECT_LT(writes.longestWaitNs, kLongestWaitNs);
    for (unsigned h = 0; h < 2; ++h) {
        for (const auto& [tag, n] : writes.answers[h]) EXPECT_EQ(n, 1u) << "host " << h << " tag " << tag;
    }
    ExpectRowsOnDrives(chassis, spec, model, kRows);
    for (unsigned h = 0; h < 2; ++h) {
        const sim::FcpResult back = RunCommand(*hosts[h], dual::Cdb16(fw::SCSI_READ16, 0, uint32_t(Blocks())), {},
                                               uint32_t(Blocks()) * kBlock);
        ASSERT_EQ(back.status, 0) << "through host " << h;
        for (uint64_t x = 0; x < Blocks(); ++x) {
            ASSERT_TRUE(std::equal(back.dataIn.begin() + ptrdiff_t(x * kBlock),
                                   back.dataIn.begin() + ptrdiff_t((x + 1) * kBlock),
                                   model.begin() + ptrdiff_t(x * kBlock)))
                << "block " << x << " read through host " << h;
        }
    }
}

const SharedRowsCase kCases[] = {
    {"Raid5WriteBack", fw::RAID_LEVEL_5, 4, fw::POLICY_WRITE_BACK | fw::POLICY_MIRROR},
    {"Raid6WriteBack", fw::RAID_LEVEL_6, 5, fw::POLICY_WRITE_BACK | fw::POLICY_MIRROR},
    {"Raid5WriteThrough", fw::RAID_LEVEL_5, 4, 0},
};
INSTANTIATE_TEST_SUITE_P(Arrays, SharedRows, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.pszName); });


// One host writes a row alone, through its controller, long enough for that
// controller to run free on it (the LUN's master, asking its partner
// nothing); then a host on the other controller, logged in all along but
// silent, reads the row (a cluster's fencing host reads first) and writes
// it too.  The other controller's first command waits for the row until the
// first has written out what it has under way of it: that was every write
// of the row its cache had taken, hundreds, and the other host's first
// read and writes waited seconds.  Waits are counted in the drives' writes
// done meanwhile, which no speed of the firmware or of the partner link
// changes.
struct HandOverCase {
    const char* pszName;
    uint8_t bLevel;
    uint8_t bDrives;
    unsigned first;   // the host (and controller) that wrote the row alone
};

void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.pszName; }

constexpr uint16_t kHandOverChunk = 64;        // four data chunks: a row of 128 KiB
constexpr unsigned kHandOverDepth = 16;
constexpr uint32_t kHandOverWriteBlocks = 8;   // 4 KiB
// Past the 500 requests after which a controller that is not the LUN's
// master is made it, with hundreds more for its cache to take.
constexpr unsigned kAloneWrites = 1000;
constexpr unsigned kSharedWrites = 600;        // both hosts together
constexpr uint64_t kAloneLongestWaitNs = 100 * kMs;
// The row is handed over once the writes of it its holder had under way
// (at most ROW_WRITES_AT_ONCE) and those its host had sent it already are
// on the drives.  The other host's first read waits for one hand-over
// (give or take a quarter: writes at the drives as it asks); a write, once
// both write, for its own controller's turn and the partner's.
constexpr uint64_t kHandOverRowWrites = fw::ROW_WRITES_AT_ONCE + kHandOverDepth;
// The drive writes of a 4 KiB write's row write: its chunk and the parity
// (P, and Q on RAID 6).  Writes joined in a stream write more drives at a
// time, but fewer times.
uint64_t DriveWritesPerRowWrite(uint8_t bLevel) { return bLevel == fw::RAID_LEVEL_6 ? 3 : 2; }
uint64_t MostDriveWritesReadWaited(uint8_t bLevel) {
    return kHandOverRowWrites * DriveWritesPerRowWrite(bLevel) * 5 / 4;
}
uint64_t MostDriveWritesWriteWaited(uint8_t bLevel) {
    return 2 * kHandOverRowWrites * DriveWritesPerRowWrite(bLevel);
}

class RowHandOver : public ::testing::TestWithParam<HandOverCase>, protected dual::Pair {
protected:
    void SetUp() override {
        const HandOverCase& c = GetParam();
        spec = {c.pszName, c.bLevel, c.bDrives, kHandOverChunk};
        // As the console makes an array: write-back, mirrored, new writes
        // waiting for the array's share of the cache.
        dual::PlaceSharedArray(chassis, spec, fw::NEW_ARRAY_CACHE_POLICY, fw::NEW_ARRAY_WRITE_THRESHOLD);
        ASSERT_TRUE(Boot()) << Consoles();
        hosts[0] = std::make_unique<sim::FcHost>(a->board, a->fabric, *sim::FindIspChip(a->board, 1),
                                                 0x2100001B32E00031ull);
        hosts[1] = std::make_unique<sim::FcHost>(b->board, b->fabric, *sim::FindIspChip(b->board, 1),
                                                 0x2100001B32E00032ull);
        sim::FcHost& other = *hosts[1 - c.first];
        ASSERT_TRUE(RunUntil([&] { return other.target().Online(); }, kStallNs));
        other.initiator().LogIn(other.target());
        ASSERT_TRUE(HostReady(*hosts[c.first])) << Consoles();
        ASSERT_TRUE(RunUntil([&] { return other.LoggedIn(); }, kStallNs));
        writes.fixedBlocks = kHandOverWriteBlocks;
        writes.work = [this] { return DriveWrites(); };
        writes.Start(*hosts[0], *hosts[1], RowBlocks(), &clock);
    }
    uint64_t RowBlocks() const { return roadtest::RowDataBlocks(spec); }
    uint64_t DriveWrites() {
        uint64_t n = 0;
        for (unsigned d = 1; d <= spec.bDrives; ++d) {
            const sim::Drive& drive = *chassis.DriveAt(d);
            n += drive.CommandCount(fw::SCSI_WRITE10) + drive.CommandCount(fw::SCSI_WRITE16);
        }
        return n;
    }
    // The hosts sending keep their writes out until `total` more are answered.
    void Write(const bool (&sending)[2], unsigned total) {
        const unsigned until = writes.acknowledged + total;
        while (writes.acknowledged < until) {
            writes.TopUp(sending);
            const unsigned before = writes.answered;
            ASSERT_TRUE(RunUntil([&] { return writes.answered != before; }, kStallNs))
                << "no write answered for 2 s, still out:" << writes.Outstanding();
        }
    }
    // A read of the whole row through the host, the hosts sending keeping
    // their writes out meanwhile; its answer, and the board time and the
    // drive writes it waited.
    sim::FcpResult ReadRow(sim::FcHost& host, const bool (&sending)[2], uint64_t* pWaitNs, uint64_t* pDriveWrites) {
        sim::FcpCommand c;
        c.cdb = dual::Cdb16(fw::SCSI_READ16, 0, uint32_t(RowBlocks()));
        c.dataInLength = uint32_t(RowBlocks()) * kBlock;
        const uint64_t sentNs = clock.Now();
        const uint64_t sentWrites = DriveWrites();
        const uint32_t tag = host.initiator().Submit(host.target(), c);
        while (!host.initiator().Finished(tag)) {
            writes.TopUp(sending);
            const unsigned before = writes.answered;
            if (!RunUntil([&] { return writes.answered != before || host.initiator().Finished(tag); }, kStallNs)) {
                break;
            }
        }
        const sim::FcpResult r = host.initiator().Result(tag);
        host.initiator().Forget(tag);
        *pWaitNs = clock.Now() - sentNs;
        *pDriveWrites = DriveWrites() - sentWrites;
        return r;
    }

    roadtest::ArraySpec spec{};
    std::unique_ptr<sim::FcHost> hosts[2];
    dual::HostWriteStream writes{kHandOverDepth, kHandOverWriteBlocks, 61};
};

TEST_P(RowHandOver, NeitherHostWaitsLongOnceBothWriteARowOneWroteAlone) {
    const unsigned first = GetParam().first;
    bool alone[2] = {false, false};
    alone[first] = true;
    Write(alone, kAloneWrites);
    // Held at 16 under way, a write waits for the drives to take one of
    // them, a few milliseconds, never for the half-second tick.
    EXPECT_LT(writes.longestWaitNs, kAloneLongestWaitNs);

    // The other host's first read (after its power-on unit attention), the
    // first host writing on.
    sim::FcpResult read;
    uint64_t readWaitNs = 0;
    uint64_t readDriveWrites = 0;
    for (int tries = 0; tries < 4 && (read.outcome != sim::FcpResult::Outcome::Done || read.status != 0); ++tries) {
        read = ReadRow(*hosts[1 - first], alone, &readWaitNs, &readDriveWrites);
    }
    ASSERT_EQ(read.outcome, sim::FcpResult::Outcome::Done);
    ASSERT_EQ(read.status, 0);
    EXPECT_LT(readWaitNs, kLongestWaitNs);
    EXPECT_LE(readDriveWrites, MostDriveWritesReadWaited(spec.bLevel));

    // Both write the row.
    writes.longestWaitNs = 0;
    writes.mostWorkWhileWaiting = 0;
    const unsigned from[2] = {writes.acknowledgedBy[0], writes.acknowledgedBy[1]};
    Write(writes.kBoth, kSharedWrites);
    ASSERT_TRUE(RunUntil([&] { return writes.Idle(); }, kStallNs)) << writes.Outstanding();
    EXPECT_EQ(writes.failed, 0u);
    EXPECT_LT(writes.longestWaitNs, kLongestWaitNs);
    EXPECT_LE(writes.mostWorkWhileWaiting, MostDriveWritesWriteWaited(spec.bLevel));
    const unsigned shared[2] = {writes.acknowledgedBy[0] - from[0], writes.acknowledgedBy[1] - from[1]};
    for (unsigned h = 0; h < 2; ++h) {
        EXPECT_GE(3 * shared[h], shared[0] + shared[1]) << "host " << h << " of " << shared[0] << " + " << shared[1];
    }

    // What the hosts were told is on the drives once both wrote their
    // caches out, the row's parity right.
    ASSERT_TRUE(RunUntil(dual::CachesWrittenOut, 10'000 * kMs));
    ExpectRowsOnDrives(chassis, spec, writes.model, 1);
}

const HandOverCase kHandOverCases[] = {
    {"Raid5AfterController0", fw::RAID_LEVEL_5, 5, 0},
    {"Raid6AfterController1", fw::RAID_LEVEL_6, 6, 1},
};
INSTANTIATE_TEST_SUITE_P(Arrays, RowHandOver, ::testing::ValuesIn(kHandOverCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace

}  // namespace shared_rows_test
}  // namespace
