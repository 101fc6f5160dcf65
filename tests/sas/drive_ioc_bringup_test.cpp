// Drive IOC bring-up against the IOC model: the normal road, each failure
// of it, the host page buffer, request frames and their reserve, config
// pages by request frame and the target command buffer repost.
#include <string>

#include "executive/port_codes.h"
#include "harness/sas_board_test.h"
#include "executive/system_state.h"
#include "sas/drive_ioc_images.h"
#include "sas/sas_device_list.h"
#include "sas/sas_discovery.h"
#include "sas/sas_drive.h"
#include "target/target_engine.h"

namespace {
namespace drive_ioc_bringup_test {
namespace {

using namespace fw;
using harness::SasBoardTest;

// Fixture for the drive IOC against the simulated controller `ioc`: BringUp drives the first
// start, FreeAllRequests empties the request frame pool after it, and TakeAndPost fills the pool
// to find where the normal and reserve limits stop it.
class DriveIocBringUpTest : public SasBoardTest {
protected:
    // Runs the first bring-up (FALSE, where the restart tests pass TRUE) on the board's CPU.
    // bResult starts at 0, the value a failed bring-up returns, so a run that does not finish also
    // reads as a failure besides the EXPECT.
    uint8_t BringUp() {
        uint8_t bResult = 0;
        EXPECT_EQ(board.RunOnCpu([&] { bResult = LSI_SAS_DriveIOCBringUp(FALSE); }), sim::StopKind::Finished);
        return bResult;
    }
    // Frees whatever bring-up left posted (no reply dispatch runs here).
    void FreeAllRequests() {
        // Frees every index, taken or not: a second free of the same index is counted once
        // (NormalFramesStopShortOfTheReserve checks this), so this leaves zero frames in use
        // whatever bring-up left posted.
        for (uint16_t w = 0; w < LSI_MAX_REQUEST_FRAMES; ++w) FreeLSIRequest(LSI_IOC_DRIVE, w);
    }
    // Takes up to wCount frames, stopping at the first allocation that fails, and posts each with
    // a 1000 timeout and FALSE, which leaves the high-priority flag off. The count taken shows the
    // pool's limit: asking 800 normal frames of a 768-frame pool returns 736.
    uint16_t TakeAndPost(uint16_t wCount, uint8_t fReserve) {
        uint16_t wTaken = 0;
        for (uint16_t i = 0; i < wCount; ++i) {
            uint8_t* pbFrame = nullptr;
            uint16_t wIndex = 0;
            if (bAllocLSIRequestFrame(LSI_IOC_DRIVE, &pbFrame, &wIndex, fReserve) != STATUS_OK) break;
            pbFrame[3] = 0x7F;  // a function the IOC answers with an error reply
            (void)qPostLSIRequest(LSI_IOC_DRIVE, pbFrame, wIndex, 1000, FALSE);
            ++wTaken;
        }
        return wTaken;
    }
};

TEST_F(DriveIocBringUpTest, NormalBringUpLeavesTheIocOperational) {
    ASSERT_EQ(BringUp(), STATUS_OK);
    EXPECT_EQ(ioc->state(), sim::SasController::State::Operational);
    EXPECT_TRUE(ioc->portEnabled(0));
    EXPECT_TRUE(ioc->eventsOn());
    EXPECT_EQ(ioc->diagnosticLoads(), 1u);

    LSI_SAS_DRIVE_ADAPTER* a = psGetLSIAdapter(LSI_IOC_DRIVE);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(psGetLSIAdapter(0x71), nullptr);
    EXPECT_EQ(a->fIocUp, TRUE);
    // 768 frames: 736 for normal allocation plus 32 only a reserve allocation gets, as
    // NormalFramesStopShortOfTheReserve shows.
    EXPECT_EQ(a->wRequestFrames, 768);
    EXPECT_EQ(a->wTargetCmdBuffers, 128);
    EXPECT_EQ(a->dFirmwareVersion, ioc->loadedFirmwareVersion());
    EXPECT_EQ(ioc->cmdBuffersPosted(), 128u);
    // All reply frames went to the IOC; one came back with the base post's reply.
    EXPECT_EQ(ioc->freeReplyFrames() + ioc->postedReplies(), 128u);

    // The SAS address: NAA 5, the WWN's low 48 bits, the slot's 12 bits.
    uint8_t abWwn[8];
    (void)pGetControllerWWN(abWwn);
    uint64_t lWwn = 0;
    // Folds the eight WWN bytes big-endian, the first byte ending up most significant.
    for (uint8_t b : abWwn) lWwn = lWwn << 8 | b;
    // Example: WWN low 48 bits 0x123456789ABC on controller 1 give 0x5000000000000000 |
    // 0x0123456789ABC000 | 0x400 = 0x5123456789ABC400; the other controller ends in 0x800.
    uint64_t lExpected = 5ull << 60 | (lWwn & 0xFFFFFFFFFFFFull) << 12 | (bGetControllerNumber() == 1 ? 0x400 : 0x800);
    std::vector<uint8_t> abMfg = ioc->Page(MPI_CONFIG_PAGETYPE_MANUFACTURING, 5);
    MPI_MANUFACTURING_PAGE_5 sMfg;
    std::memcpy(&sMfg, abMfg.data(), sizeof sMfg);
    EXPECT_EQ(static_cast<uint64_t>(sMfg.dSasAddressHigh) << 32 | sMfg.dSasAddressLow, lExpected);

    MPI_BIOS_PAGE_1 sBios;
    std::memcpy(&sBios, ioc->Page(MPI_CONFIG_PAGETYPE_BIOS, 1).data(), sizeof sBios);
    EXPECT_EQ(sBios.dIOCSettings, 0x4130u);

    MPI_SAS_IO_UNIT_PAGE_1 sUnit;
    std::memcpy(&sUnit, ioc->Page(MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, 1).data(), sizeof sUnit);
    EXPECT_EQ(sUnit.wControlFlags, 1);
    EXPECT_EQ(sUnit.wMaxNumSataTargets, 126);
    EXPECT_EQ(sUnit.bSataMaxQDepth, 32);
    // Phys 0 and 1 on port 0, 2 and 3 on port 1, 4 to 7 on port 2.
    const uint8_t abPort[8] = {0, 0, 1, 1, 2, 2, 2, 2};
    bool fFirst = bGetControllerNumber() == 1;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sUnit.asPhy[i].bPort, abPort[i]);
        EXPECT_EQ(sUnit.asPhy[i].bMaxMinLinkRate, 0x98);
        // Phys 4 to 7 always carry 0x71. Of phys 0 to 3, 0x401 goes to phys 0 and 1 on controller
        // 1 and to phys 2 and 3 on the other controller; the rest carry 0x41.
        uint32_t dInfo = i >= 4 ? 0x71u : ((i < 2) == fFirst ? 0x401u : 0x41u);
        EXPECT_EQ(sUnit.asPhy[i].dControllerPhyDeviceInfo, dInfo);
    }
    // IOC page 1 with the NVRAM settings clear: both bits set.
    MPI_IOC_PAGE_1 sIoc;
    std::memcpy(&sIoc, ioc->Page(MPI_CONFIG_PAGETYPE_IOC, 1).data(), sizeof sIoc);
    EXPECT_EQ(sIoc.dFlags & 0x300u, 0x300u);
}

// Revision 4's loaded firmware version must be the one in the header of the image
// pGetDriveIOCImage returns for revision 4.
TEST_F(DriveIocBringUpTest, RevisionChoosesTheImage) {
    ioc->SetRevision(4);
    ASSERT_EQ(BringUp(), STATUS_OK);
    uint32_t dLength = 0;
    MPI_FW_IMAGE_HEADER sHeader;
    std::memcpy(&sHeader, pGetDriveIOCImage(4, &dLength), sizeof sHeader);
    EXPECT_EQ(ioc->loadedFirmwareVersion(), sHeader.dFWVersion);
}

// One way to break bring-up: pfnInject changes the model before BringUp runs, pszName names the
// test instance, and fLoaded says whether diagnosticLoads must be nonzero, i.e. whether the
// failure comes after the image was loaded.
struct FailureCase {
    const char* pszName;
    void (*pfnInject)(sim::SasController&);
    const char* pszConsole;  // expected console text, or null
    bool fLoaded;            // an image was booted by the IOC
};

// The two revision cases fail before any load and name the revision in two hex digits on the
// console; FrameSize, ConfigPageError and HostPageBufferTooLarge fail after the load; NeverReady
// and DiagnosticLocked fail before it.
const FailureCase s_asFailures[] = {
    {"Revision2", [](sim::SasController& c) { c.SetRevision(2); }, "No Firmware Image for LSI106E revision 02",
     false},
    {"UnknownRevision", [](sim::SasController& c) { c.SetRevision(9); }, "No Firmware Image for LSI106E revision 09",
     false},
    {"FrameSize", [](sim::SasController& c) { c.facts.requestFrameSize = 0x10; }, nullptr, true},
    {"NeverReady", [](sim::SasController& c) { c.faults.neverReady = true; }, nullptr, false},
    {"ConfigPageError", [](sim::SasController& c) { c.faults.configStatus = MPI_IOCSTATUS_CONFIG_INVALID_DATA; },
     nullptr, true},
    {"DiagnosticLocked", [](sim::SasController& c) { c.faults.diagLocked = true; }, nullptr, false},
    {"HostPageBufferTooLarge", [](sim::SasController& c) { c.facts.hostPageBufferBytes = 0x50000; }, nullptr, true},
};

// Parameterised over s_asFailures, reusing BringUp from the base fixture.
class DriveIocFailureTest : public DriveIocBringUpTest, public ::testing::WithParamInterface<FailureCase> {};

// Every case must return 0 and leave fIocUp FALSE, whatever step failed.
TEST_P(DriveIocFailureTest, FailsTheBringUp) {
    const FailureCase& c = GetParam();
    c.pfnInject(*ioc);
    EXPECT_EQ(BringUp(), 0);
    EXPECT_EQ(ioc->diagnosticLoads() != 0, c.fLoaded);
    if (c.pszConsole != nullptr) {
        EXPECT_NE(board.ConsoleText().find(c.pszConsole), std::string::npos);
    }
    EXPECT_EQ(psGetLSIAdapter(LSI_IOC_DRIVE)->fIocUp, FALSE);
}

// Instances are named by pszName, so each name must be unique and usable as a test name.
INSTANTIATE_TEST_SUITE_P(Each, DriveIocFailureTest, ::testing::ValuesIn(s_asFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.pszName); });

// A port enable the IOC never answers: bring-up waits at least 80000 ms of board time before
// giving up, and the initiator port is never reported ready.
TEST_F(DriveIocBringUpTest, PortThatNeverComesUpFailsAfterItsWait) {
    ioc->faults.portEnableSilent = true;
    uint64_t lStart = NowMs();
    EXPECT_EQ(BringUp(), 0);
    EXPECT_GE(NowMs() - lStart, 80000u);
    EXPECT_EQ(psGetLSIAdapter(LSI_IOC_DRIVE)->fIocUp, FALSE);
    EXPECT_EQ(fIsDrivePortReady(PORT_CODE_INITIATOR), FALSE);
}

// Start of day on this board: the onboard expander's flash is selected for
// its check and given 10 s after it, then the links 30 s; the drive port is
// reported ready once it is up.
TEST_F(DriveIocBringUpTest, StartOfDayChecksTheOnboardExpanderAndReportsThePort) {
    // Asserted first because the timing and expander checks below hold for this board type only.
    ASSERT_EQ(fIsZ8Q2Controller(), TRUE);
    const uint64_t lStart = NowMs();
    ASSERT_EQ(BringUp(), STATUS_OK);
    // 2 x 2000 ms after the load, 500 after the buffer post, 10000 after the
    // expander check and 30000 for the links.
    EXPECT_GE(NowMs() - lStart, 44500u);
    // The check let the expander go from its flash when it ended.
    EXPECT_EQ(board.fpga().Register(0) & 0x0008, 0);
    EXPECT_EQ(fIsDrivePortReady(PORT_CODE_INITIATOR), TRUE);
    // After start of day every expander position reads 0xFFFFFFFF.
    for (uint8_t i = 0; i < SAS_MAX_EXPANDERS; ++i) EXPECT_EQ(dGetSASExpanderPosition(i), 0xFFFFFFFFu);
}

// An IOC restart keeps the lists for discovery to rebuild, but what the old
// IOC knew of its targets (flags, hold-offs) and the phy marks it made
// (disabled, bit 4) go.
TEST_F(DriveIocBringUpTest, RestartForgetsTargetsAndPhyMarksButKeepsTheLists) {
    ASSERT_EQ(BringUp(), STATUS_OK);
    SetSASTargetFlagBits(5, 0x222);
    SetSASTargetHoldOff(5, 123456);
    // Sets 0x17 on phy 7 of 2; the restart must leave 0x05, so bits 0x10 and 0x02 are dropped and
    // bits 0x04 and 0x01 kept.
    SetSASPhyStateBits(2, 7, 0x17, TRUE);
    pGetSASDriveInfoList()->bEntryCount = 1;
    psSASExpanderHeader(pGetSASExpanderList())->bExpanderCount = 1;
    // The IOC is reset first so that the TRUE bring-up is a real restart of a reset controller.
    ResetLSIDriveIOC();
    uint8_t bResult = 0;
    ASSERT_EQ(board.RunOnCpu([&] { bResult = LSI_SAS_DriveIOCBringUp(TRUE); }), sim::StopKind::Finished);
    EXPECT_EQ(bResult, STATUS_OK);
    EXPECT_EQ(dGetSASTargetFlags(5), 0u);
    EXPECT_EQ(lGetSASTargetHoldOff(5), 0u);
    EXPECT_EQ(bGetSASPhyState(2, 7), 0x05);
    EXPECT_EQ(pGetSASDriveInfoList()->bEntryCount, 1);
    EXPECT_EQ(psSASExpanderHeader(pGetSASExpanderList())->bExpanderCount, 1);
}

TEST_F(DriveIocBringUpTest, HostPageBufferFitsTheRegion) {
    // 0x10000 bytes fit the region where 0x50000 (the HostPageBufferTooLarge case) does not.
    ioc->facts.hostPageBufferBytes = 0x10000;
    ASSERT_EQ(BringUp(), STATUS_OK);
    LSI_SAS_DRIVE_ADAPTER* a = psGetLSIAdapter(LSI_IOC_DRIVE);
    const uint32_t dRegion = static_cast<uint32_t>(dBufferHandleToCpuAddress(a->dRegion));
    const uint32_t dHostPageBuffer = static_cast<uint32_t>(a->dHostPageBuffer);
    // The IOC is given the PCI address of the buffer, not its CPU address.
    EXPECT_EQ(ioc->hostPageBufferAddress(), static_cast<uint32_t>(dCpuAddressToPciAddress(a->dHostPageBuffer)));
    EXPECT_EQ(dHostPageBuffer % 0x10000, 0u);
    // The buffer lies past all LSI_MAX_REQUEST_FRAMES sense buffers, aligned to its own 64 KiB
    // size, and ends inside the region.
    EXPECT_GE(dHostPageBuffer, static_cast<uint32_t>(a->dSenseBuffers) + LSI_MAX_REQUEST_FRAMES * LSI_SENSE_BUFFER_BYTES);
    EXPECT_LE(dHostPageBuffer + 0x10000, dRegion + LSI_REGION_BYTES);

}

TEST_F(DriveIocBringUpTest, NormalFramesStopShortOfTheReserve) {
    ASSERT_EQ(BringUp(), STATUS_OK);
    FreeAllRequests();
    EXPECT_EQ(TakeAndPost(800, FALSE), 736);
    uint8_t* pbFrame = nullptr;
    uint16_t wIndex = 0;
    // A failed allocation returns STATUS_RETRY and sets the index to 0xFFFF, not a frame number.
    EXPECT_EQ(bAllocLSIRequestFrame(LSI_IOC_DRIVE, &pbFrame, &wIndex, FALSE), STATUS_RETRY);
    EXPECT_EQ(wIndex, 0xFFFF);
    // Only 32 more can be had with the reserve flag, bringing the pool to all 768.
    EXPECT_EQ(TakeAndPost(800, TRUE), 32);
    EXPECT_EQ(wGetLSIRequestsInUse(LSI_IOC_DRIVE), 768);
    EXPECT_EQ(bAllocLSIRequestFrame(LSI_IOC_DRIVE, &pbFrame, &wIndex, TRUE), STATUS_RETRY);

    // Freed frames come back, the search going on past the last index to 0.
    FreeLSIRequest(LSI_IOC_DRIVE, 0);
    FreeLSIRequest(LSI_IOC_DRIVE, 700);
    FreeLSIRequest(LSI_IOC_DRIVE, 700);  // twice: counted once
    // 768 less the two frames freed (700 counted once) gives 766.
    EXPECT_EQ(wGetLSIRequestsInUse(LSI_IOC_DRIVE), 766);
    ASSERT_EQ(bAllocLSIRequestFrame(LSI_IOC_DRIVE, &pbFrame, &wIndex, TRUE), STATUS_OK);
    EXPECT_EQ(wIndex, 700);
    (void)qPostLSIRequest(LSI_IOC_DRIVE, pbFrame, wIndex, 1000, FALSE);
    ASSERT_EQ(bAllocLSIRequestFrame(LSI_IOC_DRIVE, &pbFrame, &wIndex, TRUE), STATUS_OK);
    EXPECT_EQ(wIndex, 0);
}

// A drain ends when a normal allocation can be taken again, not one frame
// short of it.
TEST_F(DriveIocBringUpTest, AfterADrainANormalFrameCanBeTaken) {
    ASSERT_EQ(BringUp(), STATUS_OK);
    FreeAllRequests();
    // 736 normal plus 10 reserve frames leaves 746 in use, past the normal limit.
    ASSERT_EQ(TakeAndPost(800, FALSE), 736);
    ASSERT_EQ(TakeAndPost(10, TRUE), 10);
    uint16_t wNext = 0;
    // Each poll during the wait frees the next index from 0 upward, so the drain sees frames come
    // back one by one.
    board.pollHook = [&wNext] { FreeLSIRequest(LSI_IOC_DRIVE, wNext++); };
    WaitLSIRequestsDrained(LSI_IOC_DRIVE);
    board.pollHook = nullptr;
    uint8_t* pbFrame = nullptr;
    uint16_t wIndex = 0;
    // Taken straight after the drain returns, with no further poll, so the drain cannot have
    // stopped one frame short.
    EXPECT_EQ(bAllocLSIRequestFrame(LSI_IOC_DRIVE, &pbFrame, &wIndex, FALSE), STATUS_OK);
}

TEST_F(DriveIocBringUpTest, PostedRequestCarriesItsIndexAndSequence) {
    ASSERT_EQ(BringUp(), STATUS_OK);
    FreeAllRequests();
    uint8_t* pbFrame = nullptr;
    uint16_t wIndex = 0;
    ASSERT_EQ(bAllocLSIRequestFrame(LSI_IOC_DRIVE, &pbFrame, &wIndex, FALSE), STATUS_OK);
    // The caller's context sits in bytes 8 to 11; only its low 16 bits are the caller's.
    uint32_t dContext = 0x00001234;
    std::memcpy(pbFrame + 8, &dContext, 4);
    pbFrame[3] = 0x7F;
    uint32_t dBefore = ioc->requestsReceived();
    LSI_SAS_DRIVE_ADAPTER* a = psGetLSIAdapter(LSI_IOC_DRIVE);
    uint64_t lSequence = a->lSequence;
    uint64_t q = qPostLSIRequest(LSI_IOC_DRIVE, pbFrame, wIndex, 1000, TRUE);
    std::memcpy(&dContext, pbFrame + 8, 4);
    // Posting puts the frame index in the upper 16 bits: frame 5 would turn 0x00001234 into
    // 0x00051234.
    EXPECT_EQ(dContext, static_cast<uint32_t>(wIndex) << 16 | 0x1234);
    // The returned value carries the adapter's next sequence in its upper 32 bits and the frame's
    // PCI address in its lower 32.
    EXPECT_EQ(q >> 32, lSequence + 1);
    EXPECT_EQ(static_cast<uint32_t>(q), static_cast<uint32_t>(dPciAddressOf(pbFrame)));
    // Posting with TRUE sets the high-priority flag for that frame.
    EXPECT_EQ(bGetLSIRequestFlags(LSI_IOC_DRIVE, wIndex), LSI_REQUEST_HIGH_PRIORITY);
    EXPECT_EQ(ioc->requestsReceived(), dBefore + 1);
    // Indices past the frame count are ignored.
    EXPECT_EQ(qPostLSIRequest(LSI_IOC_DRIVE, pbFrame, 768, 1000, FALSE), 0u);
    EXPECT_EQ(ioc->requestsReceived(), dBefore + 1);
    EXPECT_EQ(pGetLSISenseBuffer(LSI_IOC_DRIVE, 768), nullptr);
}

TEST_F(DriveIocBringUpTest, ConfigPagesRoundTripByRequestFrame) {
    ASSERT_EQ(BringUp(), STATUS_OK);
    // Replies are taken off at each poll, so the read and write below complete and give their
    // frames back.
    DrainRepliesAtPoll();
    BUFFER_HANDLE dBuffer = Pages(1);
    uint32_t dLength = 0;
    uint16_t wStatus = 0xFFFF;
    ASSERT_EQ(bLSIConfigPageRead(LSI_IOC_DRIVE, FALSE, TRUE, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, 1,
                                 MPI_CONFIG_PAGETYPE_BIOS, 0, dBuffer, 4096, &dLength, &wStatus),
              STATUS_OK);
    EXPECT_EQ(wStatus, MPI_IOCSTATUS_SUCCESS);
    // The length returned is that of BIOS page 1, not the 4096 bytes the buffer offers.
    ASSERT_EQ(dLength, sizeof(MPI_BIOS_PAGE_1));
    auto* psBios = reinterpret_cast<MPI_BIOS_PAGE_1*>(Bytes(dBuffer));
    EXPECT_EQ(psBios->dIOCSettings, 0x4130u);
    psBios->dDeviceSettings = 0xCAFE;
    ASSERT_EQ(bLSIConfigPageWrite(LSI_IOC_DRIVE, FALSE, TRUE, MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT, 1,
                                  MPI_CONFIG_PAGETYPE_BIOS, 0, dBuffer, 4096, &wStatus),
              STATUS_OK);
    MPI_BIOS_PAGE_1 sStored;
    std::memcpy(&sStored, ioc->Page(MPI_CONFIG_PAGETYPE_BIOS, 1).data(), sizeof sStored);
    EXPECT_EQ(sStored.dDeviceSettings, 0xCAFEu);
    // Every frame the exchange took came back.
    EXPECT_EQ(wGetLSIRequestsInUse(LSI_IOC_DRIVE), 0);
}

TEST_F(DriveIocBringUpTest, TargetCommandBuffersAreRepostedInLists) {
    ASSERT_EQ(BringUp(), STATUS_OK);
    FreeAllRequests();
    LSI_SAS_DRIVE_ADAPTER* a = psGetLSIAdapter(LSI_IOC_DRIVE);
    // Only buffers 0 to 44 get a handle (0x100 upward); a repost sends handles, so the unhandled
    // marks must add nothing.
    for (uint16_t w = 0; w < 45; ++w) a->awCmdBufferHandle[w] = static_cast<uint16_t>(0x100 + w);
    for (uint16_t w = 0; w < 50; ++w) MarkTargetCmdBufferForRepost(LSI_IOC_DRIVE, w);  // 45..49 have no handle
    // Buffer 300 lies beyond the 128 target command buffers bring-up posts, and no handle is set
    // for it.
    MarkTargetCmdBufferForRepost(LSI_IOC_DRIVE, 300);
    EXPECT_EQ(fIsTargetCmdBufferRepostPending(LSI_IOC_DRIVE), TRUE);
    RepostTargetCmdBuffers(LSI_IOC_DRIVE);
    EXPECT_EQ(fIsTargetCmdBufferRepostPending(LSI_IOC_DRIVE), FALSE);
    // 45 reposted: the marks on 45 to 49 and on 300 send nothing.
    EXPECT_EQ(ioc->cmdBuffersReposted(), 45u);
    EXPECT_EQ(wGetLSIRequestsInUse(LSI_IOC_DRIVE), 2);  // 40 + 5
    // Each handle sent is cleared to LSI_NO_HANDLE, so a later repost cannot send it twice.
    for (uint16_t w = 0; w < 45; ++w) EXPECT_EQ(a->awCmdBufferHandle[w], LSI_NO_HANDLE);
    uint16_t wFlagged = 0;
    // Counts frames carrying the list-post flag; it must match the two frames still in use.
    for (uint16_t w = 0; w < LSI_MAX_REQUEST_FRAMES; ++w) {
        if (bGetLSIRequestFlags(LSI_IOC_DRIVE, w) & LSI_REQUEST_CMD_BUF_LIST_POST) ++wFlagged;
    }
    EXPECT_EQ(wFlagged, 2);
}

TEST_F(DriveIocBringUpTest, RestartReloadsTheIoc) {
    ASSERT_EQ(BringUp(), STATUS_OK);
    ResetLSIDriveIOC();
    // The reset alone leaves the model in Reset; only the bring-up makes it operational again.
    EXPECT_EQ(ioc->state(), sim::SasController::State::Reset);
    uint8_t bResult = 0;
    ASSERT_EQ(board.RunOnCpu([&] { bResult = LSI_SAS_DriveIOCBringUp(TRUE); }), sim::StopKind::Finished);
    EXPECT_EQ(bResult, STATUS_OK);
    // The restart loads the image a second time rather than reusing the one loaded first.
    EXPECT_EQ(ioc->diagnosticLoads(), 2u);
    EXPECT_EQ(ioc->state(), sim::SasController::State::Operational);
}

TEST_F(DriveIocBringUpTest, RepliesRaiseTheMessageInterrupt) {
    ASSERT_EQ(BringUp(), STATUS_OK);
    // Bring-up left the reply of its command buffer post unread.
    EXPECT_TRUE(board.intc().Line(3, 17));
    EXPECT_EQ(board.cpu().Cp6Read(8, 1) & 0x8u, 0x8u);
    DrainRepliesAtPoll();
    HwPoll();
    EXPECT_FALSE(board.intc().Line(3, 17));
    EXPECT_EQ(board.cpu().Cp6Read(8, 1) & 0x8u, 0u);
    // Once the reply is read its frame is back with the IOC: all 128 free.
    EXPECT_EQ(ioc->freeReplyFrames(), 128u);
    // The doorbell interrupt of a handshake stays masked.
    EXPECT_EQ(bLSIEventNotificationOn(LSI_IOC_DRIVE), STATUS_OK);
    EXPECT_FALSE(board.intc().Line(3, 17));
}

TEST_F(DriveIocBringUpTest, RequestQueueListing) {
    ASSERT_EQ(BringUp(), STATUS_OK);
    EXPECT_EQ(TakeAndPost(2, FALSE), 2);
    board.ClearConsoleText();
    ShowSASRequestQueue(LSI_IOC_DRIVE);
    std::string s = board.ConsoleText();
    // The command buffer post and the two requests, sequences 2 to 4.
    EXPECT_NE(s.find("Request queue:0003 of 0300 used Sequence:0000000000000004"), std::string::npos) << s;
    EXPECT_NE(s.find("Request Queue: 001"), std::string::npos) << s;
    EXPECT_NE(s.find("Low Sequence:002 High Sequence:004"), std::string::npos) << s;
    EXPECT_NE(s.find("Command Post"), std::string::npos) << s;
}

TEST(SasBoardLayout, BoardTypeChoosesTablesAndPhys) {
    struct Case {
        uint8_t bBoardType;
        uint8_t bBackplane;
        uint8_t bResult;
        LSI_SAS_BOARD_LAYOUT sLayout;
    } aCases[] = {
        {6, 0, STATUS_OK, {1, 0, 3, {1, 2}}},
        {10, 8, STATUS_OK, {2, 0, 3, {1, 2}}},
        {11, 6, STATUS_OK, {3, 2, 3, {1, 0}}},
        {13, 8, STATUS_OK, {4, 2, 3, {1, 0}}},
        {16, 0, STATUS_OK, {5, 4, LSI_NO_PHY, {2, 0}}},
        {17, 8, STATUS_OK, {5, 4, LSI_NO_PHY, {2, 0}}},
        {8, 0, 0, {}},
        {14, 6, 0, {}},
    };
    // Board types 8 and 14 return 0 and their layout is not checked; each other type gives a table
    // set, two expander phys (LSI_NO_PHY for types 16 and 17) and two partner phys.
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.bBoardType);
        LSI_SAS_BOARD_LAYOUT s{};
        ASSERT_EQ(bSelectSASBoardLayout(c.bBoardType, c.bBackplane, &s), c.bResult);
        if (c.bResult != STATUS_OK) continue;
        EXPECT_EQ(s.bTableSet, c.sLayout.bTableSet);
        EXPECT_EQ(s.bFirstExpanderPhy, c.sLayout.bFirstExpanderPhy);
        EXPECT_EQ(s.bSecondExpanderPhy, c.sLayout.bSecondExpanderPhy);
        EXPECT_EQ(s.abPartnerPhy[0], c.sLayout.abPartnerPhy[0]);
        EXPECT_EQ(s.abPartnerPhy[1], c.sLayout.abPartnerPhy[1]);
    }
}

}  // namespace

}  // namespace drive_ioc_bringup_test
}  // namespace
