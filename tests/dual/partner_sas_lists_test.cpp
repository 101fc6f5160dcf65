// Each controller tells the other which drives it reaches (message 157, or
// read as buffer id 15): a drive only the partner reaches is addressed
// through it, as a proxy target; and a controller that comes back runs its
// failback, which ends with its list handed over again.  Beside them the
// active-active level (id 18) and the slot events (message 213).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "../system/road_config.h"
#include "config/config_image.h"
#include "config/drive_tables.h"
#include "dual_events.h"
#include "enclosure/drive_rescan.h"
#include "enclosure/drive_table.h"
#include "harness/dual_pair.h"
#include "pair_lists.h"
#include "partner/partner_link.h"
#include "mirrored_array.h"
#include "sas/active_active.h"
#include "sas/drive_ioc_bringup.h"
#include "sas/ioc_events.h"
#include "sas/sas_device_list.h"
#include "sas/sas_drive.h"
#include "sas/sas_discovery.h"
#include "sas/sas_failback.h"

namespace fw_b {
using fw::SAS_DEVICE_LIST;
SAS_DEVICE_LIST* pGetSASDriveInfoList();
void SetSASFailbackInProgress(uint8_t f);
uint8_t fIsSASFailbackInProgress();
uint8_t bGetSASFailbackState();
void SetSASActiveActiveState(uint32_t dValue);
void SendSasDriveMessage213(uint8_t bEnclosure, uint8_t bSlot, uint8_t bKind, uint8_t bArgument);
SAS_DEVICE_LIST* pGetOCSASDriveInfoList();
uint8_t fIsSASDiscoveryRunning();
uint8_t fIsMasterController();
const uint8_t* pGetPartnerDriveTableCopy();
fw::DRIVE_INFO_LIST* pGetDriveInfoList();
uint8_t fRequestDriveRescan();
fw::LSI_SAS_DRIVE_ADAPTER* psGetLSIAdapter(uint8_t bIocId);
const fw::DRIVE_SLOT_TABLES* pGetDriveSlotTables();
uint8_t bGetSASAddressOfTarget(uint8_t* pbAddress, uint8_t bTarget);
fw::CONFIG_IMAGE* pGetConfigImage();
void SetSASTargetHoldOff(uint8_t bTarget, uint64_t lTick);
}  // namespace fw_b

namespace {
namespace partner_sas_lists_test {
namespace {

constexpr uint64_t kMs = 1'000'000ull;

class PartnerSasLists : public ::testing::Test, protected dual::Pair {
protected:
    void SetUp() override { ASSERT_TRUE(Boot()) << Consoles(); }
    // This controller's entry of the drive in the slot, or null.
    static fw::SAS_DEVICE_ENTRY* InSlot(fw::SAS_DEVICE_LIST* ps, uint8_t bSlot) { return dual::InSlot(ps, bSlot); }
};

// Both reach every drive: each holds the other's list, and no drive is a
// proxy.  A drive this controller loses its own path to is then reached
// through the partner, at the partner's target id with bit 7 set; when the
// partner no longer lists it either, the proxy goes.
TEST_F(PartnerSasLists, ADriveOnlyThePartnerReachesIsAddressedThroughIt) {
    fw::SAS_DEVICE_LIST* psOwn = fw::pGetSASDriveInfoList();
    fw::SAS_DEVICE_LIST* psOther = fw::pGetOCSASDriveInfoList();
    const fw::SAS_DEVICE_LIST* psB = fw_b::pGetSASDriveInfoList();
    ASSERT_GT(psB->bEntryCount, 2);
    EXPECT_EQ(psOther->bEntryCount, psB->bEntryCount);
    EXPECT_EQ(std::memcmp(psOther->asEntry, psB->asEntry, sizeof(fw::SAS_DEVICE_ENTRY) * psB->bEntryCount), 0);
    EXPECT_EQ(psOwn->bProxyCount, 0);
    const uint8_t bEntries = psOwn->bEntryCount;

    // The drive in slot 2 leaves this controller's list.
    fw::SAS_DEVICE_ENTRY* ps = InSlot(psOwn, 2);
    ASSERT_NE(ps, nullptr);
    const uint8_t bOwnTarget = ps->bTargetId;
    ps->fValid = fw::FALSE;
    ps->bTargetId = 0xFF;
    fw::MergePartnerDeviceList(fw::FALSE);
    EXPECT_EQ(fw::psGetSASDeviceOfTarget(bOwnTarget), nullptr);
    const fw::SAS_DEVICE_ENTRY* psPartners = InSlot(const_cast<fw::SAS_DEVICE_LIST*>(psB), 2);
    ASSERT_NE(psPartners, nullptr);
    const uint8_t bProxy = static_cast<uint8_t>(psPartners->bTargetId | fw::SAS_PROXY_TARGET_BIT);
    ps = InSlot(psOwn, 2);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->bTargetId, bProxy);
    EXPECT_EQ(psOwn->bEntryCount, bEntries);
    EXPECT_EQ(psOwn->bProxyCount, 1);
    EXPECT_EQ(fw::psGetSASDeviceOfTarget(bProxy), ps);
    // Merged again unchanged: the proxy stays where it is.
    fw::MergePartnerDeviceList(fw::FALSE);
    EXPECT_EQ(InSlot(psOwn, 2), ps);
    EXPECT_EQ(psOwn->bProxyCount, 1);

    // The partner lost it too: the proxy goes.
    fw::SAS_DEVICE_ENTRY* psTheirs = InSlot(psOther, 2);
    ASSERT_NE(psTheirs, nullptr);
    psTheirs->fValid = fw::FALSE;
    fw::MergePartnerDeviceList(fw::FALSE);
    EXPECT_EQ(InSlot(psOwn, 2), nullptr);
    EXPECT_EQ(psOwn->bProxyCount, 0);
    EXPECT_EQ(fw::psGetSASDeviceOfTarget(bProxy), nullptr);

    // Counts a list cannot hold are cut to what it holds.
    psOther->bEntryCount = 200;
    psOther->bProxyCount = 250;
    psOther->bStpCount = 99;
    fw::ClampSASDeviceList(psOther);
    EXPECT_EQ(psOther->bEntryCount, fw::SAS_MAX_DEVICES);
    EXPECT_EQ(psOther->bProxyCount, fw::SAS_MAX_DEVICES);
    EXPECT_EQ(psOther->bStpCount, fw::SAS_MAX_STP_ENTRIES);
}

// Controller 1's drive side fails back: it asks its partner, looks at the
// fabric again and ends by handing its list over, which controller 0 takes.
TEST_F(PartnerSasLists, AFailbackEndsWithTheListHandedToThePartner) {
    fw::InitSASDeviceList(fw::pGetOCSASDriveInfoList());
    fw_b::SetSASFailbackInProgress(fw::TRUE);
    bool fAsked = false, fLooked = false;
    ASSERT_TRUE(RunUntil(
        [&] {
            const uint8_t b = fw_b::bGetSASFailbackState();
            fAsked = fAsked || b == fw::SAS_FAILBACK_WAIT_ANSWER || b == fw::SAS_FAILBACK_CHECK_ANSWER;
            fLooked = fLooked || b == fw::SAS_FAILBACK_DEVICES || b == fw::SAS_FAILBACK_FINISH;
            return fw_b::fIsSASFailbackInProgress() != fw::TRUE;
        },
        30'000 * kMs))
        << Consoles();
    EXPECT_TRUE(fAsked);
    EXPECT_TRUE(fLooked);
    ASSERT_TRUE(RunUntil([] { return fw::pGetOCSASDriveInfoList()->bEntryCount != 0; }, 2000 * kMs)) << Consoles();
    EXPECT_EQ(fw::pGetOCSASDriveInfoList()->bEntryCount, fw_b::pGetSASDriveInfoList()->bEntryCount);
    EXPECT_EQ(fw::pGetSASDriveInfoList()->bProxyCount, 0);
}

// The partner's list is read whole on request (buffer id 15), and its
// active-active level (id 18): it answers its own, not a refusal that would
// count as the oldest level.
TEST_F(PartnerSasLists, ThePartnersListAndLevelAreReadOnRequest) {
    fw::InitSASDeviceList(fw::pGetOCSASDriveInfoList());
    uint8_t bRead = 0;
    ASSERT_TRUE(OnProcessor(a->board, [&] { bRead = fw::bReadPartnerDeviceList(); })) << Consoles();
    EXPECT_EQ(bRead, fw::STATUS_OK);
    const fw::SAS_DEVICE_LIST* psB = fw_b::pGetSASDriveInfoList();
    ASSERT_GT(psB->bEntryCount, 2);
    EXPECT_EQ(fw::pGetOCSASDriveInfoList()->bEntryCount, psB->bEntryCount);
    EXPECT_EQ(std::memcmp(fw::pGetOCSASDriveInfoList()->asEntry, psB->asEntry,
                          sizeof(fw::SAS_DEVICE_ENTRY) * psB->bEntryCount),
              0);

    fw_b::SetSASActiveActiveState(5);
    uint8_t fFetched = fw::FALSE;
    ASSERT_TRUE(OnProcessor(a->board, [&] { fFetched = fw::fFetchPartnerActiveActiveState(); })) << Consoles();
    EXPECT_EQ(fFetched, fw::TRUE);
    EXPECT_EQ(fw::bGetPartnerActiveActiveState(), 5);
    // A partner whose drive IOC has no level yet answers none: still
    // unknown, the level read before stands.
    fw_b::SetSASActiveActiveState(0);
    ASSERT_TRUE(OnProcessor(a->board, [&] { fFetched = fw::fFetchPartnerActiveActiveState(); })) << Consoles();
    EXPECT_EQ(fFetched, fw::FALSE);
    EXPECT_EQ(fw::bGetPartnerActiveActiveState(), 5);
    fw_b::SetSASActiveActiveState(8);
}

// The SAS information lists (key B, the debug dump) end with the partner's
// two drive-side ports as this controller found them: address, handle,
// target id and the QUEUE FULL answers each gave.
TEST_F(PartnerSasLists, TheInformationListsEndWithThePartnersPorts) {
    sim::SasController& iocA = a->board.sasController();
    sim::SasController& iocB = b->board.sasController();
    const uint8_t bPort0 = iocA.TargetOf(iocB.PortSasAddress(0));
    const uint8_t bPort1 = iocA.TargetOf(iocB.PortSasAddress(1));
    ASSERT_NE(bPort0, 0xFF);
    ASSERT_NE(bPort1, 0xFF);
    ASSERT_TRUE(OnProcessor(a->board, [bPort1] {
        for (int i = 0; i < 3; ++i) fw::SASQueueFullEvent(bPort1);
    }));
    a->board.ClearConsoleText();
    ASSERT_TRUE(OnProcessor(a->board, [] { fw::ShowSASInfoLists(); }));
    const char* pszTail = "Outstanding Task Management Count: ";
    ASSERT_TRUE(RunUntil([&] {
        const std::string& s = a->board.ConsoleText();
        return s.find(pszTail) != std::string::npos && s.find("2 SAS Address:") != std::string::npos &&
               s.back() == '\n';
    }, 1000 * kMs));
    std::string s = a->board.ConsoleText();
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    const auto line = [](unsigned uPath, uint64_t qAddress, uint16_t wHandle, uint8_t bTarget, uint32_t dQueueFull) {
        char ac[96];
        std::snprintf(ac, sizeof ac, "%u SAS Address: %016llx H:%04x ID:%02x QF:%08x\n", uPath,
                      static_cast<unsigned long long>(qAddress), wHandle, bTarget, dQueueFull);
        return std::string(ac);
    };
    EXPECT_EQ(s.substr(s.find(pszTail)), std::string(pszTail) + "0 \n\nSAS Active Active Info:\n" +
                                             line(1, iocB.PortSasAddress(0), 0x0012, bPort0, 0) +
                                             line(2, iocB.PortSasAddress(1), 0x0013, bPort1, 3));
}

// A drive that one controller no longer reaches itself (its slot disabled
// here) is listed through the partner by every local rebuild, keeping its
// state; the change is told to the partner (message 157), which looks
// again and, finding nothing changed on its side, tells nothing back.
TEST_F(PartnerSasLists, ALocalRebuildKeepsTheProxiesAndTellsThePartnerOnce) {
    const fw::SAS_DEVICE_ENTRY* psTheirs = InSlot(fw_b::pGetSASDriveInfoList(), 2);
    ASSERT_NE(psTheirs, nullptr);
    const uint8_t bProxy = static_cast<uint8_t>(psTheirs->bTargetId | fw::SAS_PROXY_TARGET_BIT);
    const uint8_t bOwnEntries = fw::pGetSASDriveInfoList()->bEntryCount;
    fw::SetSASSlotDisabled(1, 2, fw::TRUE);
    ASSERT_TRUE(OnProcessor(a->board, [] { fw::RebuildSASDeviceList(fw::TRUE); })) << Consoles();
    const fw::SAS_DEVICE_ENTRY* ps = InSlot(fw::pGetSASDriveInfoList(), 2);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->bTargetId, bProxy);
    EXPECT_EQ(fw::pGetSASDriveInfoList()->bProxyCount, 1);
    EXPECT_EQ(fw::pGetSASDriveInfoList()->bEntryCount, bOwnEntries);
    fw::SetSASTargetFlagBits(bProxy, fw::SAS_AA_PARTNER_HAS_DRIVE);
    ASSERT_TRUE(OnProcessor(a->board, [] { fw::RebuildSASDeviceList(fw::TRUE); })) << Consoles();
    ASSERT_NE(InSlot(fw::pGetSASDriveInfoList(), 2), nullptr);
    EXPECT_EQ(InSlot(fw::pGetSASDriveInfoList(), 2)->bTargetId, bProxy);
    EXPECT_NE(fw::dGetSASTargetFlags(bProxy) & fw::SAS_AA_PARTNER_HAS_DRIVE, 0u);
    // The partner has this controller's list, proxy and all, and the two
    // come to rest.
    const auto fSettled = [&] {
        return fw_b::pGetOCSASDriveInfoList()->bProxyCount == 1 && fw::fIsSASDiscoveryRunning() != fw::TRUE &&
               fw_b::fIsSASDiscoveryRunning() != fw::TRUE && Quiet(fw::sGetPartnerMessageCounts()) &&
               Quiet(fw_b::sGetPartnerMessageCounts());
    };
    ASSERT_TRUE(RunUntil(fSettled, 20'000 * kMs)) << Consoles();
    EXPECT_FALSE(RunUntil([] { return fw::fIsSASDiscoveryRunning() == fw::TRUE || fw_b::fIsSASDiscoveryRunning() == fw::TRUE; },
                          2000 * kMs));
}

// A slot event told to the partner (message 213) reaches its slot there.
TEST_F(PartnerSasLists, ASlotEventReachesThePartnersSlot) {
    const uint32_t dResets = a->board.sasController().targetResets();
    ASSERT_TRUE(OnProcessor(b->board, [] { fw_b::SendSasDriveMessage213(1, 3, 0, fw::MPI_TASKTYPE_TARGET_RESET); }));
    EXPECT_TRUE(RunUntil([&] { return a->board.sasController().targetResets() == dResets + 1; }, 1000 * kMs))
        << Consoles();
}

// A drive table rebuild on the master ends with its table in the partner's
// hands: the other controller's copy is that table again, drive for drive,
// and the table and the file list went once each.
TEST_F(PartnerSasLists, ADriveTableRebuildHandsThePartnerTheTableOnce) {
    const bool fAMaster = fw::fIsMasterController() == fw::TRUE;
    ASSERT_NE(fAMaster, fw_b::fIsMasterController() == fw::TRUE);
    auto* psCopy = const_cast<fw::DRIVE_INFO_LIST*>(reinterpret_cast<const fw::DRIVE_INFO_LIST*>(
        fAMaster ? fw_b::pGetPartnerDriveTableCopy() : fw::pGetPartnerDriveTableCopy()));
    const fw::DRIVE_INFO_LIST* psMaster = fAMaster ? fw::pGetDriveInfoList() : fw_b::pGetDriveInfoList();
    sim::SasController& iocMaster = (fAMaster ? a : b)->board.sasController();
    const uint32_t dSent = iocMaster.partnerCommandsSent();
    // The copy holds what the message carries, at most 13884 bytes.
    std::memset(psCopy, 0, sizeof *psCopy < 13884 ? sizeof *psCopy : 13884);
    ASSERT_TRUE(OnProcessor(fAMaster ? a->board : b->board,
                            [&] { (void)(fAMaster ? fw::fRequestDriveRescan() : fw_b::fRequestDriveRescan()); }));
    ASSERT_TRUE(RunUntil([&] { return psMaster->bDriveCount > 0 && psCopy->bDriveCount == psMaster->bDriveCount; },
                         20'000 * kMs));
    for (uint8_t i = 0; i < psMaster->bDriveCount; ++i) {
        EXPECT_EQ(std::memcmp(psCopy->asDriveInfo[i].abWWN, psMaster->asDriveInfo[i].abWWN, 8), 0);
    }
    ASSERT_TRUE(RunUntil([&] {
        return fw::fIsDriveRescanInProgress() != fw::TRUE && fw_b::fIsDriveRescanInProgress() != fw::TRUE &&
               Quiet(fw::sGetPartnerMessageCounts()) && Quiet(fw_b::sGetPartnerMessageCounts());
    }, 20'000 * kMs));
    EXPECT_EQ(iocMaster.partnerCommandsSent() - dSent, 2u);
}

// A member of a shared array stops answering.  The controller whose host
// writes it takes it out of service at a command's second time-out (the
// time-outs brought forward here); the other had sent it nothing.  A drive
// out of service is no longer present, and the unused-drive list holds
// present drives only: neither controller lists the drive there (the other
// did, its own list still holding the drive, with no slot and state NA, the
// pair's drive table no longer holding it), both list the same unused
// drives, and both list it failed by a drive time-out.
class OutOfServiceDrive : public ::testing::TestWithParam<bool>, protected dual::Pair {
protected:
    static constexpr uint8_t kSilent = 2;
    static constexpr uint8_t kEventOutOfService = 14;
    OutOfServiceDrive() : dual::Pair(Drives()) {}
    static sim::Chassis::Options Drives() {
        sim::Chassis::Options o;
        o.drives = 8;
        return o;
    }
    // The controller's unused drives, by address.
    static std::set<std::vector<uint8_t>> Unused(bool fB) {
        const fw::DRIVE_SLOT_TABLES& t = fB ? *fw_b::pGetDriveSlotTables() : *fw::pGetDriveSlotTables();
        std::set<std::vector<uint8_t>> unused;
        for (uint8_t i = 0; i < t.bCount; ++i) {
            std::vector<uint8_t> ab(8, 0);
            (void)(fB ? fw_b::bGetSASAddressOfTarget(ab.data(), t.abDrive[i]) : fw::bGetSASAddressOfTarget(ab.data(), t.abDrive[i]));
            unused.insert(ab);
        }
        return unused;
    }
};

TEST_P(OutOfServiceDrive, LeavesBothControllersUnusedDriveListsAlike) {
    const bool fB = GetParam();   // the controller that writes and times out
    dual::PlaceSharedArray(chassis, {"SHARED", fw::RAID_LEVEL_5, 4, 16}, fw::POLICY_WRITE_BACK | fw::POLICY_MIRROR);
    ASSERT_TRUE(Boot()) << Consoles();
    dual::Side& side = fB ? *b : *a;
    sim::FcHost host(side.board, side.fabric, *sim::FindIspChip(side.board, 1), 0x2100001B32E00031ull);
    ASSERT_TRUE(HostReady(host)) << Consoles();
    const std::set<std::vector<uint8_t>> unusedBefore = Unused(false);
    ASSERT_EQ(unusedBefore.size(), 4u);
    ASSERT_EQ(Unused(true), unusedBefore);
    fw::SAS_DEVICE_LIST* psList = fB ? fw_b::pGetSASDriveInfoList() : fw::pGetSASDriveInfoList();
    const fw::SAS_DEVICE_ENTRY* psDrive = dual::InSlot(psList, kSilent);
    ASSERT_NE(psDrive, nullptr);
    const uint8_t bTarget = psDrive->bTargetId;
    const std::vector<uint8_t> silent(psDrive->abWWN, psDrive->abWWN + 8);

    chassis.DriveAt(kSilent)->SetNoResponse(true);
    for (uint32_t row = 0; row < 4; ++row) {
        sim::FcpCommand c;
        c.cdb = dual::Cdb16(fw::SCSI_WRITE16, row * 48, 48);
        c.dataOut.assign(48 * roadtest::kBlock, uint8_t(row));
        (void)host.initiator().Submit(host.target(), c);
    }
    // Each command out to the drive runs out its time at once, until it is
    // taken out: a reset and the commands sent again, then out.
    auto outEvents = [fB] { return fB ? dual::EventsOfB(kEventOutOfService) : dual::EventsOfA(kEventOutOfService); };
    fw::LSI_SAS_DRIVE_ADAPTER* psIoc = fB ? fw_b::psGetLSIAdapter(fw::LSI_IOC_DRIVE) : fw::psGetLSIAdapter(fw::LSI_IOC_DRIVE);
    auto outToTheDrive = [&] {
        std::vector<fw::LSI_SAS_REQUEST_INFO*> out;
        for (uint16_t w = 0; w < psIoc->wRequestFrames; ++w) {
            fw::LSI_SAS_REQUEST_INFO& r = psIoc->asRequest[w];
            if (r.lDeadline > 1 && r.bTargetId == bTarget) out.push_back(&r);
        }
        return out;
    };
    // So does the drive's recovery after each reset.
    auto noRecoveryWait = [&] { (fB ? fw_b::SetSASTargetHoldOff : fw::SetSASTargetHoldOff)(bTarget, 0); };
    for (int i = 0; i < 8 && outEvents() == 0; ++i) {
        RunUntil([&] {
            noRecoveryWait();
            return outEvents() != 0 || !outToTheDrive().empty();
        }, 20'000 * kMs);
        for (fw::LSI_SAS_REQUEST_INFO* r : outToTheDrive()) r->lDeadline = 1;
    }
    RunUntil([&] { return outEvents() != 0; }, 1'000 * kMs);
    ASSERT_EQ(outEvents(), 1u) << Consoles();
    EXPECT_EQ(fB ? dual::EventsOfA(kEventOutOfService) : dual::EventsOfB(kEventOutOfService), 0u)
        << "the other sent the drive nothing";
    // Both have the configuration with the drive failed, and have applied it.
    ASSERT_TRUE(RunUntil([&] {
        return Quiet(fw::sGetPartnerMessageCounts()) && Quiet(fw_b::sGetPartnerMessageCounts()) &&
               fw::fIsWwnInFailedDriveList(silent.data(), fw::pGetConfigImage()) == fw::TRUE &&
               fw::fIsWwnInFailedDriveList(silent.data(), fw_b::pGetConfigImage()) == fw::TRUE;
    }, 20'000 * kMs)) << Consoles();
    RunUntil([] { return false; }, 1'000 * kMs);
    for (bool fOnB : {false, true}) {
        const std::set<std::vector<uint8_t>> unused = Unused(fOnB);
        EXPECT_EQ(unused, unusedBefore) << (fOnB ? "controller 1" : "controller 0");
        EXPECT_EQ(unused.count(silent), 0u) << (fOnB ? "controller 1" : "controller 0");
        const fw::CONFIG_IMAGE* psImage = fOnB ? fw_b::pGetConfigImage() : fw::pGetConfigImage();
        bool fTimeout = false;
        for (uint16_t i = 0; i < psImage->sHeader.wFailedDriveCount && i < fw::MAX_FAILED_DRIVES; ++i) {
            const fw::FAILED_DRIVE_ENTRY& f = psImage->asFailedDrive[i];
            fTimeout |= std::equal(silent.begin(), silent.end(), f.abWwn) && f.abFailure[0] == 0x99 && f.abFailure[1] == 0x22;
        }
        EXPECT_TRUE(fTimeout) << (fOnB ? "controller 1" : "controller 0") << " lists it failed otherwise";
    }
}

INSTANTIATE_TEST_SUITE_P(TimedOutOn, OutOfServiceDrive, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Controller1") : std::string("Controller0"); });

}  // namespace

}  // namespace partner_sas_lists_test
}  // namespace
