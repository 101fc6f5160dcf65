// A host's iSCSI session to the pair's portal, for tests that hold tasks
// on both controllers: its answers come as both boards run, and every PDU
// not yet asked for is kept, to tell which tasks were ever answered.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "harness/dual_pair.h"
#include "harness/iscsi_host.h"
#include "hw/scsi.h"
#include "sim/iscsi_fc_bridge.h"
#include "sim/iscsi_pdu.h"
#include "sim/iscsi_sas_bridge.h"
#include "sim/sas_target_ioc.h"

namespace pairhost {

using sim::iscsi::Pdu;

struct PairHost : iscsitest::BoardHost {
    PairHost(dual::Pair& pair, sim::IscsiPortal& portal)
        : BoardHost([&pair](const std::function<bool()>& until, uint64_t ns) { pair.RunUntil(until, ns); }, portal) {}
    // What the portal said so far, without waiting for more.
    void Gather() {
        for (;;) {
            conn->Produce();
            if (conn->output().empty()) break;
            received.insert(received.end(), conn->output().begin(), conn->output().end());
            conn->output().clear();
        }
        Drain();
        while (!in.empty()) {
            kept.push_back(std::move(in.front()));
            in.pop_front();
        }
    }
    // The next PDU of the task; the others that come before it are kept.
    Pdu For(uint32_t itt) {
        Gather();
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (it->InitiatorTaskTag() != itt) continue;
            Pdu p = std::move(*it);
            kept.erase(it);
            return p;
        }
        for (;;) {
            Pdu p = Next();
            if (p.InitiatorTaskTag() == itt || p.bhs == Pdu{}.bhs) return p;
            kept.push_back(std::move(p));
        }
    }
    // Whether any PDU of the task came (and was not asked for).
    bool Heard(uint32_t itt) {
        Gather();
        for (const Pdu& p : kept) {
            if (p.InitiatorTaskTag() == itt) return true;
        }
        return false;
    }
    // A command to the LUN sent; its task tag.
    uint32_t Start(uint8_t bFlags, std::vector<uint8_t> cdb, uint32_t dExpected, uint16_t wLun,
                   std::vector<uint8_t> immediate = {}) {
        Pdu c = Command(bFlags, std::move(cdb), dExpected, std::move(immediate));
        c.SetU64(8, uint64_t(wLun) << 48);
        Send(c);
        return c.InitiatorTaskTag();
    }

    std::vector<Pdu> kept;
};

// A command's end as the host reads it: its status, the sense of a CHECK
// CONDITION, -1 for a service response or no answer.
struct Outcome {
    int status = -1;
    uint8_t bKey = 0;
    uint8_t bAsc = 0;
    uint8_t bAscq = 0;
    bool Attention(uint8_t bWantedAsc, uint8_t bWantedAscq = 0) const {
        return status == fw::SCSI_STATUS_CHECK_CONDITION && bKey == fw::SENSE_UNIT_ATTENTION &&
               bAsc == bWantedAsc && bAscq == bWantedAscq;
    }
};

// The end of a command: its read data, if any, then its status.
inline Outcome End(PairHost& h, uint32_t itt, std::vector<uint8_t>* pData = nullptr) {
    Outcome o;
    for (;;) {
        const Pdu p = h.For(itt);
        if (p.opcode() == sim::iscsi::kDataIn) {
            if (pData != nullptr) pData->insert(pData->end(), p.data.begin(), p.data.end());
            if ((p.bhs[1] & 0x01) == 0) continue;
            o.status = p.bhs[3];
            return o;
        }
        if (p.opcode() != sim::iscsi::kScsiResponse || p.bhs[2] != 0) return o;
        o.status = p.bhs[3];
        if (p.data.size() >= 2 + 14) {
            o.bKey = p.data[2 + 2] & 0x0F;
            o.bAsc = p.data[2 + 12];
            o.bAscq = p.data[2 + 13];
        }
        return o;
    }
}

// The pair started and, with SAS host ports, every port of both IOCs up:
// what a host needs before its sessions log in.
inline bool BootForHosts(dual::Pair& pair, sim::HostInterface host) {
    if (!pair.Boot()) return false;
    if (host != sim::HostInterface::SasTarget) return true;
    for (sim::Board* board : {&pair.a->board, &pair.b->board}) {
        sim::SasTargetIoc* ioc = board->sasTargetIoc();
        if (!pair.RunUntil([ioc] { return ioc->PortUp(0) && ioc->PortUp(1); }, 10'000'000'000ull)) return false;
    }
    return true;
}

// The pair's four target ports behind one portal, each under the name its
// hosts log in to: "port1" and "port2" of Controller 0, "c1-port1" and
// "c1-port2" of Controller 1 (relative target ports 1 to 4).
struct PairPortal {
    PairPortal(dual::Pair& pair, sim::HostInterface host)
        : fcBridge(FcTargets(pair, host)),
          sasBridge(SasTargets(pair, host)),
          portal(host == sim::HostInterface::SasTarget ? static_cast<sim::IscsiTargets&>(sasBridge) : fcBridge) {}
    static std::vector<sim::IscsiFcBridge::Target> FcTargets(dual::Pair& p, sim::HostInterface host) {
        if (host != sim::HostInterface::Fc) return {};
        return {{&p.a->fabric, sim::FindIspChip(p.a->board, 1), "port1"},
                {&p.a->fabric, sim::FindIspChip(p.a->board, 2), "port2"},
                {&p.b->fabric, sim::FindIspChip(p.b->board, 1), "c1-port1"},
                {&p.b->fabric, sim::FindIspChip(p.b->board, 2), "c1-port2"}};
    }
    static std::vector<sim::IscsiSasBridge::Target> SasTargets(dual::Pair& p, sim::HostInterface host) {
        if (host != sim::HostInterface::SasTarget) return {};
        return {{p.a->board.sasTargetIoc(), 0, "port1"},
                {p.a->board.sasTargetIoc(), 1, "port2"},
                {p.b->board.sasTargetIoc(), 0, "c1-port1"},
                {p.b->board.sasTargetIoc(), 1, "c1-port2"}};
    }
    sim::IscsiFcBridge fcBridge;
    sim::IscsiSasBridge sasBridge;
    sim::IscsiPortal portal;
};

}  // namespace pairhost
