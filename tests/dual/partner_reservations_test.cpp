// A SCSI-2 reservation is one for both controllers: a host that reserved a
// logical drive through one keeps a host of the other out until it
// releases it.  Persistent reservations are kept alike by both, each
// target port of the pair an I_T nexus of its own.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "mirrored_array.h"
#include "harness/dual_pair.h"
#include "hw/scsi.h"
#include "sim/fc_host.h"
#include "sim/isp_chip.h"
#include "sim/side_by_side.h"
#include "target/pr_registrations.h"

namespace fw_b {
uint16_t wCountPrRegistrations(uint16_t wLun);
uint8_t fGetPrAttentionPendingByte(uint8_t bPortIndex);
uint32_t dGetPrGeneration();
uint8_t fIsDualControllerActive();
}  // namespace fw_b

namespace {
namespace partner_reservations_test {
namespace {

constexpr uint8_t kReserve6 = 0x16;
constexpr uint8_t kRelease6 = 0x17;
constexpr uint8_t kReservationConflict = 0x18;
constexpr uint8_t kPrIn = 0x5E;
constexpr uint8_t kPrOut = 0x5F;

// An array both serve, and a host on each controller.
class PartnerReservations : public ::testing::Test, protected dual::Pair {
protected:
    void SetUp() override {
        dual::PlaceMirroredRaid5(chassis, "RESV", 64);
        ASSERT_TRUE(Boot()) << Consoles();
        ASSERT_TRUE(HostReady(hostA)) << Consoles();
        ASSERT_TRUE(HostReady(hostB)) << Consoles();
    }
    sim::FcHost hostA{a->board, a->fabric, *sim::FindIspChip(a->board, 1), 0x2100001B32E00021ull};
    sim::FcHost hostB{b->board, b->fabric, *sim::FindIspChip(b->board, 1), 0x2100001B32E00022ull};
};

TEST_F(PartnerReservations, AReservationThroughOneControllerKeepsTheOthersHostsOut) {
    const std::vector<uint8_t> reserve = {kReserve6, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> release = {kRelease6, 0, 0, 0, 0, 0};

    EXPECT_EQ(RunCommand(hostA, reserve, {}).status, 0);
    EXPECT_EQ(RunCommand(hostB, reserve, {}).status, kReservationConflict);
    // The holder keeps its reservation, and reads through its controller.
    EXPECT_EQ(RunCommand(hostA, reserve, {}).status, 0);
    EXPECT_EQ(RunCommand(hostA, dual::Cdb16(fw::SCSI_READ16, 0, 1), {}, 512).status, 0);

    EXPECT_EQ(RunCommand(hostA, release, {}).status, 0);
    EXPECT_EQ(RunCommand(hostB, reserve, {}).status, 0);
    EXPECT_EQ(RunCommand(hostA, reserve, {}).status, kReservationConflict);
}

// A key registered through one controller is listed through the other.
TEST_F(PartnerReservations, APersistentRegistrationThroughOneIsSeenThroughTheOther) {
    const std::vector<uint8_t> registerKey = {kPrOut, 0x00, 0, 0, 0, 0, 0, 0, 24, 0};
    std::vector<uint8_t> list(24, 0);
    for (int i = 0; i < 8; ++i) list[8 + i] = static_cast<uint8_t>(0x11 * (i + 1));
    ASSERT_EQ(RunCommand(hostA, registerKey, list).status, 0) << Consoles();
    const std::vector<uint8_t> readKeys = {kPrIn, 0x00, 0, 0, 0, 0, 0, 0, 64, 0};
    const sim::FcpResult r = RunCommand(hostB, readKeys, {}, 64);
    ASSERT_EQ(r.status, 0);
    ASSERT_GE(r.dataIn.size(), 16u);
    EXPECT_EQ(r.dataIn[7], 8);
    EXPECT_EQ(std::vector<uint8_t>(r.dataIn.begin() + 8, r.dataIn.begin() + 16),
              std::vector<uint8_t>(list.begin() + 8, list.begin() + 16));
}

// A host registered through a path of each controller is two I_T nexuses:
// preempted through either controller, each path meets the attention once,
// through its own controller, and one answered is cleared in the
// partner's copy too.  A path the host never registered meets none.  After
// the loss of one controller the other's path still meets its own once.
TEST_F(PartnerReservations, EachPreemptedPathMeetsItsAttentionOnceThroughItsOwnController) {
    sim::FcHost hostBOnA{a->board, a->fabric, *sim::FindIspChip(a->board, 1), 0x2100001B32E00022ull};
    sim::FcHost hostAOnB{b->board, b->fabric, *sim::FindIspChip(b->board, 1), 0x2100001B32E00021ull};
    ASSERT_TRUE(HostReady(hostBOnA)) << Consoles();
    ASSERT_TRUE(HostReady(hostAOnB)) << Consoles();
    constexpr uint8_t kReserve = 0x01;
    constexpr uint8_t kPreempt = 0x04;
    constexpr uint8_t kWriteExclusive = 0x01;
    const auto list = [](uint8_t bKey, uint8_t bServiceKey) {
        std::vector<uint8_t> v(24, 0);
        v[7] = bKey;
        v[15] = bServiceKey;
        return v;
    };
    const auto prOut = [](uint8_t bServiceAction, uint8_t bType) {
        return std::vector<uint8_t>{kPrOut, bServiceAction, bType, 0, 0, 0, 0, 0, 24, 0};
    };
    const std::vector<uint8_t> tur = {0, 0, 0, 0, 0, 0};
    const auto good = [](const sim::FcpResult& r) { return r.outcome == sim::FcpResult::Outcome::Done && r.status == 0; };
    const auto registrationsPreempted = [](const sim::FcpResult& r) {
        return r.status == fw::SCSI_STATUS_CHECK_CONDITION && r.sense.size() > 13 &&
               (r.sense[2] & 0x0F) == fw::SENSE_UNIT_ATTENTION && r.sense[12] == 0x2A && r.sense[13] == 0x05;
    };
    // Answered, an attention is gone from both controllers' tables.
    const auto noneLeft = [&] {
        return RunUntil([] { return Quiet(fw::sGetPartnerMessageCounts()) && Quiet(fw_b::sGetPartnerMessageCounts()); },
                        1'000'000'000ull) &&
               fw::fGetPrAttentionPendingByte(0) == fw::FALSE && fw_b::fGetPrAttentionPendingByte(0) == fw::FALSE;
    };
    ASSERT_EQ(RunCommand(hostA, prOut(0, 0), list(0, 0xA1)).status, 0) << Consoles();
    // hostB's key is registered through both controllers and preempted
    // through controller 0, the first time while hostB reads through both:
    // PREEMPT ends no task, and the reads bring their data.
    const auto preemptB = [&](bool fReading) {
        ASSERT_EQ(RunCommand(hostB, prOut(0, 0), list(0, 0xB1)).status, 0) << Consoles();
        ASSERT_EQ(RunCommand(hostBOnA, prOut(0, 0), list(0, 0xB1)).status, 0) << Consoles();
        ASSERT_EQ(fw::wCountPrRegistrations(0), 3);
        std::vector<std::pair<sim::FcHost*, uint32_t>> reads;
        if (fReading) {
            for (unsigned n = 1; n <= 4; ++n) chassis.DriveAt(n)->SetExtraLatencyNs(100'000'000);
            for (sim::FcHost* h : {&hostB, &hostBOnA}) {
                reads.push_back({h, h->Submit(sim::FcpCommand::To(0, dual::Cdb16(fw::SCSI_READ16, 64, 8), {}, 4096))});
            }
            RunUntil(nullptr, 10'000'000);
        }
        ASSERT_EQ(RunCommand(hostA, prOut(kPreempt, kWriteExclusive), list(0xA1, 0xB1)).status, 0) << Consoles();
        for (const auto& [h, tag] : reads) {
            ASSERT_TRUE(RunUntil([h, tag = tag] { return h->initiator().Finished(tag); }, 1'000'000'000ull));
            EXPECT_TRUE(good(h->initiator().Result(tag)));
            EXPECT_EQ(h->initiator().Result(tag).dataIn.size(), 4096u);
            h->initiator().Forget(tag);
        }
        for (unsigned n = 1; n <= 4; ++n) chassis.DriveAt(n)->SetExtraLatencyNs(0);
    };
    ASSERT_NO_FATAL_FAILURE(preemptB(true));
    EXPECT_TRUE(registrationsPreempted(RunCommand(hostB, tur, {})));
    EXPECT_TRUE(good(RunCommand(hostB, tur, {})));
    EXPECT_TRUE(registrationsPreempted(RunCommand(hostBOnA, tur, {})));
    EXPECT_TRUE(good(RunCommand(hostBOnA, tur, {})));
    EXPECT_TRUE(noneLeft());

    // The other way: hostA's key, registered and reserving through
    // controller 0, is preempted through controller 1.  hostA's path
    // through controller 1 was never registered and meets nothing.
    ASSERT_EQ(RunCommand(hostA, prOut(kReserve, kWriteExclusive), list(0xA1, 0)).status, 0) << Consoles();
    ASSERT_EQ(RunCommand(hostB, prOut(0, 0), list(0, 0xB1)).status, 0) << Consoles();
    ASSERT_EQ(RunCommand(hostB, prOut(kPreempt, kWriteExclusive), list(0xB1, 0xA1)).status, 0) << Consoles();
    EXPECT_TRUE(good(RunCommand(hostAOnB, tur, {})));
    EXPECT_TRUE(registrationsPreempted(RunCommand(hostA, tur, {})));
    EXPECT_TRUE(good(RunCommand(hostA, tur, {})));
    EXPECT_TRUE(noneLeft());
    // hostB lets its key and the reservation go, and hostA registers again.
    ASSERT_EQ(RunCommand(hostB, prOut(0, 0), list(0xB1, 0)).status, 0) << Consoles();
    ASSERT_EQ(RunCommand(hostA, prOut(0, 0), list(0, 0xA1)).status, 0) << Consoles();

    // Again, hostB's path through controller 0 answering; controller 0 is
    // then lost, and hostB's path through controller 1 still meets its own.
    ASSERT_NO_FATAL_FAILURE(preemptB(false));
    EXPECT_TRUE(registrationsPreempted(RunCommand(hostBOnA, tur, {})));
    ASSERT_TRUE(RunUntil([] { return Quiet(fw::sGetPartnerMessageCounts()) && Quiet(fw_b::sGetPartnerMessageCounts()); },
                         1'000'000'000ull));
    a->board.CutPower();
    ASSERT_TRUE(RunUntil([] { return fw_b::fIsDualControllerActive() != fw::TRUE; }, 10'000'000'000ull)) << Consoles();
    // Host commands wait while the survivor takes its partner's work over.
    EXPECT_TRUE(registrationsPreempted(RunCommand(hostB, tur, {}, 0, 60'000'000'000ull))) << Consoles();
    EXPECT_TRUE(good(RunCommand(hostB, tur, {})));
}

// A controller that joins a running one takes over its registrations at
// its start.
TEST(PartnerReservationsAtJoin, AJoinerTakesTheRunningOnesRegistrations) {
    sim::Clock clock;
    sim::Chassis chassis;
    dual::PlaceMirroredRaid5(chassis, "JOIN", 64);
    auto a = std::make_unique<dual::Side>(&clock, chassis, true);
    ASSERT_TRUE(sim::RunSideBySide({&a->board}, [&] { return a->Booted(); }, dual::kBootLimitNs));
    sim::FcHost host(a->board, a->fabric, *sim::FindIspChip(a->board, 1), 0x2100001B32E00041ull);
    ASSERT_TRUE(host.LogIn());
    std::vector<uint8_t> list(24, 0);
    list[15] = 0x42;
    // The first answer may be the host's power-on unit attention.
    uint8_t bStatus = 0xFF;
    for (int i = 0; i < 3 && bStatus != 0; ++i) bStatus = host.Send(0, {kPrOut, 0x00, 0, 0, 0, 0, 0, 0, 24, 0}, list).status;
    ASSERT_EQ(bStatus, 0);
    ASSERT_EQ(fw::wCountPrRegistrations(0), 1);

    auto b = std::make_unique<dual::Side>(&clock, chassis, false);
    sim::Board::ConnectPartners(a->board, b->board);
    ASSERT_TRUE(sim::RunSideBySide({&a->board, &b->board}, [&] { return b->Booted(); }, dual::kBootLimitNs));
    EXPECT_EQ(fw_b::wCountPrRegistrations(0), 1);
    EXPECT_EQ(fw_b::dGetPrGeneration(), fw::dGetPrGeneration());
}

}  // namespace

}  // namespace partner_reservations_test
}  // namespace
