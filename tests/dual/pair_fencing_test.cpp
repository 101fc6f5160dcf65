// Persistent reservations as cluster software uses them on the pair's four
// target ports (ports 1 and 2 of each controller, relative target ports 1
// to 4 as VPD page 0x83 numbers them).  A host registers each of its
// paths: each is an I_T nexus of its own, listed once in READ KEYS and
// with its own relative target port in READ FULL STATUS, and a
// registrants-only reservation lets it write through the paths it has
// registered and no other.  A surviving host fences a failed one with
// PREEMPT AND ABORT while the failed host's reads and writes are at work
// and held on both controllers: none of its writes is answered or written
// after the fence's GOOD, its tasks end without status, and each of its
// paths meets the preemption once.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness/dual_pair.h"
#include "harness/iscsi_host.h"
#include "hw/scsi.h"
#include "mirrored_array.h"
#include "pair_iscsi_host.h"
#include "sim/iscsi_fc_bridge.h"
#include "sim/iscsi_sas_bridge.h"

namespace {
namespace pair_fencing_test {

namespace iscsi = sim::iscsi;
using iscsi::Pdu;
using pairhost::End;
using pairhost::Outcome;
using pairhost::PairHost;

constexpr uint64_t kMs = 1'000'000ull;
constexpr const char* kInitiatorName = "iqn.2026-01.host:one";   // what iscsitest's hosts log in as
constexpr const char* kPaths[] = {"port1", "port2", "c1-port1", "c1-port2"};
constexpr uint8_t kFailedNode = 1;    // ISID qualifiers: each host's own initiator port
constexpr uint8_t kSurvivor = 2;
constexpr uint8_t kStranger = 3;
constexpr uint8_t kFailedKey = 0xF1;
constexpr uint8_t kSurvivorKey = 0x51;
constexpr uint8_t kRegister = 0x00;
constexpr uint8_t kReserve = 0x01;
constexpr uint8_t kPreemptAndAbort = 0x05;
constexpr uint8_t kWriteExclusiveRegistrantsOnly = 0x05;
constexpr uint8_t kReadKeys = 0x00;
constexpr uint8_t kReadFullStatus = 0x03;
constexpr uint32_t kBlocks = 128;                  // 64 KiB, the writes cluster nodes fence with
constexpr uint32_t kSharedArea = 4096;             // the failed node's extents in rows both controllers write
constexpr uint32_t kHeldArea = 8192;               // its writes held at their R2T
constexpr uint32_t kReadArea = 12288;              // its reads at the drives
constexpr uint32_t kPrivateArea = 16384;           // its extents in rows of each path's own

// The basic parameter list: reservation key, service action key, flags.
std::vector<uint8_t> List(uint8_t bKey, uint8_t bServiceKey, uint8_t bFlags = 0) {
    std::vector<uint8_t> v(24, 0);
    v[7] = bKey;
    v[15] = bServiceKey;
    v[20] = bFlags;
    return v;
}

std::vector<uint8_t> Data(uint32_t dBlocks, uint8_t bSeed) { return iscsitest::Pattern(dBlocks * 512u, bSeed); }

// The pair's host ports, its array's cache (write-back and mirrored, or
// write-through), and the controller the survivor fences through: that
// one answers the fence, the other carries it out first for its partner.
struct Variant {
    sim::HostInterface host;
    bool fWriteThrough;
    size_t fencer;
};
std::string VariantName(const ::testing::TestParamInfo<Variant>& info) {
    return std::string(info.param.host == sim::HostInterface::Fc ? "Fc" : "Sas") +
           (info.param.fWriteThrough ? "WriteThrough" : "WriteBack") + "FromController" +
           std::to_string(info.param.fencer);
}

class PairFencing : public ::testing::TestWithParam<Variant>, public dual::Pair {
protected:
    PairFencing() : dual::Pair(sim::Chassis::Options(), GetParam().host) {
        dual::PlaceSharedArray(chassis, {"FENCE", fw::RAID_LEVEL_5, 4, 64},
                               GetParam().fWriteThrough ? 0 : fw::POLICY_WRITE_BACK | fw::POLICY_MIRROR);
    }

    void SetUp() override {
        ASSERT_TRUE(pairhost::BootForHosts(*this, GetParam().host)) << Consoles();
        for (size_t n = 0; n < std::size(kPaths); ++n) failed.push_back(LogIn(kFailedNode, n));
        // The survivor reaches port 1 of each controller.
        survivor.push_back(LogIn(kSurvivor, 0));
        survivor.push_back(LogIn(kSurvivor, 2));
    }

    bool Sas() const { return GetParam().host == sim::HostInterface::SasTarget; }
    uint64_t NameOf(uint8_t bQualifier) const {
        return Sas() ? sim::IscsiSasBridge::SasAddressFor(kInitiatorName, bQualifier)
                     : sim::IscsiFcBridge::PortNameFor(kInitiatorName, bQualifier);
    }

    // A session of the host to the target port; its power-on attention
    // taken.
    std::unique_ptr<PairHost> LogIn(uint8_t bQualifier, size_t path) {
        auto h = std::make_unique<PairHost>(*this, pairPortal.portal);
        h->isidQualifier = bQualifier;
        h->itt = 0x100000u * bQualifier + 0x10000u * uint32_t(path);
        EXPECT_TRUE(h->LogInNormal({}, std::string("iqn.2026-12.sim.array-controller:") + kPaths[path])) << kPaths[path];
        Outcome o;
        for (int i = 0; i < 3 && o.status != 0; ++i) o = Run(*h, 0x81, {fw::SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0);
        EXPECT_EQ(o.status, 0) << kPaths[path] << "\n" << Consoles();
        return h;
    }

    static Outcome Run(PairHost& h, uint8_t bFlags, std::vector<uint8_t> cdb, uint32_t dExpected,
                       std::vector<uint8_t>* pData = nullptr) {
        return End(h, h.Start(bFlags, std::move(cdb), dExpected, 0), pData);
    }
    // A PERSISTENT RESERVE OUT, its list sent with it.
    static uint32_t StartPrOut(PairHost& h, uint8_t bAction, uint8_t bType, std::vector<uint8_t> list) {
        const uint32_t dLength = static_cast<uint32_t>(list.size());
        return h.Start(0xA1, {fw::SCSI_PERSISTENT_RESERVE_OUT, bAction, bType, 0, 0, 0, 0, uint8_t(dLength >> 8),
                              uint8_t(dLength), 0},
                       dLength, 0, std::move(list));
    }
    static Outcome PrOut(PairHost& h, uint8_t bAction, uint8_t bType, std::vector<uint8_t> list) {
        return End(h, StartPrOut(h, bAction, bType, std::move(list)));
    }
    static std::vector<uint8_t> PrIn(PairHost& h, uint8_t bAction) {
        std::vector<uint8_t> data;
        EXPECT_EQ(Run(h, 0xC1, {fw::SCSI_PERSISTENT_RESERVE_IN, bAction, 0, 0, 0, 0, 0, 0x10, 0, 0}, 0x1000, &data).status,
                  0);
        return data;
    }
    static Outcome Write(PairHost& h, uint32_t dLba, const std::vector<uint8_t>& data) {
        const Pdu p = h.Write(iscsitest::Rw10(fw::SCSI_WRITE10, dLba, uint16_t(data.size() / 512)), data, 0);
        Outcome o;
        if (p.opcode() == iscsi::kScsiResponse && p.bhs[2] == 0) o.status = p.bhs[3];
        return o;
    }
    static std::vector<uint8_t> Read(PairHost& h, uint32_t dLba, uint32_t dBlocks) {
        std::vector<uint8_t> data;
        EXPECT_EQ(Run(h, 0xC1, iscsitest::Rw10(fw::SCSI_READ10, dLba, uint16_t(dBlocks)), dBlocks * 512u, &data).status, 0);
        return data;
    }
    // The keys READ KEYS lists, each as often as it is registered.
    static std::multiset<uint8_t> Keys(PairHost& h) {
        const std::vector<uint8_t> d = PrIn(h, kReadKeys);
        std::multiset<uint8_t> keys;
        for (size_t at = 8; at + 8 <= d.size() && at < 8 + fw::dGetBe32(d.data() + 4); at += 8) keys.insert(d[at + 7]);
        return keys;
    }
    // Each registration READ FULL STATUS describes: the relative target
    // port of each key and initiator port name.
    struct Described {
        uint8_t bKey;
        uint64_t lName;
        uint16_t wTargetPort;
        auto operator<=>(const Described&) const = default;
        friend std::ostream& operator<<(std::ostream& os, const Described& d) {
            return os << "{key " << std::hex << unsigned(d.bKey) << ", " << d.lName << ", port " << std::dec
                      << d.wTargetPort << "}";
        }
    };
    std::set<Described> FullStatus(PairHost& h) {
        const std::vector<uint8_t> d = PrIn(h, kReadFullStatus);
        std::set<Described> s;
        for (size_t at = 8; at + 24 <= d.size(); at += 24 + fw::dGetBe32(d.data() + at + 20)) {
            const uint8_t* pb = d.data() + at;
            // The transport ID's name.
            const uint64_t lName = fw::lGetBe64(pb + 24 + 8);
            s.insert({pb[7], lName, fw::wGetBe16(pb + 18)});
        }
        return s;
    }
    void SlowDrives(uint64_t ns) {
        for (unsigned s = 1; s <= 4; ++s) chassis.DriveAt(s)->SetExtraLatencyNs(ns);
    }

    pairhost::PairPortal pairPortal{*this, GetParam().host};
    std::vector<std::unique_ptr<PairHost>> failed;     // the failed node's path through each target port
    std::vector<std::unique_ptr<PairHost>> survivor;   // the survivor's through port 1 of each controller
};

using PairRegistrations = PairFencing;
INSTANTIATE_TEST_SUITE_P(Hosts, PairRegistrations,
                         ::testing::Values(Variant{sim::HostInterface::Fc, false, 0},
                                           Variant{sim::HostInterface::SasTarget, false, 0}),
                         [](const auto& info) { return info.param.host == sim::HostInterface::Fc ? "Fc" : "Sas"; });
// With write-through, writes the drives are writing when the fence comes
// last longer on one controller than on the other (those that waited for
// the other's rows): fenced from each side, each controller's answer is
// once the one that must wait for them.
INSTANTIATE_TEST_SUITE_P(Hosts, PairFencing,
                         ::testing::Values(Variant{sim::HostInterface::Fc, false, 0},
                                           Variant{sim::HostInterface::SasTarget, false, 1},
                                           Variant{sim::HostInterface::Fc, true, 0},
                                           Variant{sim::HostInterface::Fc, true, 1},
                                           Variant{sim::HostInterface::SasTarget, true, 1}),
                         VariantName);

// Each path registers as the nexus it is, on either controller, and a
// registrants-only reservation follows the registered nexuses.
TEST_P(PairRegistrations, EachPathRegistersAsANexusOfItsOwn) {
    for (size_t n = 0; n < failed.size(); ++n) {
        EXPECT_EQ(PrOut(*failed[n], kRegister, 0, List(0, kFailedKey)).status, 0) << kPaths[n];
    }
    ASSERT_EQ(PrOut(*survivor[1], kRegister, 0, List(0, kSurvivorKey)).status, 0);
    // Listed once for each, through either controller.
    const std::multiset<uint8_t> keys{kFailedKey, kFailedKey, kFailedKey, kFailedKey, kSurvivorKey};
    EXPECT_EQ(Keys(*failed[0]), keys);
    EXPECT_EQ(Keys(*survivor[1]), keys);
    // Each with its own relative target port, as VPD page 0x83 gives it.
    const std::set<Described> expected{{kFailedKey, NameOf(kFailedNode), 1},
                                       {kFailedKey, NameOf(kFailedNode), 2},
                                       {kFailedKey, NameOf(kFailedNode), 3},
                                       {kFailedKey, NameOf(kFailedNode), 4},
                                       {kSurvivorKey, NameOf(kSurvivor), 3}};
    EXPECT_EQ(FullStatus(*survivor[1]), expected);
    EXPECT_EQ(FullStatus(*failed[1]), expected);

    // A registered nexus is asked for its key.
    EXPECT_EQ(PrOut(*failed[2], kRegister, 0, List(0, kFailedKey)).status, fw::SCSI_STATUS_RESERVATION_CONFLICT);
    // Its reservation through one path lets it write through every path it
    // registered: one it unregisters, and the survivor's unregistered
    // path, are kept out.
    ASSERT_EQ(PrOut(*failed[0], kReserve, kWriteExclusiveRegistrantsOnly, List(kFailedKey, 0)).status, 0);
    ASSERT_EQ(PrOut(*failed[3], kRegister, 0, List(kFailedKey, 0)).status, 0);
    EXPECT_EQ(Keys(*survivor[0]), (std::multiset<uint8_t>{kFailedKey, kFailedKey, kFailedKey, kSurvivorKey}));
    for (size_t n = 0; n < failed.size(); ++n) {
        const Outcome o = Write(*failed[n], uint32_t(8 * n), Data(8, uint8_t(n)));
        EXPECT_EQ(o.status, n == 3 ? fw::SCSI_STATUS_RESERVATION_CONFLICT : 0) << kPaths[n];
    }
    EXPECT_EQ(Write(*survivor[1], 64, Data(8, 9)).status, 0);
    EXPECT_EQ(Write(*survivor[0], 64, Data(8, 9)).status, fw::SCSI_STATUS_RESERVATION_CONFLICT);
}

// Registering every target port at once, or other initiators with it, is
// an invalid field of the list, never a conflict, and registers nobody.
TEST_P(PairRegistrations, AllTargetPortsAndSpecifiedInitiatorsAreInvalidFields) {
    auto stranger = LogIn(kStranger, 3);
    const std::vector<uint8_t> caps = PrIn(*stranger, 0x02);
    ASSERT_GE(caps.size(), 4u);
    EXPECT_EQ(caps[2] & 0x0C, 0) << "SIP_C and ATP_C";
    std::vector<uint8_t> specified = List(0, 0x33, 0x08);
    specified.resize(24 + 4 + 24);
    specified[27] = 24;
    fw::PutBe64(specified.data() + 28 + 8, NameOf(kSurvivor));
    for (const auto& [bAction, list] : {std::pair<uint8_t, std::vector<uint8_t>>{kRegister, List(0, 0x33, 0x04)},
                                        {0x06, List(0, 0x33, 0x04)},
                                        {kRegister, specified},
                                        {0x06, specified}}) {
        const Outcome o = PrOut(*stranger, bAction, 0, list);
        EXPECT_EQ(o.status, fw::SCSI_STATUS_CHECK_CONDITION) << unsigned(bAction) << " " << unsigned(list[20]);
        EXPECT_EQ(o.bKey, fw::SENSE_ILLEGAL_REQUEST);
        EXPECT_EQ(o.bAsc, fw::ASC_INVALID_FIELD_IN_PARAMETERS);
    }
    EXPECT_TRUE(Keys(*failed[0]).empty());
}

// PREEMPT AND ABORT of the failed node's key, with its reads at the drives,
// its writes on their way with their data and its writes held at their
// R2T, on every path of both controllers: none of its tasks at the
// controllers is answered after the fence's GOOD, each write is whole on
// the blocks at that GOOD or never there, and no block changes after it
// but by the survivor.  Each of its paths meets REGISTRATIONS PREEMPTED
// once (its held write), then reads and is kept from writing.
TEST_P(PairFencing, PreemptAndAbortFencesTheFailedNodeOnEveryPath) {
    for (auto& h : failed) ASSERT_EQ(PrOut(*h, kRegister, 0, List(0, kFailedKey)).status, 0) << Consoles();
    for (auto& h : survivor) ASSERT_EQ(PrOut(*h, kRegister, 0, List(0, kSurvivorKey)).status, 0) << Consoles();
    ASSERT_EQ(PrOut(*failed[0], kReserve, kWriteExclusiveRegistrantsOnly, List(kFailedKey, 0)).status, 0);

    struct Task {
        size_t path;
        uint32_t itt;
        uint32_t lba;
        uint32_t blocks;
        uint8_t bSeed;
        uint32_t ttt = 0;   // a held write's R2T
    };
    std::vector<Task> writes, held, reads;
    // The written extents: two of each path alternating with the other
    // controller's in the same stripe rows, which each controller's writes
    // then wait for, and one of each path in rows of its own.
    for (uint32_t e = 0; e < 3 * failed.size(); ++e) {
        const size_t n = e % failed.size();
        const uint32_t lba = e < 2 * failed.size() ? kSharedArea + e * kBlocks : kPrivateArea + uint32_t(n) * 1024;
        writes.push_back({n, failed[n]->Start(0x21, iscsitest::Rw10(fw::SCSI_WRITE10, lba, kBlocks), kBlocks * 512u, 0),
                          lba, kBlocks, uint8_t(0x40 + e)});
    }
    for (size_t n = 0; n < failed.size(); ++n) {
        const uint32_t lba = kHeldArea + uint32_t(n) * 8;
        held.push_back({n, failed[n]->Start(0x21, iscsitest::Rw10(fw::SCSI_WRITE10, lba, 8), 4096, 0), lba, 8,
                        uint8_t(0x20 + n)});
    }
    // Every write is asked for its data (R2T).  The portal takes a write to
    // the controllers once its data is in: the held ones reach them only
    // after the fence, as their path's first commands.
    for (Task& t : held) {
        const Pdu r2t = failed[t.path]->For(t.itt);
        ASSERT_EQ(r2t.opcode(), iscsi::kReadyToTransfer) << Consoles();
        t.ttt = r2t.U32(20);
    }
    std::vector<uint32_t> transferTags;
    for (const Task& t : writes) {
        const Pdu r2t = failed[t.path]->For(t.itt);
        ASSERT_EQ(r2t.opcode(), iscsi::kReadyToTransfer) << Consoles();
        ASSERT_EQ(r2t.U32(44), t.blocks * 512u);
        transferTags.push_back(r2t.U32(20));
    }
    SlowDrives(300 * kMs);
    for (size_t n = 0; n < failed.size(); ++n) {
        const uint32_t lba = kReadArea + uint32_t(n) * 64;
        reads.push_back({n, failed[n]->Start(0xC1, iscsitest::Rw10(fw::SCSI_READ10, lba, 8), 4096, 0), lba, 8, 0});
    }
    RunUntil(nullptr, 20 * kMs);
    // The writes' data goes, and the fence 2 ms behind it: by then some are
    // answered, some are at the drives or in the cache, some still wait for
    // their rows.
    for (size_t w = 0; w < writes.size(); ++w) {
        const Task& t = writes[w];
        const std::vector<uint8_t> data = Data(t.blocks, t.bSeed);
        for (uint32_t at = 0; at < data.size(); at += 8192) {
            failed[t.path]->Send(failed[t.path]->DataOut(t.itt, transferTags[w], at,
                                                         {data.begin() + at, data.begin() + at + 8192},
                                                         at + 8192 == data.size()));
        }
    }
    RunUntil(nullptr, 2 * kMs);
    PairHost& fencer = *survivor[GetParam().fencer];
    const uint32_t fence = StartPrOut(fencer, kPreemptAndAbort, kWriteExclusiveRegistrantsOnly,
                                      List(kSurvivorKey, kFailedKey));
    // What the failed node heard before the fence's answer: gathered as
    // the boards run, so that nothing it hears later passes for earlier.
    bool fFenced = false;
    ASSERT_TRUE(RunUntil(
        [&] {
            for (auto& h : failed) h->Gather();
            if (!fFenced) fFenced = fencer.Heard(fence);
            return fFenced;
        },
        30'000 * kMs))
        << Consoles();
    // The SCSI statuses the failed node had heard by the fence's answer, by
    // task, and where each path's later PDUs begin.
    std::vector<std::map<uint32_t, int>> before(failed.size());
    std::vector<size_t> keptAtFence;
    for (size_t n = 0; n < failed.size(); ++n) {
        for (const Pdu& p : failed[n]->kept) {
            const bool fStatus = (p.opcode() == iscsi::kScsiResponse && p.bhs[2] == 0) ||
                                 (p.opcode() == iscsi::kDataIn && (p.bhs[1] & 0x01) != 0);
            if (fStatus) before[n][p.InitiatorTaskTag()] = p.bhs[3];
        }
        keptAtFence.push_back(failed[n]->kept.size());
    }
    const Outcome fenced = End(fencer, fence);
    ASSERT_EQ(fenced.status, 0) << Consoles();
    SlowDrives(0);

    // What every written extent holds at once after the fence.
    std::vector<std::vector<uint8_t>> atFence;
    for (size_t w = 0; w < writes.size(); ++w) atFence.push_back(Read(*survivor[w % 2], writes[w].lba, kBlocks));
    // The held writes' data comes after the fence; the survivor writes
    // half the extents over.
    for (const Task& t : held) {
        failed[t.path]->Send(failed[t.path]->DataOut(t.itt, t.ttt, 0, Data(8, t.bSeed), true));
    }
    for (size_t w = 0; w < writes.size(); w += 2) {
        ASSERT_EQ(Write(*survivor[w % 4 < 2 ? 0 : 1], writes[w].lba, Data(kBlocks, uint8_t(0x80 + w))).status, 0);
    }
    ASSERT_TRUE(RunUntil(dual::CachesWrittenOut, 30'000 * kMs)) << Consoles();
    RunUntil(nullptr, 2'000 * kMs);
    for (auto& h : failed) h->Gather();

    // The failed node heard nothing after the fence of its tasks at the
    // controllers (TAS 0): a write answered GOOD was answered before it.
    // Its held writes come to the controllers after it.  The tasks the
    // fence ended were never answered, not even as a target failure.
    for (size_t n = 0; n < failed.size(); ++n) {
        for (size_t i = 0; i < failed[n]->kept.size(); ++i) {
            const Pdu& p = failed[n]->kept[i];
            if (p.InitiatorTaskTag() == held[n].itt) continue;
            const bool fServiceResponse = p.opcode() == iscsi::kScsiResponse && p.bhs[2] != 0;
            if (i < keptAtFence[n] && !fServiceResponse) continue;
            ADD_FAILURE() << kPaths[n] << ": task " << std::hex << p.InitiatorTaskTag()
                          << (i < keptAtFence[n] ? " answered as a failure" : " heard after the fence") << " (opcode "
                          << unsigned(p.opcode()) << ", response " << unsigned(p.bhs[2]) << ", status "
                          << unsigned(p.bhs[3]) << ")";
        }
    }
    const std::vector<uint8_t> zeros(kBlocks * 512u, 0);
    for (size_t w = 0; w < writes.size(); ++w) {
        const Task& t = writes[w];
        SCOPED_TRACE("write " + std::to_string(w) + " through " + kPaths[t.path]);
        const auto answered = before[t.path].find(t.itt);
        const bool fAcknowledged = answered != before[t.path].end() && answered->second == 0;
        // Written whole before the fence, or not at all; then never again.
        EXPECT_TRUE(atFence[w] == Data(t.blocks, t.bSeed) || (atFence[w] == zeros && !fAcknowledged));
        const std::vector<uint8_t> now = Read(*survivor[(w + 1) % 2], t.lba, t.blocks);
        EXPECT_EQ(now, w % 2 == 0 ? Data(kBlocks, uint8_t(0x80 + w)) : atFence[w]) << "changed after the fence";
    }
    // A held write is its path's first command after the fence: it meets
    // REGISTRATIONS PREEMPTED and is not written.
    for (const Task& t : held) {
        SCOPED_TRACE(std::string("held write through ") + kPaths[t.path]);
        EXPECT_EQ(before[t.path].count(t.itt), 0u);
        EXPECT_TRUE(End(*failed[t.path], t.itt).Attention(0x2A, 0x05));
        EXPECT_EQ(Read(*survivor[1], t.lba, 8), std::vector<uint8_t>(4096, 0));
    }

    // Each path met the preemption once; it then reads and is kept from
    // writing: the fence holds on both controllers.
    for (size_t n = 0; n < failed.size(); ++n) {
        SCOPED_TRACE(kPaths[n]);
        PairHost& h = *failed[n];
        EXPECT_EQ(Run(h, 0x81, {fw::SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0).status, 0);
        EXPECT_EQ(Read(h, kReadArea, 8).size(), 4096u);
        EXPECT_EQ(Write(h, kReadArea, Data(8, 1)).status, fw::SCSI_STATUS_RESERVATION_CONFLICT);
        EXPECT_EQ(h.conn->OutstandingTasks(), 0u);
    }
    EXPECT_EQ(Keys(*survivor[1]), (std::multiset<uint8_t>{kSurvivorKey, kSurvivorKey}));
}

}  // namespace pair_fencing_test
}  // namespace
