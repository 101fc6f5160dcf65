// The iSCSI portal's targets on the simulated Fibre Channel fabric: one
// target per host port, and for each iSCSI initiator port (name and ISID
// qualifier) one FC initiator on each fabric its sessions reach, logged in
// to the port of each of those sessions, so the firmware sees logins, FCP
// commands, task management and logouts exactly as from an FC host whose
// port is zoned to those host ports.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/fc_fabric.h"
#include "sim/iscsi_host_nexus.h"

namespace sim {

class FcNexus;

class IscsiFcBridge : public HostPortTargets {
public:
    // `ports` are the controller's host ports in order; target n is named
    // `namePrefix` + "port" + n.
    IscsiFcBridge(FcFabric& fabric, std::vector<FcTargetPort*> ports,
                  std::string namePrefix = "iqn.2026-12.sim.array-controller:");
    // Host ports on fabrics of their own (two controllers: ports 1 of both
    // on one fabric, ports 2 on another), each target named `namePrefix` +
    // its suffix.
    struct Target {
        FcFabric* fabric;
        FcTargetPort* port;
        std::string suffix;
    };
    explicit IscsiFcBridge(std::vector<Target> targets, std::string namePrefix = "iqn.2026-12.sim.array-controller:");

    std::unique_ptr<IscsiNexus> Open(size_t index, const std::string& initiatorName, const IscsiIsid& isid) override;

    // The port name an initiator of this name gets on the fabric for the
    // sessions of an ISID qualifier (`instance`, see IsidQualifier): the
    // same from one run to the next, so the controller's host mappings hold.
    static uint64_t PortNameFor(const std::string& initiatorName, unsigned instance = 0);

    // Told of every session opened: the iSCSI initiator's name, the host
    // port (0 for the first) and the FC initiator standing for it, whose
    // names an operator needs to map LUNs to that host.
    std::function<void(const std::string& initiatorName, size_t port, const FcInitiator& initiator)> onSession;

private:
    friend class FcNexus;
    // An initiator carries the sessions of its port name to the ports of its
    // fabric: each hears of its own commands and of its own port's login.
    void Carry(FcInitiator& initiator, FcNexus& session);
    // True when it was the initiator's last session.
    bool Drop(FcInitiator& initiator, FcNexus& session);
    FcNexus* CarrierOf(FcInitiator& initiator, uint32_t fcTag) const;

    std::vector<Target> m_targets;
    std::map<const FcInitiator*, std::vector<FcNexus*>> m_carried;
};

}  // namespace sim
