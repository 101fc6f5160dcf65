// The iSCSI sessions' initiators on a Fibre Channel fabric, against target
// ports a test answers by hand: a session is up once its initiator is
// logged in, a port that takes no more initiators refuses the session,
// every abort of a task is answered, an initiator no session needs is freed
// once the port holds nothing of it, and a host's sessions are named by its
// name and its ISID's qualifier, whatever order they come in.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness/iscsi_host.h"
#include "sim/fc_fabric.h"
#include "sim/iscsi_fc_bridge.h"

namespace {
namespace iscsi_fc_bridge_test {
namespace {

using iscsitest::LocalHost;
using sim::iscsi::Pdu;

class HandPort : public sim::FcTargetPort {
public:
    HandPort() = default;
    explicit HandPort(uint32_t n) : number(n) {}
    uint64_t PortName() const override { return 0x2200000000000000ull + number; }
    uint64_t NodeName() const override { return 0x2000000000000000ull + number; }
    uint32_t PortId() const override { return 0x0A0100 + number; }
    bool Online() const override { return online; }
    uint64_t NowNs() const override { return 0; }
    void Plogi(sim::FcInitiator& initiator) override { plogis.push_back(&initiator); }
    void Logo(sim::FcInitiator& initiator) override { logos.push_back(&initiator); }
    void Command(sim::FcInitiator& initiator, uint32_t tag, const sim::FcpCommand&) override {
        commands.push_back({&initiator, tag});
    }
    void Abts(sim::FcInitiator& initiator, uint32_t tag) override { abts.push_back({&initiator, tag}); }
    void MembershipChanged(sim::FcInitiator&, bool) override {}
    void LinkChanged(bool) override {}
    void FabricGone() override {}
    bool Holds(const sim::FcInitiator& initiator) const override {
        return std::count(logos.begin(), logos.end(), &initiator) != 0;
    }
    uint32_t number = 1;
    bool online = true;
    std::vector<sim::FcInitiator*> plogis, logos;
    std::vector<std::pair<sim::FcInitiator*, uint32_t>> commands, abts;
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override { fabric.Attach(port); }
    // The last login request; its answer waits for the port's.
    void StartLogin(LocalHost& h) {
        ASSERT_EQ(h.Login(0x81, {{"InitiatorName", "iqn.2026-01.host:one"},
                                 {"TargetName", "iqn.2026-12.sim.array-controller:port1"},
                                 {"SessionType", "Normal"}, {"AuthMethod", "None"}})
                      .U16(36),
                  0);
        Pdu last = sim::iscsi::MakePdu(sim::iscsi::kLoginRequest | sim::iscsi::kImmediate, false);
        last.bhs[1] = 0x87;
        const uint8_t isid[6] = {0x80, 0x00, 0x12, 0x34, 0, 0};
        std::copy(isid, isid + 6, last.bhs.begin() + 8);
        last.SetU32(16, h.itt);
        last.SetU32(24, h.cmdSn);
        h.Send(last);
        ASSERT_TRUE(h.in.empty());
        ASSERT_EQ(port.plogis.size(), 1u);
    }
    Pdu AbortTask(LocalHost& h, uint32_t referenced) {
        Pdu p = sim::iscsi::MakePdu(sim::iscsi::kTaskManagementRequest | sim::iscsi::kImmediate, false);
        p.bhs[1] = 0x80 | sim::kTmfAbortTask;
        p.SetU32(16, ++h.itt);
        p.SetU32(20, referenced);
        p.SetU32(24, h.cmdSn);
        return p;
    }
    HandPort port;   // outlives the fabric, which tells it it goes
    sim::FcFabric fabric;
    sim::IscsiFcBridge bridge{fabric, {&port}};
    sim::IscsiPortal portal{bridge};
};

TEST_F(Bridge, ASessionIsUpOnceItsInitiatorIsLoggedInAndEveryAbortIsAnswered) {
    LocalHost h(portal);
    ASSERT_NO_FATAL_FAILURE(StartLogin(h));
    sim::FcInitiator& initiator = *port.plogis[0];
    initiator.LoginAnswered(port, true);
    Pdu r = h.Next();
    ASSERT_EQ(r.opcode(), sim::iscsi::kLoginResponse);
    EXPECT_EQ(r.U16(36), 0);

    Pdu read = h.Command(0xC1, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
    h.Send(read);
    ASSERT_EQ(port.commands.size(), 1u);
    // Two aborts of the one task: one ABTS goes out, and when the port
    // accepts it both are answered; the task itself hears nothing.
    h.Send(AbortTask(h, read.InitiatorTaskTag()));
    h.Send(AbortTask(h, read.InitiatorTaskTag()));
    ASSERT_EQ(port.abts.size(), 1u);
    EXPECT_TRUE(h.in.empty());
    initiator.AbortAnswered(port.abts[0].second, true);
    h.Collect();
    for (int i = 0; i < 2; ++i) {
        r = h.Next();
        EXPECT_EQ(r.opcode(), sim::iscsi::kTaskManagementResponse) << i;
        EXPECT_EQ(r.bhs[2], sim::kTmfComplete) << i;
    }
    EXPECT_TRUE(h.in.empty());
}

TEST_F(Bridge, APortThatTakesNoMoreInitiatorsRefusesTheSession) {
    LocalHost h(portal);
    ASSERT_NO_FATAL_FAILURE(StartLogin(h));
    port.plogis[0]->LoginAnswered(port, false);
    Pdu r = h.Next();
    ASSERT_EQ(r.opcode(), sim::iscsi::kLoginResponse);
    EXPECT_EQ(r.U16(36), 0x0302);   // out of resources
    EXPECT_TRUE(h.conn->Closing());
}

// The port dropped the session's login; a command then waits for the new
// one.  The port goes dark before it answers, dropping that login too: the
// command ends with its connection, as every command a dark port held does,
// rather than wait for an answer that never comes.
TEST_F(Bridge, ACommandWaitingForALoginThePortDroppedAsItWentDarkEndsItsConnection) {
    LocalHost h(portal);
    ASSERT_NO_FATAL_FAILURE(StartLogin(h));
    sim::FcInitiator& initiator = *port.plogis[0];
    initiator.LoginAnswered(port, true);
    ASSERT_EQ(h.Next().U16(36), 0);
    initiator.LoggedOut(port);

    h.Send(h.Command(0xC1, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512));
    ASSERT_EQ(port.plogis.size(), 2u);   // the new login is on its way
    EXPECT_TRUE(port.commands.empty());
    port.online = false;
    initiator.LoggedOut(port);
    h.Collect();
    EXPECT_TRUE(h.conn->Closing()) << "a command outlived the port that would have served it";
    EXPECT_TRUE(h.in.empty()) << "a dark port answered";
}

// The initiator lives while the port holds its logout, comes back to a
// session of the same name meanwhile, and is freed once nothing holds it.
TEST_F(Bridge, AnInitiatorNoSessionNeedsIsFreed) {
    auto session = [&] {
        auto h = std::make_unique<LocalHost>(portal);
        port.plogis.clear();
        StartLogin(*h);
        port.plogis[0]->LoginAnswered(port, true);
        EXPECT_EQ(h->Next().U16(36), 0);
        return h;
    };
    auto first = session();
    sim::FcInitiator* initiator = port.plogis[0];
    first.reset();
    ASSERT_EQ(port.logos.size(), 1u);
    ASSERT_EQ(fabric.initiators().size(), 1u);   // its logout is still on the way
    auto second = session();
    EXPECT_EQ(port.plogis[0], initiator);
    EXPECT_EQ(port.plogis[0]->portName(), sim::IscsiFcBridge::PortNameFor("iqn.2026-01.host:one"));
    port.logos.clear();   // the port took the logouts
    second.reset();
    port.logos.clear();
    EXPECT_EQ(fabric.Find(sim::IscsiFcBridge::PortNameFor("iqn.2026-01.host:one")), nullptr);
    EXPECT_TRUE(fabric.initiators().empty());
}

// Two ports on one fabric, as the two controllers' ports 1 are, and the
// sessions of one host to them.
class BridgePaths : public ::testing::Test {
protected:
    void SetUp() override {
        fabric.Attach(first);
        fabric.Attach(second);
    }
    // A session of the initiator port (the name and `isid`) to the port,
    // up once its initiator's login there is answered.
    std::unique_ptr<LocalHost> Session(HandPort& port, const sim::IscsiIsid& isid) {
        auto h = std::make_unique<LocalHost>(portal);
        const auto login = [&](uint8_t flags, const std::vector<std::pair<std::string, std::string>>& keys) {
            Pdu p = sim::iscsi::MakePdu(sim::iscsi::kLoginRequest | sim::iscsi::kImmediate, false);
            p.bhs[1] = flags;
            std::copy(isid.begin(), isid.end(), p.bhs.begin() + 8);
            p.SetU32(16, h->itt);
            p.SetU32(24, h->cmdSn);
            for (const auto& [k, v] : keys) sim::iscsi::AppendTextKey(&p.data, k, v);
            h->Send(std::move(p));
        };
        const std::string target = &port == &first ? "port1" : "port2";
        login(0x81, {{"InitiatorName", kHost},
                     {"TargetName", "iqn.2026-12.sim.array-controller:" + target},
                     {"SessionType", "Normal"},
                     {"AuthMethod", "None"}});
        EXPECT_EQ(h->Next().U16(36), 0);
        login(0x87, {});
        EXPECT_TRUE(h->in.empty());
        EXPECT_FALSE(port.plogis.empty());
        if (!port.plogis.empty()) port.plogis.back()->LoginAnswered(port, true);
        h->Collect();
        EXPECT_EQ(h->Next().U16(36), 0);
        return h;
    }
    static constexpr const char* kHost = "iqn.2026-01.host:paths";
    HandPort first{1}, second{2};   // outlive the fabric, which tells them it goes
    sim::FcFabric fabric;
    sim::IscsiFcBridge bridge{fabric, {&first, &second}};
    sim::IscsiPortal portal{bridge};
};

// One initiator port's sessions to both ports (a multipath host's to both
// controllers: the same name and ISID) are one FC initiator logged in to
// both, named by the ISID's qualifier whichever comes first.  Each session
// hears its own commands' ends, and one ending leaves the other's login.
TEST_F(BridgePaths, OneInitiatorPortsSessionsToBothPortsAreOneInitiatorWhicheverComesFirst) {
    const sim::IscsiIsid isid = {0x00, 0x02, 0x3D, 0x00, 0x00, 0x01};
    for (const bool secondFirst : {false, true}) {
        SCOPED_TRACE(secondFirst ? "second port first" : "first port first");
        std::unique_ptr<LocalHost> toFirst, toSecond;
        if (secondFirst) toSecond = Session(second, isid);
        toFirst = Session(first, isid);
        if (!secondFirst) toSecond = Session(second, isid);
        ASSERT_FALSE(first.plogis.empty());
        ASSERT_FALSE(second.plogis.empty());
        sim::FcInitiator* initiator = first.plogis.back();
        ASSERT_EQ(second.plogis.back(), initiator);
        EXPECT_EQ(initiator->portName(), sim::IscsiFcBridge::PortNameFor(kHost, 1));
        EXPECT_EQ(fabric.initiators().size(), 1u);

        // The second port's command ends first; only its session hears.
        toFirst->Send(toFirst->Command(0x81, {0, 0, 0, 0, 0, 0}, 0));
        toSecond->Send(toSecond->Command(0x81, {0, 0, 0, 0, 0, 0}, 0));
        ASSERT_EQ(first.commands.size(), 1u);
        ASSERT_EQ(second.commands.size(), 1u);
        initiator->Response(second.commands[0].second, 0, nullptr, 0, 0, false, false);
        toFirst->Collect();
        toSecond->Collect();
        EXPECT_TRUE(toFirst->in.empty());
        EXPECT_EQ(toSecond->Next().opcode(), sim::iscsi::kScsiResponse);
        initiator->Response(first.commands[0].second, 0, nullptr, 0, 0, false, false);
        toFirst->Collect();
        EXPECT_EQ(toFirst->Next().opcode(), sim::iscsi::kScsiResponse);

        toFirst.reset();
        EXPECT_EQ(initiator->LoginState(second), sim::FcInitiator::Login::LoggedIn);
        EXPECT_EQ(initiator->LoginState(first), sim::FcInitiator::Login::None);
        toSecond.reset();
        for (HandPort* port : {&first, &second}) {
            port->plogis.clear();
            port->logos.clear();   // the ports took the logouts
            port->commands.clear();
        }
    }
}

// A session of another qualifier is another initiator, its name its own
// whenever it comes; both of the qualifier's bytes count.  A second session
// of the same name and qualifier to a port while the first lasts (libiscsi
// draws the rest of each session's ISID at random) is another initiator
// too, under the next free name; to the other port it is the first
// session's initiator again.
TEST_F(BridgePaths, SessionsToOnePortAreToldApartByTheirIsidsQualifier) {
    const auto isid = [](uint8_t random, uint16_t qualifier) {
        return sim::IscsiIsid{0x80, 0x00, 0x12, random, static_cast<uint8_t>(qualifier >> 8),
                              static_cast<uint8_t>(qualifier)};
    };
    auto one = Session(first, isid(1, 0));
    auto two = Session(first, isid(2, 2));
    auto three = Session(first, isid(3, 0));
    auto four = Session(second, isid(4, 0));
    auto five = Session(first, isid(5, 0x0102));
    ASSERT_EQ(first.plogis.size(), 4u);
    ASSERT_EQ(second.plogis.size(), 1u);
    EXPECT_EQ(first.plogis[0]->portName(), sim::IscsiFcBridge::PortNameFor(kHost, 0));
    EXPECT_EQ(first.plogis[1]->portName(), sim::IscsiFcBridge::PortNameFor(kHost, 2));
    EXPECT_EQ(first.plogis[2]->portName(), sim::IscsiFcBridge::PortNameFor(kHost, 0x10000));
    EXPECT_EQ(first.plogis[3]->portName(), sim::IscsiFcBridge::PortNameFor(kHost, 0x0102));
    EXPECT_EQ(second.plogis[0], first.plogis[0]);
    EXPECT_FALSE(one->conn->Closing() || two->conn->Closing() || three->conn->Closing() || four->conn->Closing() ||
                 five->conn->Closing());
}

// A task the port ends without a response was ended by a function when a
// session's function that ends task sets was under way as it went, or went
// after it: its host hears nothing, as of any task such a function ends.
// The portal hands its sessions' PDUs on in an order of its own, so a read
// handed on behind another session's function may reach a port before the
// function does its work there, and be ended by it.  With no function
// under way (the last answered, or gone with its session) the end is the
// port's failure, which the host is told.  A PREEMPT AND ABORT counts as
// such a function.
TEST_F(BridgePaths, ATaskEndedUnansweredIsAFunctionsOnlyWhileOneIsUnderWay) {
    auto sender = Session(first, {0x80, 0x00, 0x12, 0x34, 0x00, 0x01});
    auto other = Session(second, {0x80, 0x00, 0x12, 0x34, 0x00, 0x02});
    sim::FcInitiator& senderPort = *first.plogis.back();
    sim::FcInitiator& otherPort = *second.plogis.back();
    // The other session's read, ended by the port: its result as the host
    // reads it (-1 none, else the SCSI response's response code).
    const auto endedRead = [&] {
        other->Send(other->Command(0xC1, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512));
        otherPort.Ended(second.commands.back().second, sim::FcpResult::Outcome::Terminated);
        other->Collect();
        if (other->in.empty()) return -1;
        const Pdu p = other->Next();
        EXPECT_EQ(p.opcode(), sim::iscsi::kScsiResponse);
        return int(p.bhs[2]);
    };
    sender->Send(sender->TaskManagement(sim::kTmfClearTaskSet, 0));
    EXPECT_EQ(endedRead(), -1);
    EXPECT_EQ(other->conn->OutstandingTasks(), 0u);
    senderPort.ResponseInfo(first.commands.back().second, 0);
    senderPort.Response(first.commands.back().second, 0, nullptr, 0, 0, false, false);
    sender->Collect();
    EXPECT_EQ(sender->Next().opcode(), sim::iscsi::kTaskManagementResponse);
    EXPECT_EQ(endedRead(), 1);
    // A PERSISTENT RESERVE OUT that preempts and aborts ends the preempted
    // hosts' tasks as such a function does, until it is answered.  Ended
    // without a response itself, with no other function under way, it is
    // the port's failure, and under way no more.
    const auto preemptAndAbort = [&] {
        sender->Send(sender->Command(0xA1, {0x5F, 0x05, 0x05, 0, 0, 0, 0, 0, 24, 0}, 24, std::vector<uint8_t>(24)));
        return first.commands.back().second;
    };
    uint32_t fence = preemptAndAbort();
    EXPECT_EQ(endedRead(), -1);
    senderPort.Response(fence, 0, nullptr, 0, 0, false, false);
    sender->Collect();
    EXPECT_EQ(sender->Next().opcode(), sim::iscsi::kScsiResponse);
    EXPECT_EQ(endedRead(), 1);
    fence = preemptAndAbort();
    senderPort.Ended(fence, sim::FcpResult::Outcome::Terminated);
    sender->Collect();
    ASSERT_FALSE(sender->in.empty());
    EXPECT_EQ(sender->Next().bhs[2], 1);
    EXPECT_EQ(endedRead(), 1);
    // A function whose session ends before its answer is under way no more.
    sender->Send(sender->TaskManagement(sim::kTmfLogicalUnitReset, 0));
    sender.reset();
    EXPECT_EQ(endedRead(), 1);
}

}  // namespace

}  // namespace iscsi_fc_bridge_test
}  // namespace
