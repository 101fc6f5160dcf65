// A logical unit's one task set is every host's, on both ports of both
// controllers: iSCSI hosts, each with a SAN mapping of its own (the drives
// as the sender sees them, swapped, or one drive alone at LUN 5), hold
// reads at the drives and writes waiting for their data while one host
// clears the task set of a drive or resets it.  Each host's reads of that
// drive end unanswered and leave its session at once; its writes to it are
// never written after the function's answer, its next command on the LUN
// it knows the drive by meets 06/29/00, and nothing else changes: its
// commands of the other drive go on, and every LUN answers its next
// command.  A read of 65,535 blocks partly sent, or a read taken just
// behind the function, is never answered a failure, and its host meets
// 06/29/00 once; a function whose message to the partner is out when the
// partner is lost is answered all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../system/road_config.h"
#include "config/config_image.h"
#include "harness/dual_pair.h"
#include "harness/iscsi_host.h"
#include "hw/scsi.h"
#include "pair_iscsi_host.h"
#include "sim/iscsi_fc_bridge.h"
#include "sim/iscsi_sas_bridge.h"
#include "partner/partner_link.h"
#include "target/host_command_pool.h"

namespace fw_b {
struct KERNEL_ENTRY;
uint16_t wGetTargetEntry(uint16_t wIndex, KERNEL_ENTRY** ppsEntry);
}  // namespace fw_b

namespace {
namespace partner_unit_reset_test {

namespace iscsi = sim::iscsi;
using iscsi::Pdu;

constexpr uint64_t kMs = 1'000'000ull;
constexpr const char* kInitiatorName = "iqn.2026-01.host:one";   // what iscsitest's hosts log in as
constexpr uint16_t kNone = 0xFFFF;
constexpr uint16_t kResetLd = 1;
constexpr uint16_t kOtherLd = 0;

// A host: its target, its ISID qualifier (its own initiator port) and the
// LUN at which its mapping shows each logical drive.
struct HostSpec {
    const char* pszTarget;
    uint8_t bQualifier;
    uint16_t awLunOfLd[2];   // kNone: the host does not see the drive
};
// A sends the functions; B and D see the drives swapped; C and E see the
// reset drive at LUN 5 only, E the other at LUN 2.
const HostSpec kHosts[] = {
    {"port1", 1, {0, 1}},
    {"port2", 2, {1, 0}},
    {"port1", 3, {kNone, 5}},
    {"c1-port1", 4, {1, 0}},
    {"c1-port2", 5, {2, 5}},
};
constexpr size_t kSender = 0;

using pairhost::End;
using pairhost::Outcome;
using pairhost::PairHost;

std::vector<uint8_t> Pattern(uint8_t bSeed) { return iscsitest::Pattern(4096, bSeed); }

class PairUnitReset : public ::testing::TestWithParam<sim::HostInterface>, public dual::Pair {
protected:
    PairUnitReset() : dual::Pair(sim::Chassis::Options(), GetParam()) { PlaceConfiguration(); }

    void SetUp() override {
        ASSERT_TRUE(pairhost::BootForHosts(*this, GetParam())) << Consoles();
        for (const HostSpec& s : kHosts) {
            auto h = std::make_unique<PairHost>(*this, portal);
            h->isidQualifier = s.bQualifier;
            h->itt = 0x1000u * s.bQualifier;
            ASSERT_TRUE(h->LogInNormal({}, std::string("iqn.2026-12.sim.array-controller:") + s.pszTarget))
                << s.pszTarget;
            // The attention of its login on each of its LUNs.
            for (uint16_t wLun : s.awLunOfLd) {
                if (wLun == kNone) continue;
                Outcome o;
                for (int i = 0; i < 3 && o.status != 0; ++i) o = Run(*h, 0x81, {fw::SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, wLun);
                ASSERT_EQ(o.status, 0) << s.pszTarget << " LUN " << wLun << "\n" << Consoles();
            }
            hosts.push_back(std::move(h));
        }
    }

    bool Sas() const { return GetParam() == sim::HostInterface::SasTarget; }

    // RAID 5 over four drives, write-back and mirrored, in two logical
    // drives of half the array each; every host mapped to what it sees.
    void PlaceConfiguration() {
        roadtest::ArraySpec spec{"UNIT", fw::RAID_LEVEL_5, 4, 64};
        std::vector<uint8_t> ab = roadtest::RoadConfiguration(chassis, spec, 0x200000A55AA00001ull);
        fw::CONFIG_IMAGE* ps = copytest::Image(ab);
        ps->asRank[0].bCachePolicy = fw::POLICY_WRITE_BACK | fw::POLICY_MIRROR;
        roadtest::SplitLogicalDrive(ps, spec.lBlocks / 2);
        // Named by mappings: no host sees them but through its own.
        ps->asLd[0].bSanMapState = ps->asLd[1].bSanMapState = 34;
        ps->sHeader.wSanMapCount = std::size(kHosts);
        for (size_t n = 0; n < std::size(kHosts); ++n) {
            fw::SAN_LUN_MAP_ENTRY& m = ps->asSanMap[n];
            m = {};
            const uint64_t lName = Sas() ? sim::IscsiSasBridge::SasAddressFor(kInitiatorName, kHosts[n].bQualifier)
                                         : sim::IscsiFcBridge::PortNameFor(kInitiatorName, kHosts[n].bQualifier);
            fw::PutBe64(m.abPortWwn, lName);
            fw::PutBe64(m.abNodeWwn, lName ^ (0x10ull << 56));
            m.bHostType = Sas() ? 6 : 1;
            m.wMapControllerLun = 0xFFFF;
            for (uint16_t& w : m.awLunMap) w = 0xFFFF;
            for (uint16_t wLd : {0, 1}) {
                // On both ports of both controllers.
                if (kHosts[n].awLunOfLd[wLd] != kNone) m.awLunMap[kHosts[n].awLunOfLd[wLd]] = 0x7800 | wLd;
            }
            std::memset(m.acMapName, ' ', sizeof m.acMapName);
            m.acMapName[0] = static_cast<char>('A' + n);
        }
        copytest::Seal(ab);
        for (unsigned s = 1; s <= spec.bDrives; ++s) copytest::PlaceCopy(*chassis.DriveAt(s), ab);
    }

    Outcome Run(PairHost& h, uint8_t bFlags, std::vector<uint8_t> cdb, uint32_t dExpected, uint16_t wLun) {
        return End(h, h.Start(bFlags, std::move(cdb), dExpected, wLun));
    }
    Outcome Read(PairHost& h, uint16_t wLun, uint32_t dLba, uint16_t wBlocks, std::vector<uint8_t>* pData = nullptr) {
        return End(h, h.Start(0xC1, iscsitest::Rw10(fw::SCSI_READ10, dLba, wBlocks), wBlocks * 512u, wLun), pData);
    }
    // A write of 8 blocks held at its R2T: its tag and the R2T's transfer tag.
    std::pair<uint32_t, uint32_t> HeldWrite(PairHost& h, uint16_t wLun, uint32_t dLba) {
        const uint32_t itt = h.Start(0x21, iscsitest::Rw10(fw::SCSI_WRITE10, dLba, 8), 4096, wLun);
        const Pdu r2t = h.For(itt);
        EXPECT_EQ(r2t.opcode(), iscsi::kReadyToTransfer);
        return {itt, r2t.U32(20)};
    }
    // A task management function of the host: its response.
    uint8_t Function(PairHost& h, uint8_t bFunction, uint16_t wLun, uint32_t dReferenced = iscsi::kReservedTag,
                     uint32_t dRefCmdSn = 0) {
        const Pdu tmf = h.TaskManagement(bFunction, wLun, dReferenced, dRefCmdSn);
        h.Send(tmf);
        const Pdu p = h.For(tmf.InitiatorTaskTag());
        EXPECT_EQ(p.opcode(), iscsi::kTaskManagementResponse);
        return p.bhs[2];
    }
    void SlowDrives(uint64_t ns) {
        for (unsigned s = 1; s <= 4; ++s) chassis.DriveAt(s)->SetExtraLatencyNs(ns);
    }

    // One function of the sender on the reset drive, with every host's
    // commands under way.
    void Round(uint8_t bFunction, uint32_t dLba);
    // One function of the sender on the reset drive while every other host
    // has a long read partly sent and sends another read right behind it.
    void RoundBehind(uint8_t bFunction, uint32_t dLba);

    pairhost::PairPortal pairPortal{*this, GetParam()};
    sim::IscsiPortal& portal = pairPortal.portal;
    std::vector<std::unique_ptr<PairHost>> hosts;
};

void PairUnitReset::Round(uint8_t bFunction, uint32_t dLba) {
    // A read may expect more than its CDB moves: the session holds room for
    // all of it until the read ends.  B's two fill its whole share (64 MiB)
    // but what its held writes and its read of the other drive take: while
    // they stayed, B's next command of more than 12 KiB was answered TASK
    // SET FULL.
    constexpr uint32_t kShare = 64u << 20;
    constexpr uint32_t kOthers = 3 * 4096;
    struct Under {
        std::vector<std::pair<uint32_t, uint32_t>> dropped;   // reads of the reset drive: tag, CmdSN
        uint32_t dOtherRead = 0;                               // a read of the other drive
        std::pair<uint32_t, uint32_t> resetWrite{0, 0}, otherWrite{0, 0};
    };
    std::vector<Under> under(hosts.size());
    // Each host's blocks of its own, written and read on both drives.
    const auto Lba = [dLba](size_t n) { return static_cast<uint32_t>(dLba + 32 * n); };
    // Writes wait for their data first: they take their room as they come.
    for (size_t n = 0; n < hosts.size(); ++n) {
        if (n == kSender) continue;
        under[n].resetWrite = HeldWrite(*hosts[n], kHosts[n].awLunOfLd[kResetLd], Lba(n));
        if (kHosts[n].awLunOfLd[kOtherLd] != kNone) {
            under[n].otherWrite = HeldWrite(*hosts[n], kHosts[n].awLunOfLd[kOtherLd], Lba(n));
        }
    }
    // Reads at the drives, which answer slowly.
    SlowDrives(300 * kMs);
    for (size_t n = 0; n < hosts.size(); ++n) {
        PairHost& h = *hosts[n];
        const uint16_t wLun = kHosts[n].awLunOfLd[kResetLd];
        std::vector<uint32_t> adExpected{4096};
        if (n == 1) adExpected = {kShare / 2, kShare / 2 - kOthers};
        for (uint32_t dExpected : adExpected) {
            const uint32_t dCmdSn = h.cmdSn;
            const uint32_t itt = h.Start(0xC1, iscsitest::Rw10(fw::SCSI_READ10, Lba(n) + 1000, 8), dExpected, wLun);
            under[n].dropped.push_back({itt, dCmdSn});
        }
        if (kHosts[n].awLunOfLd[kOtherLd] != kNone) {
            under[n].dOtherRead =
                h.Start(0xC1, iscsitest::Rw10(fw::SCSI_READ10, Lba(n) + 1000, 8), 4096, kHosts[n].awLunOfLd[kOtherLd]);
        }
    }
    RunUntil(nullptr, 50 * kMs);
    ASSERT_EQ(Function(*hosts[kSender], bFunction, kHosts[kSender].awLunOfLd[kResetLd]), sim::kTmfComplete)
        << Consoles();
    SlowDrives(0);

    // The held writes' data goes as soon as the answer is in, the
    // partner's hosts' first: the partner has ended the drive's task set
    // before the answer, so its write too meets the attention and is not
    // written; the write to the other drive is.
    for (size_t n : {3, 4, 1, 2}) {
        PairHost& h = *hosts[n];
        for (const auto& w : {under[n].resetWrite, under[n].otherWrite}) {
            if (w.first != 0) h.Send(h.DataOut(w.first, w.second, 0, Pattern(uint8_t(Lba(n))), true));
        }
    }
    for (size_t n = 0; n < hosts.size(); ++n) {
        SCOPED_TRACE("host " + std::string(1, char('A' + n)));
        PairHost& h = *hosts[n];
        if (n != kSender) {
            EXPECT_TRUE(End(h, under[n].resetWrite.first).Attention(0x29));
            if (under[n].otherWrite.first != 0) {
                EXPECT_EQ(End(h, under[n].otherWrite.first).status, 0);
            }
        }
        // The other drive's read goes on.
        if (under[n].dOtherRead != 0) {
            EXPECT_EQ(End(h, under[n].dOtherRead).status, 0);
        }
        // Nothing of the reset drive's reads is left in the session.
        for (const auto& d : under[n].dropped) EXPECT_FALSE(h.Heard(d.first)) << "read " << d.first;
        EXPECT_EQ(h.conn->OutstandingTasks(), 0u);
    }
    for (size_t n = 0; n < hosts.size(); ++n) {
        SCOPED_TRACE("host " + std::string(1, char('A' + n)));
        PairHost& h = *hosts[n];
        // Every LUN answers its next command: the sender's reset LUN with
        // the attention first.  None is refused for a full task set.
        for (uint16_t wLd : {kResetLd, kOtherLd}) {
            const uint16_t wLun = kHosts[n].awLunOfLd[wLd];
            if (wLun == kNone) continue;
            if (n == kSender && wLd == kResetLd) {
                EXPECT_TRUE(Read(h, wLun, Lba(n), 32).Attention(0x29));
            }
            std::vector<uint8_t> data;
            EXPECT_EQ(Read(h, wLun, Lba(n), 32, &data).status, 0) << "LUN " << wLun;
            data.resize(4096);
            const std::vector<uint8_t> expected = wLd == kResetLd || n == kSender ? std::vector<uint8_t>(4096, 0)
                                                                                  : Pattern(uint8_t(Lba(n)));
            EXPECT_EQ(data, expected) << "LUN " << wLun;
        }
        // A LUN the host has no drive at says so.
        const Outcome o = Read(h, 7, Lba(n), 8);
        EXPECT_EQ(o.status, fw::SCSI_STATUS_CHECK_CONDITION);
        EXPECT_EQ(o.bAsc, fw::ASC_LUN_NOT_SUPPORTED);
        // An abort of a dropped read finds no task.
        for (const auto& d : under[n].dropped) {
            EXPECT_EQ(Function(h, sim::kTmfAbortTask, kHosts[n].awLunOfLd[kResetLd], d.first, d.second),
                      sim::kTmfNoTask);
        }
    }
}

// The commands of a controller that have moved some of their data and have
// more to move (only a transfer longer than one pass does): in one of its
// later passes.  The second controller's firmware is the same code in its
// own namespace, its records of the same layout.
size_t CommandsInLaterPasses(bool fSecond) {
    size_t n = 0;
    for (uint16_t w = 0; w < fw::HOST_ENTRY_COUNT; ++w) {
        fw::KERNEL_ENTRY* ps = nullptr;
        if (fSecond) {
            fw_b::KERNEL_ENTRY* psB = nullptr;
            fw_b::wGetTargetEntry(w, &psB);
            ps = reinterpret_cast<fw::KERNEL_ENTRY*>(psB);
        } else {
            fw::wGetTargetEntry(w, &ps);
        }
        if (ps->fUsed == fw::TRUE && ps->wBlocksDone != 0) ++n;
    }
    return n;
}

void PairUnitReset::RoundBehind(uint8_t bFunction, uint32_t dLba) {
    constexpr uint16_t kLongBlocks = 65535;
    const auto Lba = [dLba](size_t n) { return static_cast<uint32_t>(dLba + 70000 * n); };
    std::vector<uint32_t> longReads(hosts.size()), lateReads(hosts.size());
    for (size_t n = 0; n < hosts.size(); ++n) {
        if (n == kSender) continue;
        longReads[n] = hosts[n]->Start(0xC1, iscsitest::Rw10(fw::SCSI_READ10, Lba(n), kLongBlocks),
                                       kLongBlocks * 512u, kHosts[n].awLunOfLd[kResetLd]);
    }
    // Each long read has sent its first pass's data and has passes to go:
    // two on each controller, one on each port.
    ASSERT_TRUE(RunUntil([] { return CommandsInLaterPasses(false) == 2 && CommandsInLaterPasses(true) == 2; },
                         5'000 * kMs))
        << Consoles();
    // The function goes; each host's next read is taken right behind it, as
    // a portal takes the PDUs of its sessions in an order of its own: the
    // read may reach its port before the function's end, or after.
    PairHost& sender = *hosts[kSender];
    const Pdu tmf = sender.TaskManagement(bFunction, kHosts[kSender].awLunOfLd[kResetLd]);
    sender.Send(tmf);
    for (size_t n = 0; n < hosts.size(); ++n) {
        if (n == kSender) continue;
        lateReads[n] = hosts[n]->Start(0xC1, iscsitest::Rw10(fw::SCSI_READ10, Lba(n), 8), 4096,
                                       kHosts[n].awLunOfLd[kResetLd]);
    }
    const Pdu answer = sender.For(tmf.InitiatorTaskTag());
    ASSERT_EQ(answer.opcode(), iscsi::kTaskManagementResponse);
    ASSERT_EQ(answer.bhs[2], sim::kTmfComplete) << Consoles();
    // Every task of the sessions has ended, answered or not.
    const auto AllEnded = [this] {
        return std::all_of(hosts.begin(), hosts.end(), [](const auto& h) { return h->conn->OutstandingTasks() == 0; });
    };
    ASSERT_TRUE(RunUntil(AllEnded, 5'000 * kMs));
    for (size_t n = 0; n < hosts.size(); ++n) {
        SCOPED_TRACE("host " + std::string(1, char('A' + n)));
        PairHost& h = *hosts[n];
        const uint16_t wLun = kHosts[n].awLunOfLd[kResetLd];
        int attentions = 0;
        if (n != kSender) {
            // The long read ends unanswered: no data, no status.
            EXPECT_FALSE(h.Heard(longReads[n]));
            // The late read is never given a response code: it ends
            // unanswered as a task of the set, or it came after and meets
            // the attention.
            if (h.Heard(lateReads[n])) {
                const Pdu p = h.For(lateReads[n]);
                EXPECT_EQ(p.opcode(), iscsi::kScsiResponse);
                EXPECT_EQ(p.bhs[2], 0) << "a response code";
                const bool fAttention = p.bhs[3] == fw::SCSI_STATUS_CHECK_CONDITION && p.data.size() >= 2 + 13 &&
                                        (p.data[2 + 2] & 0x0F) == fw::SENSE_UNIT_ATTENTION && p.data[2 + 12] == 0x29;
                EXPECT_TRUE(fAttention) << "status " << int(p.bhs[3]);
                attentions += fAttention;
            }
        }
        // The host meets the attention once: on its first command after
        // the function that was answered.
        const Outcome o = Run(h, 0x81, {fw::SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, wLun);
        if (o.Attention(0x29)) ++attentions;
        EXPECT_EQ(attentions, 1);
        EXPECT_EQ(Run(h, 0x81, {fw::SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, wLun).status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, PairUnitReset, ::testing::Values(sim::HostInterface::Fc, sim::HostInterface::SasTarget),
                         [](const auto& info) { return info.param == sim::HostInterface::Fc ? "Fc" : "Sas"; });

TEST_P(PairUnitReset, EveryHostOfTheDriveOnEitherControllerLosesItsTasksAndHearsOnItsOwnLun) {
    for (const auto& [bFunction, dLba] : {std::pair<uint8_t, uint32_t>{sim::kTmfClearTaskSet, 1000},
                                          std::pair<uint8_t, uint32_t>{sim::kTmfLogicalUnitReset, 3000}}) {
        SCOPED_TRACE(bFunction == sim::kTmfClearTaskSet ? "CLEAR TASK SET" : "LOGICAL UNIT RESET");
        ASSERT_NO_FATAL_FAILURE(Round(bFunction, dLba));
    }
}

// Reads of every other host, on both ports of both controllers, meet
// another host's function: a long read whose data is partly sent, and a
// read taken right behind the function.  None is given a response code;
// each host meets the attention on its first command after the function.
TEST_P(PairUnitReset, ReadsUnderWayOrJustBehindAnotherHostsFunctionAreNeverAnsweredAFailure) {
    for (const auto& [bFunction, dLba] : {std::pair<uint8_t, uint32_t>{sim::kTmfClearTaskSet, 0},
                                          std::pair<uint8_t, uint32_t>{sim::kTmfLogicalUnitReset, 8}}) {
        SCOPED_TRACE(bFunction == sim::kTmfClearTaskSet ? "CLEAR TASK SET" : "LOGICAL UNIT RESET");
        ASSERT_NO_FATAL_FAILURE(RoundBehind(bFunction, dLba));
    }
}

// The partner stops (its processor hangs) as a host's function comes: the
// function's message to it goes out and is never answered.  Once the
// partner is found lost the function is answered all the same, and its
// sender meets the attention on its next command.
TEST_P(PairUnitReset, AFunctionIsAnsweredWhenThePartnerIsLostWithItsMessageOut) {
    bool fMessageOut = false;
    b->board.sasController().partnerCommandSeen = [&fMessageOut](const uint8_t* pbCdb) {
        fMessageOut = fMessageOut ||
                      (pbCdb[0] == fw::PARTNER_TYPED_MESSAGE && pbCdb[1] == fw::PARTNER_MESSAGE_UNIT_TASK_SET);
    };
    hung = &b->board;
    PairHost& sender = *hosts[kSender];
    const uint16_t wLun = kHosts[kSender].awLunOfLd[kResetLd];
    EXPECT_EQ(Function(sender, sim::kTmfLogicalUnitReset, wLun), sim::kTmfComplete) << Consoles();
    EXPECT_TRUE(fMessageOut);
    b->board.sasController().partnerCommandSeen = nullptr;
    EXPECT_TRUE(Run(sender, 0x81, {fw::SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, wLun).Attention(0x29));
    EXPECT_EQ(Run(sender, 0x81, {fw::SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, wLun).status, 0);
}

}  // namespace partner_unit_reset_test
}  // namespace
