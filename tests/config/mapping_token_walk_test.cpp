// SAN LUN mappings and LUN choices, the configuration write token, the
// automatic spare choice, and the drive slot edits and drive walk.
#include <string>
#include <vector>

#include "config/config_commit.h"
#include "config/config_flags.h"
#include "config/config_phase.h"
#include "config/config_state.h"
#include "config/drive_tables.h"
#include "config/drive_walk.h"
#include "config/rank_table.h"
#include "config/san_lun_map.h"
#include "target/host_list.h"
#include "config/spare_assign.h"
#include "config/spares_wwn.h"
#include "enclosure/drive_rescan.h"
#include "config/write_semaphore.h"
#include "harness/config_test.h"
#include "executive/kernel_queue.h"
#include "partner/partner_link.h"

namespace cfgtest {

using namespace harness;

namespace {
namespace mapping_token_walk_test {
namespace {

// A partner reached on drive-side path 1, the link valid.
void SetPartnerOnDriveSide() {
    // Tests the configuration editing services on a scratch copy of the live image: SAN LUN
    // mappings and LUN choices, the write token shared with a partner controller, the automatic
    // hot-spare choice, and the drive slot table and its walk. Before each mapping case
    // MappingTest copies s_sLive to s_sScratch and adds five logical drives, and every mapping
    // call acts on that scratch image. The token tests reset the start flags and the semaphore in
    // SetUp and clear the partner in TearDown, because a partner left valid changes how the next
    // request is answered. Many cases chain calls, so each step relies on the state the one before
    // left.
    const uint32_t adPortAddress[2] = {0x00002010, 0x500605B0};
    fw::SetPartnerDrivePath(1, fw::TRUE, 0x20, adPortAddress);
    // Only with the link also valid does RequestConfigWriteSemaphore answer REQUESTED instead of
    // GRANTED.
    fw::SetDualControllerValid(fw::TRUE);
}

class MappingTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // Mappings are built in the scratch image, so it starts each case as a copy of the live
        // one.
        fw::CopyConfigImage(&s_sLive, &s_sScratch);
        // Five logical drives on LUNs 0..4.
        for (uint16_t l = 0; l < 5; ++l) {
            s_sScratch.asLd[l].wLdNumber = l;
            s_sScratch.asLd[l].wDefaultLun = l;
            // Nonzero here; a mapping that names the drive sets this byte to 0, as
            // ChecksOfANewMapping shows.
            s_sScratch.asLd[l].bAvailability = 0x0F;
        }
        s_sScratch.sHeader.wLdCount = 5;
    }
    static fw::SAN_LUN_MAP_ENTRY Request(uint8_t bHostType, uint8_t bPort, const std::string& name) {
        fw::SAN_LUN_MAP_ENTRY s;
        fw::InitSanLunMapRequest(&s);
        s.bHostType = bHostType;
        // 0xFFFF by default; the cases that test the controller LUN overwrite it.
        s.wMapControllerLun = 0xFFFF;
        // Both WWNs become 20 21 ... 26 followed by the port byte, so two requests with the same
        // port byte count as the same initiator.
        for (int i = 0; i < 8; ++i) s.abNodeWwn[i] = s.abPortWwn[i] = static_cast<uint8_t>(0x20 + i);
        s.abNodeWwn[7] = s.abPortWwn[7] = bPort;
        // Names are padded with spaces to 32 bytes and carry no terminator.
        std::memset(s.acMapName, ' ', 32);
        std::memcpy(s.acMapName, name.data(), name.size());
        return s;
    }
    static uint8_t Create(const fw::SAN_LUN_MAP_ENTRY& s) { return fw::CreateSanLunMapping(&s); }
    static const fw::CONFIG_IMAGE& Scratch() { return s_sScratch; }
};

TEST_F(MappingTest, ChecksOfANewMapping) {
    fw::SAN_LUN_MAP_ENTRY s = Request(1, 1, "FIRST");
    // Slot 0 of this mapping names logical drive 4 (0x7804); creating it marks drive 4 as named
    // and zeroes its availability.
    s.awLunMap[0] = 0x7804;
    ASSERT_EQ(Create(s), fw::STATUS_OK);
    EXPECT_EQ(Scratch().asLd[4].bSanMapState, fw::SAN_MAP_NAMED);
    EXPECT_EQ(Scratch().asLd[4].bAvailability, 0);
    // The same initiator, or the same name, only once.
    EXPECT_EQ(Create(Request(1, 1, "OTHER")), 0);
    EXPECT_EQ(Create(Request(1, 2, "FIRST")), 0);
    // Fibre Channel needs both names; host type 2 neither.
    fw::SAN_LUN_MAP_ENTRY sNoPort = Request(1, 3, "NOPORT");
    std::memset(sNoPort.abPortWwn, 0, 8);
    // Host type 1 with a zero port WWN fails, type 2 with both WWNs zero passes, and type 5 is
    // refused.
    EXPECT_EQ(Create(sNoPort), 0);
    fw::SAN_LUN_MAP_ENTRY sType2 = Request(2, 3, "TYPE2");
    std::memset(sType2.abPortWwn, 0, 8);
    std::memset(sType2.abNodeWwn, 0, 8);
    EXPECT_EQ(Create(sType2), fw::STATUS_OK);
    EXPECT_EQ(Create(Request(5, 4, "TYPE5")), 0);
    // The controller's own LUN must not carry a logical drive.
    fw::SAN_LUN_MAP_ENTRY sLun = Request(1, 5, "CTRLLUN");
    // Slot 7 carries drive 1, so putting the controller on LUN 7 clashes; moving it to 600 is
    // accepted.
    sLun.awLunMap[7] = 0x7801;
    sLun.wMapControllerLun = 7;
    EXPECT_EQ(Create(sLun), 0);
    sLun.wMapControllerLun = 600;
    EXPECT_EQ(Create(sLun), fw::STATUS_OK);
    fw::SAN_LUN_MAP_ENTRY sName = Request(1, 6, "");
    // The empty name leaves 32 spaces, and one 0x7F byte among them is enough to refuse the
    // request.
    sName.acMapName[3] = 0x7F;
    EXPECT_EQ(Create(sName), 0);
    // An update keeps its own name and initiator, not another entry's.
    fw::SAN_LUN_MAP_ENTRY sUpdate = Request(1, 1, "FIRST");
    sUpdate.bMapFlags = 3;
    // Entry 0 is updated with its own initiator and name: the flags take the new value 3 while the
    // stored LUN map keeps 0x7804.
    EXPECT_EQ(fw::UpdateSanLunMapping(&sUpdate, 0), fw::STATUS_OK);
    EXPECT_EQ(Scratch().asSanMap[0].bMapFlags, 3);
    EXPECT_EQ(Scratch().asSanMap[0].awLunMap[0], 0x7804);
    // The name TYPE2 belongs to another entry, so updating entry 0 with it is refused; index 9 is
    // beyond the entries made here and is refused as well.
    sUpdate = Request(1, 1, "TYPE2");
    EXPECT_EQ(fw::UpdateSanLunMapping(&sUpdate, 0), 0);
    EXPECT_EQ(fw::UpdateSanLunMapping(&sUpdate, 9), 0);
}

TEST_F(MappingTest, DeletingAMappingRenamesTheMovedOnesAndReleasesItsDrives) {
    for (uint8_t i = 0; i < 3; ++i) {
        char ac[17];
        // 'LUN MAPPING  ' is 13 characters, and the three-digit index makes 16, which fits ac[17]
        // with its terminator.
        std::snprintf(ac, sizeof ac, "LUN MAPPING  %03u", i);
        fw::SAN_LUN_MAP_ENTRY s = Request(1, static_cast<uint8_t>(10 + i), ac);
        // Entry 1 maps drive 4, and entries 0 and 2 both map drive 2, so deleting entry 0 must
        // leave drive 2 named.
        s.awLunMap[0] = static_cast<uint16_t>(0x7800 | (i == 1 ? 4 : 2));
        ASSERT_EQ(Create(s), fw::STATUS_OK);
    }
    // A name off the numbered pattern must be left alone when its entry moves down.
    std::memcpy(s_sScratch.asSanMap[2].acMapName, "MY OWN NAME     ", 16);
    // Deleting entry 0 moves entry 1 to index 0 and renames it 000 for its new place; the custom
    // name moves unchanged to index 1.
    fw::DeleteSanLunMapping(&s_sScratch, 0);
    ASSERT_EQ(Scratch().sHeader.wSanMapCount, 2);
    EXPECT_EQ(std::string(Scratch().asSanMap[0].acMapName, 16), "LUN MAPPING  000");
    EXPECT_EQ(std::string(Scratch().asSanMap[1].acMapName, 16), "MY OWN NAME     ");
    EXPECT_EQ(Scratch().asSanMap[0].awLunMap[0], 0x7804);
    // Logical drive 2 is still named by the last entry.
    EXPECT_EQ(Scratch().asLd[2].bSanMapState, fw::SAN_MAP_NAMED);
    // Deleting the entry that held drive 4 returns drive 4 to SAN_MAP_NONE, and the freed last
    // slot is zeroed.
    fw::DeleteSanLunMapping(&s_sScratch, 0);
    EXPECT_EQ(Scratch().asLd[4].bSanMapState, fw::SAN_MAP_NONE);
    EXPECT_EQ(Scratch().asSanMap[1].abNodeWwn[0], 0);
    // Three-digit names follow an entry far down the list too.
    s_sScratch.sHeader.wSanMapCount = 121;
    std::memcpy(s_sScratch.asSanMap[120].acMapName, "LUN MAPPING  120", 16);
    s_sScratch.asSanMap[120].awLunMap[0] = 1;
    fw::DeleteSanLunMapping(&s_sScratch, 5);
    EXPECT_EQ(std::string(Scratch().asSanMap[119].acMapName, 16), "LUN MAPPING  119");
}

TEST_F(MappingTest, ControllerLunAndFreeLuns) {
    // Logical drives on LUNs 0..4: the controller goes right above them.
    EXPECT_EQ(fw::wFindControllerLun(&s_sScratch), 5);
    EXPECT_EQ(fw::wFindFreeLun(&s_sScratch), 5);
    for (uint16_t l = 5; l < 10; ++l) s_sScratch.asLd[l].wDefaultLun = l;
    s_sScratch.sHeader.wLdCount = 10;
    EXPECT_EQ(fw::wFindControllerLun(&s_sScratch), 10);
    // Moving drive 2 to LUN 300 puts the controller just above the highest used LUN, at 301, while
    // the lowest free LUN becomes the gap at 2.
    s_sScratch.asLd[2].wDefaultLun = 300;
    EXPECT_EQ(fw::wFindControllerLun(&s_sScratch), 301);
    EXPECT_EQ(fw::wFindFreeLun(&s_sScratch), 2);
    EXPECT_EQ(fw::fIsLunUsed(&s_sScratch, 300), fw::TRUE);
    // With no logical drives the controller gets LUN 0; with the count at 512 no LUN is found and
    // 0xFFFF comes back.
    s_sScratch.sHeader.wLdCount = 0;
    EXPECT_EQ(fw::wFindControllerLun(&s_sScratch), 0);
    s_sScratch.sHeader.wLdCount = 512;
    EXPECT_EQ(fw::wFindControllerLun(&s_sScratch), 0xFFFF);
}

TEST_F(MappingTest, WhatMayBeMapped) {
    // Use flag 0x80 makes drive 3 unmappable; drive 7 lies beyond the five drives set up.
    s_sScratch.asLd[3].bLdUseFlags = 0x80;
    EXPECT_EQ(fw::fCanMapLogicalDrive(&s_sScratch, 2, fw::FALSE), fw::STATUS_OK);
    EXPECT_EQ(fw::fCanMapLogicalDrive(&s_sScratch, 3, fw::FALSE), 0);
    EXPECT_EQ(fw::fCanMapLogicalDrive(&s_sScratch, 7, fw::FALSE), 0);
    // With 0x400 set this names virtual drive 9, which is refused until its first data byte is
    // nonzero.
    EXPECT_EQ(fw::fCanMapLogicalDrive(&s_sScratch, 0x400 | 9, fw::FALSE), 0);
    s_sScratch.asVirtualLd[9].abData[0] = 1;
    EXPECT_EQ(fw::fCanMapLogicalDrive(&s_sScratch, 0x400 | 9, fw::FALSE), fw::STATUS_OK);
    s_sScratch.asSanMap[0].awLunMap[5] = 0x7802;   // the mapping being built
    // With TRUE, drive 2 is refused because entry 0, the mapping being built, already holds it at
    // slot 5.
    EXPECT_EQ(fw::fCanMapLogicalDrive(&s_sScratch, 0x0802, fw::TRUE), 0);
    for (uint16_t l = 0; l < 5; ++l) s_sScratch.asLd[l].bSanMapState = fw::SAN_MAP_UNAVAILABLE;
    // With all five drives unavailable nothing is mappable, and a new mapping is refused even
    // though it names no drive.
    EXPECT_EQ(fw::fAnyLdMappable(&s_sScratch), fw::FALSE);
    EXPECT_EQ(Create(Request(1, 1, "NONE")), 0);
}

TEST_F(MappingTest, VirtualDrivesLeaveTheirMappings) {
    fw::SAN_LUN_MAP_ENTRY s = Request(1, 1, "A");
    // Virtual drive 9 (0x7C09) sits in slot 0 of A next to drive 1, and alone in slot 3 of B.
    s.awLunMap[0] = 0x7C09;
    s.awLunMap[1] = 0x7801;
    ASSERT_EQ(Create(s), fw::STATUS_OK);
    s = Request(1, 2, "B");
    s.awLunMap[3] = 0x7C09;
    ASSERT_EQ(Create(s), fw::STATUS_OK);
    // Removing virtual drive 9 deletes B, which held nothing else, and blanks slot 0 of A to
    // 0xFFFF while slot 1 keeps drive 1.
    EXPECT_EQ(fw::RemoveVirtualLdFromMappings(&s_sScratch, 9), fw::TRUE);
    ASSERT_EQ(Scratch().sHeader.wSanMapCount, 1);
    EXPECT_EQ(Scratch().asSanMap[0].awLunMap[0], 0xFFFF);
    EXPECT_EQ(Scratch().asSanMap[0].awLunMap[1], 0x7801);
    // A second call finds nothing left and returns FALSE.
    EXPECT_EQ(fw::RemoveVirtualLdFromMappings(&s_sScratch, 9), fw::FALSE);
}

TEST_F(MappingTest, UnmappedInitiatorsOfTheHostList) {
    fw::HOST_LIST s{};
    s.wCount = 4;
    for (uint8_t h = 0; h < 4; ++h) s.asEntry[h].abNodeName[7] = static_cast<uint8_t>(0x40 + h);
    std::memset(s.asEntry[0].abNodeName, 0xFF, 8);   // unset: passed over
    fw::SAN_LUN_MAP_ENTRY sMap = Request(2, 0, "MAPPED");
    std::memset(sMap.abNodeWwn, 0, 8);
    // Host type 2 with only the node WWN, ending in 0x41, maps host entry 1.
    sMap.abNodeWwn[7] = 0x41;
    ASSERT_EQ(Create(sMap), fw::STATUS_OK);
    uint16_t wIndex = 0;
    uint8_t abWwn[8];
    // From start 0, entry 0 is unset and entry 1 is mapped, so entry 2 comes back; start 3 returns
    // entry 3 itself, and start 4 is past the count of 4 and fails.
    ASSERT_EQ(fw::FindUnmappedInitiator(&s, &s_sScratch, 0, &wIndex, abWwn), fw::STATUS_OK);
    EXPECT_EQ(wIndex, 2);
    EXPECT_EQ(abWwn[7], 0x42);
    ASSERT_EQ(fw::FindUnmappedInitiator(&s, &s_sScratch, 3, &wIndex, abWwn), fw::STATUS_OK);
    EXPECT_EQ(wIndex, 3);
    EXPECT_EQ(fw::FindUnmappedInitiator(&s, &s_sScratch, 4, &wIndex, abWwn), 0);
}

// ---- the write token ----

class WriteTokenTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // The start flags and semaphore are reset so no token state carries over from an earlier
        // case.
        fw::ResetConfigStartFlags();
        fw::InitConfigWriteSemaphore();
    }
    void TearDown() override { fw::SetDualControllerValid(fw::FALSE); }
};

TEST_F(WriteTokenTest, AloneTheTokenIsGrantedAtOnce) {
    EXPECT_EQ(fw::RequestConfigWriteSemaphore(), fw::WRITE_TOKEN_GRANTED);
    EXPECT_EQ(fw::fIsConfigWriteOwned(), fw::TRUE);
    EXPECT_EQ(fw::fIsConfigWriteInProgress(), fw::TRUE);
    // The release ends the write, but the token stays owned here because no partner asked for it.
    EXPECT_EQ(fw::ReleaseConfigWriteSemaphore(), fw::STATUS_OK);
    EXPECT_EQ(fw::fIsConfigWriteInProgress(), fw::FALSE);
    EXPECT_EQ(fw::fIsConfigWriteOwned(), fw::TRUE);
}

TEST_F(WriteTokenTest, WithAPartnerTheTokenIsAskedForAndHandedOver) {
    SetPartnerOnDriveSide();
    // With a valid partner the token is only asked for, and polling stays FALSE until the
    // partner's grant message arrives.
    EXPECT_EQ(fw::RequestConfigWriteSemaphore(), fw::WRITE_TOKEN_REQUESTED);
    EXPECT_EQ(fw::fIsConfigWriteOwnPending(), fw::TRUE);
    EXPECT_EQ(fw::fPollConfigWriteSemaphore(), fw::FALSE);
    fw::HandlePartnerConfigWriteSemaphoreMessage(fw::MESSAGE_WRITE_TOKEN_GRANT);
    EXPECT_EQ(fw::fPollConfigWriteSemaphore(), fw::TRUE);
    EXPECT_EQ(fw::fIsConfigWriteOwnPending(), fw::FALSE);
    // The partner asks during the commit: it gets the token at the end.
    fw::SetConfigCommitInProgress(fw::TRUE);
    // The index is kept to show that handing the token to a partner who asked during a commit
    // counts no change, unlike the idle handover below.
    const uint32_t dIndex = fw::dGetConfigIndex();
    fw::HandlePartnerConfigWriteSemaphoreMessage(fw::MESSAGE_WRITE_TOKEN_REQUEST);
    EXPECT_EQ(fw::fIsConfigWritePartnerPending(), fw::TRUE);
    EXPECT_EQ(fw::fIsConfigWriteOwned(), fw::TRUE);
    fw::SetConfigCommitInProgress(fw::FALSE);
    // The release after the commit passes the token to the waiting partner, so both ownership and
    // the pending flag clear.
    EXPECT_EQ(fw::ReleaseConfigWriteSemaphore(), fw::STATUS_OK);
    EXPECT_EQ(fw::fIsConfigWriteOwned(), fw::FALSE);
    EXPECT_EQ(fw::fIsConfigWritePartnerPending(), fw::FALSE);
    EXPECT_EQ(fw::dGetConfigIndex(), dIndex);
    // Held and idle: handed over at once, and the change is counted.
    fw::HandlePartnerConfigWriteSemaphoreMessage(fw::MESSAGE_WRITE_TOKEN_GRANT);
    EXPECT_EQ(fw::ReleaseConfigWriteSemaphore(), fw::STATUS_OK);
    fw::HandlePartnerConfigWriteSemaphoreMessage(fw::MESSAGE_WRITE_TOKEN_REQUEST);
    EXPECT_EQ(fw::fIsConfigWriteOwned(), fw::FALSE);
    EXPECT_EQ(fw::dGetConfigIndex(), dIndex + 1);
    // The partner gone: the next poll takes the token here.
    fw::SetDualControllerValid(fw::FALSE);
    EXPECT_EQ(fw::fPollConfigWriteSemaphore(), fw::TRUE);
}

TEST_F(WriteTokenTest, AnEditIsRefusedUnderTheSnapshotLockWithoutTakingTheToken) {
    // With the edit lock set, BeginConfigEditPhase still returns OK, but it drops back to idle and
    // starts no write.
    fw::SetConfigEditLock(fw::TRUE);
    fw::SetConfigPhase(fw::CONFIG_PHASE_EDIT);
    fw::SetConfigPhaseStep(0);
    fw::SetConfigRequester(fw::REQUESTER_EDITOR);
    EXPECT_EQ(fw::BeginConfigEditPhase(0), fw::STATUS_OK);
    EXPECT_EQ(fw::bGetConfigPhase(), fw::CONFIG_PHASE_IDLE);
    EXPECT_EQ(fw::fIsConfigWriteInProgress(), fw::FALSE);
}

// ---- automatic spare choice ----

class SpareChoiceTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        fw::ResetConfigStartFlags();
        // The spare state, drive lists and address list are cleared so that only the two drives
        // added below exist.
        fw::InitSpareAssignment();
        fw::InitSASDeviceList(fw::pGetSASDriveInfoList());
        fw::ClearDriveInfoList(fw::pGetDriveInfoList());
        std::memset(fw::pGetDriveAddressList(), 0, sizeof(fw::DRIVE_ADDRESS_LIST));
        // Two unassigned drives in enclosure 1, slots 3 and 4.
        for (uint8_t n = 0; n < 2; ++n) {
            // The WWNs differ only in the last byte, 0 and 1; drive 0 uses target 20, which a
            // later case removes.
            AddPresentDrive(Wwn{{0x50, 0, 0, 0, 0, 0, 0x55, n}}, static_cast<uint8_t>(20 + n));
            fw::DRIVE_INFO* ps = nullptr;
            uint8_t bIndex = 0;
            ASSERT_EQ(fw::fFindDriveByWWN(Wwn{{0x50, 0, 0, 0, 0, 0, 0x55, n}}.ab, &ps, &bIndex), fw::TRUE);
            // Capacities of 1000000 and 2000000 bound the size checks below.
            ps->dCapacity = n == 0 ? 1000000 : 2000000;
            ps->bEnclosureNo = 1;
            ps->bSlotNo = static_cast<uint8_t>(3 + n);
        }
        // The slot table is built only after enclosure and slot are set on each drive.
        fw::BuildDriveSlotTableSas(fw::pGetDriveAddressList(), fw::FALSE);
        // Scratch is copied last, so the spare edit starts from the live image.
        fw::CopyConfigImage(&s_sLive, &s_sScratch);
    }
};

TEST_F(SpareChoiceTest, TheFirstDriveBigEnoughIsChosenAndAddedInTheEdit) {
    ASSERT_EQ(fw::bGetSpareDriveTableCount(), 2);
    // 2000001 exceeds both drives and the SATA active-active path matches neither, so both
    // searches fail.
    EXPECT_EQ(fw::fFindReplacementDrive(0, fw::DRIVE_PATH_SAS, 2000001), fw::FALSE);
    EXPECT_EQ(fw::fFindReplacementDrive(0, fw::DRIVE_PATH_SATA_ACTIVE_ACTIVE, 100), fw::FALSE);
    // 1000001 is just over the first drive's capacity, so only the second drive qualifies.
    ASSERT_EQ(fw::fFindReplacementDrive(0, fw::DRIVE_PATH_SAS, 1000001), fw::TRUE);
    EXPECT_EQ(fw::bGetChosenSpareDrive(0), 3);   // enclosure 1, slot 4
    fw::SetArrayWantsSpare(0, fw::TRUE);
    fw::SetSpareAssignPending(fw::TRUE);
    // Array 0 wants a spare and the assignment is pending, so the chosen drive is added to scratch
    // as a global spare and a management update is queued.
    fw::AssignChosenSpare();
    EXPECT_EQ(fw::fGetSpareAssignPending(), fw::FALSE);
    ASSERT_EQ(s_sScratch.sHeader.wSpareCount, 1);
    // A WWN ending in 1 is the 2000000 drive.
    EXPECT_EQ(s_sScratch.asSpare[0].abWwn[7], 1);
    EXPECT_EQ(s_sScratch.asSpare[0].bDedicatedRank, fw::GLOBAL_SPARE);
    EXPECT_EQ(fw::fIsConfigUpdatePending(), fw::TRUE);
    EXPECT_EQ(fw::bGetConfigUpdateRequester(), fw::REQUESTER_MANAGEMENT);
}

TEST_F(SpareChoiceTest, AChosenDriveThatLeftIsNotAddedAndTheRequestStays) {
    // A need of 1 lets the first drive, target 20, be chosen; it is then removed before the
    // assignment runs.
    ASSERT_EQ(fw::fFindReplacementDrive(0, fw::DRIVE_PATH_SAS, 1), fw::TRUE);
    fw::SetArrayWantsSpare(0, fw::TRUE);
    fw::SetSpareAssignPending(fw::TRUE);
    fw::RemoveDriveSlot(fw::PORT_CODE_INITIATOR, 20);
    // The chosen drive is gone, so nothing is added and both the pending flag and the array's
    // request stay set for another try.
    fw::AssignChosenSpare();
    EXPECT_EQ(s_sScratch.sHeader.wSpareCount, 0);
    EXPECT_EQ(fw::fGetSpareAssignPending(), fw::TRUE);
    EXPECT_EQ(fw::fGetArrayWantsSpare(0), fw::TRUE);
    // The edit that adds it opens as phase 1 of requester 6.
    fw::StartSpareAssignEdit(0);
    EXPECT_EQ(fw::bGetConfigPhase(), fw::CONFIG_PHASE_EDIT);
    EXPECT_EQ(fw::bGetConfigRequester(), fw::REQUESTER_SPARE_ASSIGN);
}

// ---- drive slot edits and the walk ----

class DriveWalkTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        fw::ResetConfigStartFlags();
        // The walk is reset and the rank count set to 0, so each case starts with no members.
        fw::ResetDriveWalk();
        fw::SetRankCount(0);
    }
    static std::vector<uint8_t> Slots() {
        const fw::DRIVE_SLOT_TABLES* ps = fw::pGetDriveSlotTables();
        // Copies only the first bCount entries of the slot table.
        return std::vector<uint8_t>(ps->abDrive, ps->abDrive + ps->bCount);
    }
};

TEST_F(DriveWalkTest, SlotEdits) {
    // The table stays sorted as targets are inserted: 3 goes between 1 and 7, and its failed flag
    // lands at index 1.
    for (uint8_t b : {1, 7, 20}) ASSERT_EQ(fw::InsertDriveSlot(b, 0xFF, fw::FALSE), fw::TRUE);
    ASSERT_EQ(fw::InsertDriveSlot(3, 0xFF, fw::TRUE), fw::TRUE);
    EXPECT_EQ(Slots(), (std::vector<uint8_t>{1, 3, 7, 20}));
    EXPECT_EQ(fw::pGetDriveSlotTables()->afFailed[1], fw::TRUE);
    // Target 0xFF is refused.
    EXPECT_EQ(fw::InsertDriveSlot(0xFF, 0xFF, fw::FALSE), fw::FALSE);
    fw::RemoveDriveSlot(0x27, 99);   // slot path: the target id is the path's
    EXPECT_EQ(Slots(), (std::vector<uint8_t>{1, 3, 20}));
    // Target 0xFF, or the unknown path 9, removes nothing.
    fw::RemoveDriveSlot(fw::PORT_CODE_INITIATOR, 0xFF);
    fw::RemoveDriveSlot(9, 3);
    EXPECT_EQ(Slots(), (std::vector<uint8_t>{1, 3, 20}));
    fw::RemoveDriveSlot(fw::PORT_CODE_INITIATOR, 3);
    EXPECT_EQ(Slots(), (std::vector<uint8_t>{1, 20}));
    // Removing 3 shifts 20 down, and the failed flag at index 1 moves with it.
    EXPECT_EQ(fw::pGetDriveSlotTables()->afFailed[1], fw::FALSE);
    // A full table takes no more.
    while (fw::bGetSpareDriveTableCount() < fw::DRIVE_SLOTS) ASSERT_EQ(fw::InsertDriveSlot(50, 0xFF, fw::FALSE), fw::TRUE);
    EXPECT_EQ(fw::InsertDriveSlot(51, 0xFF, fw::FALSE), fw::FALSE);
    EXPECT_EQ(fw::bGetSpareDriveTableCount(), fw::DRIVE_SLOTS);
}

TEST_F(DriveWalkTest, TheWalkGoesOverMembersSparesAndSlots) {
    // An array of three members, the second not in service.
    fw::SetRankCount(1);
    fw::RANK_RECORD* psRank = fw::pGetRankRecord(0);
    psRank->bDriveCount = 3;
    for (uint8_t m = 0; m < 3; ++m) {
        fw::SetRankMemberDrive(0, m, static_cast<uint8_t>(10 + m));
        fw::SetRankMemberFlags(0, m, m == 1 ? fw::MEMBER_FLAGS_MISSING : fw::MEMBER_FLAGS_IN_SERVICE);
    }
    fw::HOT_SPARE_TABLE* psSpares = fw::pGetHotSpareTable();
    psSpares->bCount = 1;
    // The primary drive is 0xFF, so the walk reports the alternate, 30.
    psSpares->abDrive[0] = 0xFF;
    psSpares->abDriveAlt[0] = 30;
    ASSERT_EQ(fw::InsertDriveSlot(40, 0xFF, fw::FALSE), fw::TRUE);
    struct Step {
        uint8_t bArray, bMember, bTarget;
    };
    // Expected order: member 0, member 2 (the missing member 1 is skipped), the spare, then the
    // slot; parameters 3 and 4 give array and member.
    const Step asSteps[] = {{0, 0, 10}, {0, 2, 12}, {fw::WALK_SPARES, 0, 30}, {fw::WALK_SLOTS, 0, 40}};
    for (const Step& s : asSteps) {
        ASSERT_EQ(fw::fSelectNextDrive(fw::FALSE, fw::TRUE), fw::TRUE);
        EXPECT_EQ(fw::bGetPhaseParam1(), fw::PORT_CODE_INITIATOR);
        EXPECT_EQ(fw::bGetPhaseParam2(), s.bTarget);
        EXPECT_EQ(fw::bGetPhaseParam3(), s.bArray);
        EXPECT_EQ(fw::bGetPhaseParam4(), s.bMember);
    }
    // Past the last slot the walk ends and parameter 1 is cleared to 0.
    EXPECT_EQ(fw::fSelectNextDrive(fw::FALSE, fw::TRUE), fw::FALSE);
    EXPECT_EQ(fw::bGetPhaseParam1(), 0);
    // With wrap the walk starts over; without members it begins at the spares.
    ASSERT_EQ(fw::fSelectNextDrive(fw::TRUE, fw::FALSE), fw::TRUE);
    EXPECT_EQ(fw::bGetPhaseParam2(), 30);
    EXPECT_EQ(fw::bGetSelectedDriveEntry(), 0);
}

}  // namespace
}  // namespace mapping_token_walk_test
}  // namespace
}  // namespace cfgtest
