// A member of a redundant array stops answering (no status, no sense:
// silence).  A host read that touches it is served from the other members
// once the drive's command has run out its time, not after a reset of the
// drive and a second time-out; a read that does not touch it is not held
// at all, nor is another array's write.  What the host wrote reads back.
#include "host_road.h"
#include "raid/child_commands.h"
#include "raid/parity_mapping.h"

namespace {
namespace silent_member_read_test {
namespace {

using namespace roadtest;

// The drive-side time-out of a command to a SAS drive with few commands
// outstanding, and what the answer may take beyond it.
constexpr uint64_t kDriveTimeoutNs = 15'000'000'000ull;
constexpr uint64_t kGraceNs = 2'000'000'000ull;

struct SilentCase {
    const char* pszName;
    ArraySpec array;
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.pszName; }

class SilentMemberRead : public HostRoad, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentMemberRead, IsServedFromRedundancyWithinOneTimeOut) {
    ArraySpec a = GetParam().array;
    a.lBlocks = 16 * RowDataBlocks(a);
    ASSERT_NO_FATAL_FAILURE(Boot(a));
    for (uint64_t row = 0; row < 16; ++row) {
        ASSERT_NO_FATAL_FAILURE(Write(row * RowDataBlocks(a), static_cast<uint32_t>(RowDataBlocks(a)), uint32_t(row)));
    }
    Settle();
    // The member holding the first data block of row 3 goes silent.
    const uint64_t lba = 3 * RowDataBlocks(a) + 5;
    const unsigned silent = SlotOfMember(DataPlace(lba).member);
    chassis->DriveAt(silent)->SetNoResponse(true);
    const uint64_t sent = board->clock().Now();
    const sim::FcpResult r = road->Send(sim::FcpCommand::To(0, Cdb(fw::SCSI_READ10, lba, 8), {}, 8 * kBlock),
                                        3 * kDriveTimeoutNs);
    const uint64_t took = board->clock().Now() - sent;
    ASSERT_EQ(r.outcome, sim::FcpResult::Outcome::Done) << "never answered";
    EXPECT_EQ(r.status, 0) << SenseText(r);
    EXPECT_LE(took, kDriveTimeoutNs + kGraceNs) << "the read waited " << double(took) * 1e-9 << " s";
    ASSERT_EQ(r.dataIn.size(), 8 * kBlock);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_TRUE(std::equal(r.dataIn.begin() + i * kBlock, r.dataIn.begin() + (i + 1) * kBlock, Expected(lba + i).begin()))
            << "block " << lba + i;
    }
    // Everything reads back, the silent member's blocks from the others.
    for (uint64_t row = 0; row < 16; ++row) ASSERT_NO_FATAL_FAILURE(ExpectRead(row * RowDataBlocks(a), 16));
}

const SilentCase kCases[] = {
    {"Raid5", {"Raid5", fw::RAID_LEVEL_5, 4, 16}},
    {"Raid6", {"Raid6", fw::RAID_LEVEL_6, 5, 16}},
    {"Raid10", {"Raid10", fw::RAID_LEVEL_10, 4, 16}},
};
INSTANTIATE_TEST_SUITE_P(Levels, SilentMemberRead, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// Two arrays: a RAID 5 on slots 1-4 (logical drive 0, LUN 0) and a RAID 10
// on slots 5-8 (logical drive 1, LUN 1), both write-back.
class SilentMemberOfAnotherArray : public HostRoad {
protected:
    SilentMemberOfAnotherArray() {
        chassisOptions.drives = 8;
        chassis = std::make_unique<sim::Chassis>(chassisOptions);
    }
    void BootTwoArrays() {
        ArraySpec a{"Raid5", fw::RAID_LEVEL_5, 4, 128};
        spec = a;
        std::vector<uint8_t> image = Configuration(a);
        fw::CONFIG_IMAGE* ps = copytest::Image(image);
        ps->sHeader.wRankCount = 2;
        ps->sHeader.wLdCount = 2;
        fw::CONFIG_RANK_RECORD& r = ps->asRank[1];
        r = ps->asRank[0];
        r.bRankNumber = 1;
        r.bRaidLevel = fw::RAID_LEVEL_10;
        r.lStartAddress = ps->asRank[0].lStartAddress + ps->asRank[0].lLastOffset + 1;
        for (unsigned m = 0; m < 4; ++m) {
            const auto wwn = DriveWwn(*chassis, 5 + m);
            std::memcpy(r.aabMemberWwn[m], wwn.data(), 8);
        }
        fw::CONFIG_LD_RECORD& l = ps->asLd[1];
        l = ps->asLd[0];
        l.wLdNumber = 1;
        l.wDefaultLun = 1;
        l.wLdId = 0x8001;
        l.abLdIdentifier[15] = 1;
        l.asSegment[0].lStart = r.lStartAddress;
        l.asSegment[0].lEnd = r.lStartAddress + r.lLastOffset;
        copytest::Seal(image);
        for (unsigned s = 1; s <= 8; ++s) copytest::PlaceCopy(*chassis->DriveAt(s), image);
        ASSERT_NO_FATAL_FAILURE(Start());
        sim::FcpResult r1;
        for (int i = 0; i < 4 && !(r1.outcome == sim::FcpResult::Outcome::Done && r1.status == 0); ++i) {
            r1 = road->Send(1, Cdb(fw::SCSI_READ10, 0, 1), {}, kBlock);
        }
        ASSERT_EQ(r1.status, 0) << "LUN 1 never became ready";
    }
};

// A member of the RAID 5 stops answering while a host keeps writing it
// hard: its writes wait for the drive's commands to run out their time
// (twice, before the drive is taken out), holding the pages the array's
// next writes need, and the first of those waits for them.  The RAID 10
// shares no drive with it: its cached writes go on to its drives past the
// RAID 5's, and each of its writes is answered at once all the same, never
// held for buffer memory its own writes, held behind the RAID 5's, took.
TEST_F(SilentMemberOfAnotherArray, LeavesTheOtherArraysWritesUnheld) {
    ASSERT_NO_FATAL_FAILURE(BootTwoArrays());
    std::mt19937 rng(7);
    std::set<uint32_t> raid5;
    road->OnCompletion([&raid5](uint32_t tag, const sim::FcpResult&) { raid5.erase(tag); });
    // 64 KiB writes, 32 at a time, kept up.
    auto keepRaid5Busy = [&] {
        while (raid5.size() < 32) {
            const uint64_t lba = (rng() % 8000) * 128;
            const std::vector<uint8_t> data(128 * kBlock, 5);
            raid5.insert(road->Submit(sim::FcpCommand::To(0, Cdb(fw::SCSI_WRITE10, lba, 128), data, 0)));
        }
    };
    keepRaid5Busy();
    chassis->DriveAt(2)->SetNoResponse(true);
    // Until the RAID 5's writes wait for the pages its waiting writes hold,
    // the buffer kept for a write starved of pages taken by one of them.
    const uint64_t silent = board->clock().Now();
    auto starved = [] {
        return fw::fGetReservedWriteBufferBusy() == fw::TRUE &&
               fw::wGetParityPageFailures() >= fw::PAGE_FAILURES_BEFORE_RESERVE;
    };
    board->RunUntil([&] {
        keepRaid5Busy();
        return starved();
    }, kDriveTimeoutNs);
    ASSERT_TRUE(starved()) << "the RAID 5's writes never waited for pages";
    // A write every 20 ms.  Held behind the RAID 5's, some ninety of them
    // left no buffer memory for the next, which then waited for the RAID
    // 5's drive to time out.
    for (unsigned i = 0; i < 150; ++i) {
        const uint64_t sent = board->clock().Now();
        const sim::FcpCommand c = sim::FcpCommand::To(1, Cdb(fw::SCSI_WRITE10, (rng() % 100000) * 8, 8), Random(8, i), 0);
        const sim::FcpResult r = road->Send(c, 3 * kDriveTimeoutNs);
        ASSERT_EQ(r.outcome, sim::FcpResult::Outcome::Done) << "RAID 10 write " << i << " never answered";
        EXPECT_EQ(r.status, 0) << SenseText(r);
        ASSERT_LT(board->clock().Now() - sent, 100'000'000u)
            << "RAID 10 write " << i << " waited " << double(board->clock().Now() - sent) * 1e-9 << " s";
        board->RunUntil([&] {
            keepRaid5Busy();
            return false;
        }, 20'000'000);
    }
    // All of it while the drive's first commands were still out.
    EXPECT_LT(board->clock().Now() - silent, kDriveTimeoutNs);
    road->OnCompletion(nullptr);
}

}  // namespace

}  // namespace silent_member_read_test
}  // namespace
