// A whole controller on the wall clock, with a wall clock of the test's own
// that moves only while the host sleeps, and an FC host (or a SAS or a
// parallel SCSI one) reading from its RAID 0 logical drive: a command in flight is served
// without the host sleeping, a command that waits on its drives for longer
// than a tick ends every sleep by the processor's next timer, and with
// nothing open the host sleeps past the ticks, which the firmware then sees
// all the same.  The firmware's own work counts as a host's command does:
// a background job or a configuration commit never waits out an idle
// sleep, and a timer of its own ends one.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "cache/write_stages.h"
#include "config/config_commit.h"
#include "config/config_flags.h"
#include "config/config_phase.h"
#include "config/rank_table.h"
#include "executive/background_process.h"
#include "executive/kernel_entry.h"
#include "executive/startup.h"
#include "executive/tick.h"
#include "executive/timers.h"
#include "hw/scsi.h"
#include "raid/stripe_init.h"
#include "raid/stripe_init_steps.h"
#include "road_config.h"
#include "sim/board.h"
#include "sim/chassis.h"
#include "sim/fc_fabric.h"
#include "sim/fc_host.h"
#include "sim/isp_chip.h"
#include "sim/sas_controller.h"
#include "sim/sas_host.h"
#include "sim/sas_target_ioc.h"
#include "sim/scsi_host.h"
#include "sim/scsi_host_ioc.h"
#include "sim/timers.h"
#include "target/stage_rings.h"

namespace {
namespace wall_clock_host_test {
namespace {

constexpr unsigned kDrives = 4;

class WallClockHost : public ::testing::Test {
protected:
    struct Sleep {
        uint64_t wall;        // the wall clock as board time, as the sleep began
        uint64_t ns;
        uint64_t nextTimer;   // the processor's next timer then
        bool commandOpen;
    };

    void SetUp() override {
        sim::ChassisOptions drives;
        drives.drives = kDrives;
        chassis = std::make_unique<sim::Chassis>(drives);
        sim::BoardConfig config;
        config.virtualTime = false;
        config.hostInterface = hostInterface;
        const std::vector<uint8_t> image =
            roadtest::RoadConfiguration(*chassis, array, 0x200000A55A000000ull | (config.wwn & 0xFFFFFFull));
        for (unsigned s = 1; s <= kDrives; ++s) copytest::PlaceCopy(*chassis->DriveAt(s), image);
        board = std::make_unique<sim::Board>(config);
        board->wallClock = [this] { return wall; };
        // Start-up's waits pass at once, as in the controller program.
        board->FollowWallClock(false);
        board->sasController().AttachChassis(chassis.get());
        const bool fc = hostInterface == sim::HostInterface::Fc;
        for (uint8_t chip = 1; fc && chip <= 2; ++chip) sim::FindIspChip(*board, chip)->AttachFabric(fabric);
        board->SetResetEntry(&fw::ControllerEntry);
        board->Boot();
        ASSERT_EQ(board->RunUntil([this] { return Booted(); }, 120'000'000'000ull), sim::StopKind::Running);
        if (fc) {
            host = std::make_unique<sim::FcHost>(*board, fabric, *sim::FindIspChip(*board, 1), 0x2100001B32000001ull);
            ASSERT_TRUE(host->LogIn());
        } else if (hostInterface == sim::HostInterface::SasTarget) {
            auto sas = std::make_unique<sim::SasHost>(*board, *board->sasTargetIoc(), 0, 0x500605B0000A0001ull);
            ASSERT_TRUE(sas->LogIn());
            taggedHost = std::move(sas);
        } else {
            auto scsi = std::make_unique<sim::ScsiHost>(*board, *sim::FindScsiHostIoc(*board, 0), 7);
            ASSERT_TRUE(scsi->LogIn());
            taggedHost = std::move(scsi);
        }
        // The power-on unit attention first.
        sim::FcpResult r = Read(0);
        for (int i = 0; i < 4 && r.status != 0; ++i) r = Read(0);
        ASSERT_EQ(r.status, 0);
        // From here the board follows the test's clock.
        board->idleWait = [this](uint64_t ns) {
            const uint64_t timer = std::min(board->timers().Expiry(0).Armed() ? board->timers().Expiry(0).At() : UINT64_MAX,
                                            board->timers().Expiry(1).Armed() ? board->timers().Expiry(1).At() : UINT64_MAX);
            sleeps.push_back({WallAsBoardTime(), ns, timer, board->HostCommandsOpen()});
            wall += ns;
        };
        board->FollowWallClock(true);
        m_boardAtFollow = board->clock().Now();
        m_wallAtFollow = wall;
    }
    bool Booted() const { return board->ConsoleText().find("Initialization Complete\r\n") != std::string::npos; }
    uint64_t WallAsBoardTime() const { return wall - m_wallAtFollow + m_boardAtFollow; }
    static sim::FcpCommand ReadCommand(uint32_t lba) {
        sim::FcpCommand c;
        c.cdb = {fw::SCSI_READ10, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 8, 0};
        c.dataInLength = 4096;
        return c;
    }
    sim::FcpResult Read(uint32_t lba) { return host ? host->Send(ReadCommand(lba)) : taggedHost->Send(ReadCommand(lba)); }
    void ExpectAnOpenCommandEndsEverySleepByTheNextTimer();

    uint64_t wall = 3'000'000'000;
    uint64_t m_boardAtFollow = 0;
    uint64_t m_wallAtFollow = 0;
    std::unique_ptr<sim::Chassis> chassis;
    sim::FcFabric fabric;
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<sim::FcHost> host;
    std::unique_ptr<sim::TaggedHost> taggedHost;   // a SAS or parallel SCSI host
    std::vector<Sleep> sleeps;
    sim::HostInterface hostInterface = sim::HostInterface::Fc;
    roadtest::ArraySpec array{"RAID 0", fw::RAID_LEVEL_0, kDrives, 128};
};

// The same controller with SAS host ports, and with parallel SCSI ones.
class WallClockSasHost : public WallClockHost {
protected:
    WallClockSasHost() { hostInterface = sim::HostInterface::SasTarget; }
};
class WallClockScsiHost : public WallClockHost {
protected:
    WallClockScsiHost() { hostInterface = sim::HostInterface::Scsi; }
};
// A RAID 5 array on the same drives, for its background jobs.
class WallClockRaid5Host : public WallClockHost {
protected:
    WallClockRaid5Host() { array = {"RAID 5", fw::RAID_LEVEL_5, kDrives, 128}; }
};

// A stream of reads, thirty-two in flight: the firmware moves completions
// along a piece a cycle without touching the hardware, and none of that
// is taken for idle, so its board time per read stays a few microseconds
// (a cycle taken for idle would wait for the next tick, a millisecond).
TEST_F(WallClockHost, CommandsInFlightAreServedWithoutWaitingForTicks) {
    // Thirty-two reads at a time, each replaced as it completes.
    auto stream = [this](uint32_t reads) {
        std::deque<uint32_t> tags;
        uint32_t sent = 0;
        while (sent < 32) tags.push_back(host->Submit(ReadCommand(sent++ * 136)));
        while (!tags.empty()) {
            const sim::FcpResult r = host->Wait(tags.front());
            host->initiator().Forget(tags.front());
            tags.pop_front();
            ASSERT_EQ(r.outcome, sim::FcpResult::Outcome::Done);
            ASSERT_EQ(r.status, 0);
            if (sent < reads) tags.push_back(host->Submit(ReadCommand(sent++ * 136)));
        }
    };
    stream(32);   // the first burst finds the queues cold
    constexpr uint32_t kReads = 256;
    const uint64_t start = board->clock().Now();
    stream(kReads);
    EXPECT_LT(board->clock().Now() - start, kReads * 20'000ull);
}

// Drives slower than a tick keep a read open while the firmware idles: each
// sleep ends no later than the processor's next timer, the read completes,
// and the firmware's tick kept pace with board time.  Once nothing is open
// the host sleeps past the ticks, a sleep limit at a time.
TEST_F(WallClockHost, AnOpenCommandEndsEverySleepByTheNextTimer) { ExpectAnOpenCommandEndsEverySleepByTheNextTimer(); }
TEST_F(WallClockSasHost, AnOpenCommandEndsEverySleepByTheNextTimer) {
    ExpectAnOpenCommandEndsEverySleepByTheNextTimer();
}
TEST_F(WallClockScsiHost, AnOpenCommandEndsEverySleepByTheNextTimer) {
    ExpectAnOpenCommandEndsEverySleepByTheNextTimer();
}

void WallClockHost::ExpectAnOpenCommandEndsEverySleepByTheNextTimer() {
    for (unsigned s = 1; s <= kDrives; ++s) chassis->DriveAt(s)->SetExtraLatencyNs(6'000'000);
    const uint64_t ticks = fw::lGetTickCount();
    const uint64_t start = board->clock().Now();
    const sim::FcpResult r = Read(8 * 4096);
    ASSERT_EQ(r.outcome, sim::FcpResult::Outcome::Done);
    EXPECT_EQ(r.status, 0);
    const size_t open = static_cast<size_t>(
        std::count_if(sleeps.begin(), sleeps.end(), [](const Sleep& s) { return s.commandOpen; }));
    EXPECT_GT(open, 0u);
    for (const Sleep& s : sleeps) {
        if (s.commandOpen) {
            EXPECT_LE(s.wall + s.ns + sim::Board::kWallLeadNs, s.nextTimer);
        }
    }
    const uint64_t elapsedMs = (board->clock().Now() - start) / 1'000'000;
    EXPECT_GE(fw::lGetTickCount() - ticks + 1, elapsedMs);
    EXPECT_LE(fw::lGetTickCount() - ticks, elapsedMs + 1);

    for (unsigned s = 1; s <= kDrives; ++s) chassis->DriveAt(s)->SetExtraLatencyNs(0);
    sleeps.clear();
    const uint64_t idleTicks = fw::lGetTickCount();
    // Idle, the whole firmware sleeps past its ticks a sleep limit at a
    // time, not a tick nor a service of its own at a time; only its device
    // work (a few drive commands one after another) ends shorter sleeps.
    const uint64_t idleNs = board->idleSleepLimitNs * 5 / 2;
    board->RunFor(idleNs);
    const uint64_t limit = board->idleSleepLimitNs;
    EXPECT_GE(std::count_if(sleeps.begin(), sleeps.end(), [limit](const Sleep& s) { return s.ns == limit; }), 2);
    EXPECT_LE(std::count_if(sleeps.begin(), sleeps.end(), [limit](const Sleep& s) { return s.ns >= 1'000'000 && s.ns < limit; }),
              2);
    EXPECT_GE(fw::lGetTickCount() - idleTicks, idleNs / 1'000'000 - 1);
}

// A background job with no host command open, the initialisation of an
// array: each step's writes, their completions and the next step are handed
// on through the main loop's rings and the background pass, with no device
// access between.  The firmware's own work keeps the board awake as a
// host's command does: every sleep while the walk runs ends by the
// processor's next timer, none waits out an idle sleep with work due, and
// the walk goes at that pace.
TEST_F(WallClockRaid5Host, ABackgroundJobKeepsTheBoardAwakeAsAnOpenCommandDoes) {
    constexpr uint32_t kRows = 48;
    sleeps.clear();
    fw::SetRankInitPending(0, fw::TRUE);
    fw::ClearStripeInitNvProgress(0);
    fw::StartStripeInit(0, fw::STRIPE_INIT_NEW_ARRAY);
    ASSERT_EQ(fw::fIsStripeInitInProgress(0), fw::TRUE);
    const uint64_t start = board->clock().Now();
    // Bounded by the rows, and by the first sleep that passes a timer.
    auto sleptPastATimer = [this] {
        return std::any_of(sleeps.begin(), sleeps.end(), [](const Sleep& s) {
            return s.wall + s.ns + sim::Board::kWallLeadNs > s.nextTimer;
        });
    };
    auto rows = [] { return fw::psGetStripeInitEntry(0)->dCurrentStripe; };
    board->RunUntil([&] { return rows() >= kRows || sleptPastATimer(); }, 60'000'000'000ull);
    EXPECT_GE(rows(), kRows);
    for (const Sleep& s : sleeps) {
        EXPECT_FALSE(s.commandOpen);
        EXPECT_LE(s.wall + s.ns + sim::Board::kWallLeadNs, s.nextTimer) << "a sleep of " << s.ns << " ns";
    }
    // A row takes the drives' service times, not a tick or more.
    EXPECT_LT(board->clock().Now() - start, kRows * 1'000'000ull);
}

// Random writes at depth 1 on a write-back logical drive: each is answered
// at once and then held for the writes of its sequence window, hundreds of
// them going round the optimisation ring.  The main loop goes round them
// again only once something that can let one of them go has moved (a
// write joining them, the oldest one's window reached, the tick), and when
// only a write joined them it looks at that one alone: each write costs
// a fraction of one look at every held write, not one at every step or
// every cycle, which made most of the board's work and a write's latency.
TEST_F(WallClockHost, WritesHeldForTheirWindowAreNotWalkedEveryCycle) {
    auto write = [this](uint32_t lba) {
        sim::FcpCommand c;
        c.cdb = {fw::SCSI_WRITE10, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 8, 0};
        c.dataOut.assign(4096, uint8_t(lba));
        const sim::FcpResult r = host->Send(c);
        ASSERT_EQ(r.outcome, sim::FcpResult::Outcome::Done);
        ASSERT_EQ(r.status, 0);
    };
    uint32_t lba = 0;
    for (int i = 0; i < 200; ++i) ASSERT_NO_FATAL_FAILURE(write((lba += 7 * 1024 + 8) % (1u << 20)));
    const uint16_t held = fw::wGetOptimisationCount();
    ASSERT_GT(held, 100u);
    constexpr uint32_t kWrites = 100;
    const uint32_t requeued = fw::dGetOptimisationRequeues();
    for (uint32_t i = 0; i < kWrites; ++i) ASSERT_NO_FATAL_FAILURE(write((lba += 7 * 1024 + 8) % (1u << 20)));
    // Looks at under two in five of them a write: 0.28 of a walk with the
    // writes a joining one finds held passed round unlooked-at, also after
    // a walk that let one go; 0.51 when the walk after that one sent them
    // all round again to learn nothing moved; 1.6 when each join walks
    // them all; three when every step of a write through the cache brings
    // a walk; fourteen when every cycle walks.
    EXPECT_LT(fw::dGetOptimisationRequeues() - requeued, uint32_t(held) * kWrites * 2 / 5) << held << " held";
}

// Work of the firmware's own with no job running and no host command open:
// a configuration commit, as the console's save starts one.  Between the
// drives' writes of the image its steps go on through the background pass
// and the main loop's rings, none waiting out an idle sleep: the host
// sleeps only while the drives write, and the wall clock never gets ahead
// of the board's time.
TEST_F(WallClockHost, AConfigurationCommitWaitsOnlyForItsDrives) {
    sleeps.clear();
    (void)fw::RequestConfigUpdate(fw::REQUESTER_COMMIT);
    ASSERT_EQ(fw::fIsConfigUpdatePending(), fw::TRUE);
    const uint64_t start = board->clock().Now();
    const uint64_t wallStart = WallAsBoardTime();
    board->RunUntil([] { return fw::fIsConfigUpdatePending() != fw::TRUE && fw::fIsConfigCommitInProgress() != fw::TRUE; },
                    60'000'000'000ull);
    ASSERT_NE(fw::fIsConfigUpdatePending(), fw::TRUE);
    ASSERT_NE(fw::fIsConfigCommitInProgress(), fw::TRUE);
    EXPECT_FALSE(sleeps.empty());
    EXPECT_LE(WallAsBoardTime() - wallStart, board->clock().Now() - start + sim::Board::kWallLeadNs);
}

// When an idle firmware's timer or timed background job falls due.
struct Fired {
    uint64_t board = 0;
    uint64_t wall = 0;
};
Fired s_fired;
std::function<Fired()> s_now;
void NoteFired() { s_fired = s_now(); }

// With nothing open and no job running, the firmware's own timed work
// bounds the host's sleep (its programmed wake-up): a timer and a timed
// background job due in 300 ms run as the wall clock reaches them, not a
// sleep limit later when the board catches up.
TEST_F(WallClockHost, AnIdleFirmwaresTimedWorkEndsTheSleep) {
    s_now = [this] { return Fired{board->clock().Now(), WallAsBoardTime()}; };
    static fw::KERNEL_ENTRY s_owner;
    constexpr uint32_t kDueMs = 300;
    const struct {
        const char* what;
        void (*arm)();
    } cases[] = {
        {"timer", [] { fw::InsertTimer(&s_owner, [](fw::KERNEL_ENTRY*, fw::TIMER_NODE*) { NoteFired(); }, kDueMs); }},
        {"background job",
         [] {
             uint16_t wId = 0;
             ASSERT_EQ(fw::bCreateBackgroundProcess(0x7E, 0, [](uint16_t wJob, uint16_t, uint16_t, fw::BACKGROUND_PROCESS*) {
                 NoteFired();
                 fw::DeleteBackgroundProcess(wJob);
             }, &wId, 0, 0), fw::STATUS_OK);
             ASSERT_EQ(fw::bSetBackgroundProcessDelay(wId, kDueMs, 0, 0, 0, 0), fw::STATUS_OK);
         }},
    };
    for (const auto& c : cases) {
        // Idle first, then caught up: the board stands where the wall clock
        // does (a run may end in a sleep).
        board->RunFor(board->idleSleepLimitNs);
        board->RunUntil([this] { return board->clock().Now() + sim::Board::kWallLeadNs >= WallAsBoardTime(); },
                        2 * board->idleSleepLimitNs);
        s_fired = {};
        const uint64_t armed = board->clock().Now();
        c.arm();
        board->RunUntil([] { return s_fired.board != 0; }, 2 * board->idleSleepLimitNs);
        ASSERT_NE(s_fired.board, 0u) << c.what;
        EXPECT_LE(s_fired.board, armed + (kDueMs + 2) * 1'000'000ull) << c.what;
        EXPECT_LE(s_fired.wall, s_fired.board + sim::Board::kWallLeadNs) << c.what;
    }
}

}  // namespace

}  // namespace wall_clock_host_test
}  // namespace
