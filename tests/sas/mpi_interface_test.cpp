// The message layer against the IOC model: handshake replies of every
// length, diagnostic image load, reset, configuration pages and the
// simple requests.
#include <cstddef>

#include "sas/drive_ioc_images.h"
#include "harness/sas_board_test.h"

namespace {
namespace mpi_interface_test {
namespace {

using namespace fw;
using harness::SasBoardTest;

// Helpers shared by the tests below: owned copies of a carried image, a view of its leading
// header, a word patcher and an IOC FACTS exchange on the drive IOC.
class MpiInterfaceTest : public SasBoardTest {
protected:
    // Copies the drive IOC image for a revision into an owned vector, so a test can corrupt or
    // resize it without touching the carried bytes; the length comes back through dLength.
    static std::vector<uint8_t> Image(uint8_t bRevision) {
        uint32_t dLength = 0;
        const uint8_t* pb = pGetDriveIOCImage(bRevision, &dLength);
        return std::vector<uint8_t>(pb, pb + dLength);
    }
    // Reads the header with memcpy rather than a cast, so the vector's data need not be aligned
    // for the struct; ab must hold at least sizeof s bytes.
    static MPI_FW_IMAGE_HEADER Header(const std::vector<uint8_t>& ab) {
        MPI_FW_IMAGE_HEADER s;
        std::memcpy(&s, ab.data(), sizeof s);
        return s;
    }
    // Stores dValue's four bytes in host order at dOffset; dOffset + 4 must lie inside ab, which
    // is why the refusal test resizes the image first.
    static void PutWord(std::vector<uint8_t>& ab, size_t dOffset, uint32_t dValue) {
        std::memcpy(&ab[dOffset], &dValue, 4);
    }
    // Sends a zeroed three-dword request whose function is IOC FACTS and returns the handshake
    // status; bMaxDwords caps how many reply dwords are stored into ps.
    uint8_t Facts(MPI_IOC_FACTS_REPLY* ps, uint8_t bMaxDwords) {
        MPI_SIMPLE_REQUEST sRequest{};
        sRequest.bFunction = MPI_FUNCTION_IOC_FACTS;
        return bLSIHandshake(LSI_IOC_DRIVE, &sRequest, 3, ps, bMaxDwords);
    }
};

// Every id in the list is expected to have no IOC behind it: each entry point returns 0, and
// afterwards the model shows no unlock attempts, is still Ready and has events off, so nothing
// reached it.
TEST_F(MpiInterfaceTest, IdsWithoutAnIocTouchNoRegister) {
    uint32_t adReply[8] = {};
    // Seeded with 7 so the checks below show that a failed config read still sets the length to 0
    // and the status to 0xFFFF.
    uint32_t dLength = 7;
    uint16_t wStatus = 7;
    BUFFER_HANDLE dBuffer = Pages(1);
    std::vector<uint8_t> abImage = Image(8);
    for (uint8_t bId : {0x00, 0x30, 0x60, 0x62, 0xFF}) {
        SCOPED_TRACE(bId);
        EXPECT_EQ(bLSIHandshake(bId, adReply, 3, adReply, 8), 0);
        EXPECT_EQ(bLSIHandshakeTimed(bId, adReply, 3, adReply, 8, 100), 0);
        EXPECT_EQ(bLSIWaitReady(bId, 100), 0);
        EXPECT_EQ(bLSIDownloadFirmware(bId, abImage.data(), TRUE), 0);
        EXPECT_EQ(bLSIUploadFirmware(bId, 4096, dBuffer), 0);
        EXPECT_EQ(bLSIHardResetIOC(bId), 0);
        EXPECT_EQ(bLSIConfigPageRead(bId, FALSE, FALSE, 1, 5, 9, 0, dBuffer, 4096, &dLength, &wStatus), 0);
        EXPECT_EQ(wStatus, 0xFFFF);
        EXPECT_EQ(dLength, 0u);
        EXPECT_EQ(bLSIPortEnable(bId, 0, 100), 0);
        EXPECT_EQ(bLSIEventNotificationOn(bId), 0);
        EXPECT_EQ(bLSISendBusReset(bId), 0);
    }
    EXPECT_EQ(ioc->unlockAttempts(), 0u);
    EXPECT_EQ(ioc->state(), sim::SasController::State::Ready);
    EXPECT_FALSE(ioc->eventsOn());
}

TEST_F(MpiInterfaceTest, ReplyLongerThanTheBufferIsDrainedAndCut) {
    // A distinctive credit count, so the later full read can be matched to this model's facts.
    ioc->facts.globalCredits = 500;
    // The guard dword sits directly after the reply in one struct, so any store past the reply's
    // size would change it.
    struct {
        MPI_IOC_FACTS_REPLY s;
        uint32_t dGuard;
    } sShort;
    // The 0xA5 fill marks every byte the handshake leaves unwritten.
    std::memset(&sShort, 0xA5, sizeof sShort);
    // Only five dwords may be stored, fewer than the full FACTS reply holds.
    ASSERT_EQ(Facts(&sShort.s, 5), STATUS_OK);
    // bMsgLength still gives the whole reply in dwords, even though only five were kept.
    EXPECT_EQ(sShort.s.sHeader.bMsgLength, sizeof(MPI_IOC_FACTS_REPLY) / 4);
    EXPECT_EQ(sShort.s.sHeader.bFunction, MPI_FUNCTION_IOC_FACTS);
    // Nothing past the five dwords asked for was stored.
    EXPECT_EQ(sShort.s.wRequestFrameSize, 0xA5A5);
    EXPECT_EQ(sShort.dGuard, 0xA5A5A5A5u);

    // The doorbell was read to its end: the next exchange starts clean.
    MPI_IOC_FACTS_REPLY sFull{};
    // Asking for exactly the reply's dword count and getting the model's values shows the cut
    // reply left no stale words behind.
    ASSERT_EQ(Facts(&sFull, sizeof sFull / 4), STATUS_OK);
    EXPECT_EQ(sFull.wRequestFrameSize, 0x20);
    EXPECT_EQ(sFull.wGlobalCredits, 500);
}

// Each case makes the model send a header with a wrong message length; both the untimed and the 50
// ms timed handshakes must return 0, and the 60 ms bound shows neither hangs.
TEST_F(MpiInterfaceTest, ReplyHeadersThatLieAboutTheirLength) {
    struct Case {
        int iMsgLength;
        bool fTimed;
    } aCases[] = {
        {0, false},   // would underflow into an endless read
        {0, true},
        {40, true},   // promises words the IOC never sends: the deadline ends it
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.iMsgLength);
        ioc->faults.replyMsgLength = c.iMsgLength;
        MPI_SIMPLE_REQUEST sRequest{};
        sRequest.bFunction = MPI_FUNCTION_IOC_FACTS;
        MPI_IOC_FACTS_REPLY sReply{};
        // Start of the time bound; 60 ms leaves 10 ms over the 50 ms deadline.
        uint64_t lStart = NowMs();
        uint8_t bResult = c.fTimed ? bLSIHandshakeTimed(LSI_IOC_DRIVE, &sRequest, 3, &sReply, 20, 50)
                                   : bLSIHandshake(LSI_IOC_DRIVE, &sRequest, 3, &sReply, 20);
        EXPECT_EQ(bResult, 0);
        EXPECT_LE(NowMs() - lStart, 60u);
    }
}

// With no reply buffer and zero dwords, the handshake returns once the third request dword is sent
// instead of waiting for a reply.
TEST_F(MpiInterfaceTest, RequestWithoutReplyBufferEndsAfterTheLastDword) {
    MPI_SIMPLE_REQUEST sRequest{};
    sRequest.bFunction = MPI_FUNCTION_IOC_FACTS;
    EXPECT_EQ(bLSIHandshake(LSI_IOC_DRIVE, &sRequest, 3, nullptr, 0), STATUS_OK);
    // The unread reply does not block the next handshake.
    MPI_IOC_FACTS_REPLY sReply{};
    ASSERT_EQ(Facts(&sReply, 20), STATUS_OK);
    EXPECT_EQ(sReply.wRequestFrameSize, 0x20);
}

// Revisions 4 and 8 are loaded in turn; each must boot, report its header's firmware version and
// leave the load info, the reset vector and, when present, the extension's size in IOC memory.
TEST_F(MpiInterfaceTest, DiagnosticLoadBootsEachCarriedImage) {
    for (uint8_t bRevision : {4, 8}) {
        SCOPED_TRACE(bRevision);
        std::vector<uint8_t> abImage = Image(bRevision);
        MPI_FW_IMAGE_HEADER sHeader = Header(abImage);
        ASSERT_EQ(bLSIDownloadFirmware(LSI_IOC_DRIVE, abImage.data(), TRUE), STATUS_OK);
        ASSERT_EQ(bLSIWaitReady(LSI_IOC_DRIVE, 1000), STATUS_OK);
        EXPECT_EQ(ioc->loadedFirmwareVersion(), sHeader.dFWVersion);
        EXPECT_EQ(pGetLSIDiagLoadInfo()->dLoadStartAddress, sHeader.dLoadStartAddress);
        EXPECT_EQ(pGetLSIDiagLoadInfo()->dIopResetRegAddr, sHeader.dIopResetRegAddr);
        EXPECT_EQ(ioc->IocMemory(sHeader.dIopResetRegAddr), sHeader.dIopResetVectorValue);
        // A nonzero next-header offset means an extension header follows; it is read at
        // dImageSize, the end of the main image.
        if (sHeader.dNextImageHeaderOffset != 0) {
            MPI_EXT_IMAGE_HEADER sExt;
            std::memcpy(&sExt, &abImage[sHeader.dImageSize], sizeof sExt);
            // The model is expected to hold the extension's size at its load address plus 8.
            EXPECT_EQ(ioc->IocMemory(sExt.dLoadStartAddress + 8), sExt.dImageSize);
        }
        // The diagnostic window reads back what was loaded.
        uint32_t adWords[16] = {};
        // Reads 16 dwords from the load start and compares them with the image's first 64 bytes.
        ReadLSIDiagMemory(LSI_IOC_DRIVE, sHeader.dLoadStartAddress, 16, adWords);
        EXPECT_EQ(std::memcmp(adWords, abImage.data(), sizeof adWords), 0);
    }
    // One diagnostic load per revision, two in all.
    EXPECT_EQ(ioc->diagnosticLoads(), 2u);
}

TEST_F(MpiInterfaceTest, BrokenImageLeavesTheIocDown) {
    std::vector<uint8_t> abImage = Image(4);
    // The download call itself still succeeds; the broken image shows only as WaitReady returning
    // 0 and the model in Fault.
    abImage[100] ^= 1;  // checksum no longer holds
    ASSERT_EQ(bLSIDownloadFirmware(LSI_IOC_DRIVE, abImage.data(), TRUE), STATUS_OK);
    EXPECT_EQ(bLSIWaitReady(LSI_IOC_DRIVE, 1000), 0);
    EXPECT_EQ(ioc->state(), sim::SasController::State::Fault);
}

// Each case patches one size field so that a region would be empty, too small or outside the
// image; the download must return 0 before any unlock attempt, leaving the model Ready.
TEST_F(MpiInterfaceTest, ImageHeadersPointingOutsideTheImageAreRefused) {
    const MPI_FW_IMAGE_HEADER sHeader = Header(Image(8));
    // The extension header starts where the main image ends, so dExt plus a field's offset
    // addresses that field of the extension.
    const size_t dExt = sHeader.dImageSize;
    struct Case {
        const char* pszName;
        size_t dOffset;
        uint32_t dValue;
    } aCases[] = {
        {"main image too large", offsetof(MPI_FW_IMAGE_HEADER, dImageSize), LSI_MAX_FIRMWARE_IMAGE_BYTES + 4},
        {"main image shorter than its header", offsetof(MPI_FW_IMAGE_HEADER, dImageSize), 8},
        {"extension runs past the end", dExt + offsetof(MPI_EXT_IMAGE_HEADER, dImageSize), LSI_MAX_FIRMWARE_IMAGE_BYTES},
        {"empty extension", dExt + offsetof(MPI_EXT_IMAGE_HEADER, dImageSize), 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        std::vector<uint8_t> abImage = Image(8);
        // Padding to the maximum size keeps every patched offset inside the vector.
        abImage.resize(LSI_MAX_FIRMWARE_IMAGE_BYTES);
        PutWord(abImage, c.dOffset, c.dValue);
        EXPECT_EQ(bLSIDownloadFirmware(LSI_IOC_DRIVE, abImage.data(), TRUE), 0);
    }
    EXPECT_EQ(ioc->unlockAttempts(), 0u);
    EXPECT_EQ(ioc->state(), sim::SasController::State::Ready);
}

// With the diagnostic register held locked, a download makes 20 unlock attempts, taking 2000 ms or
// more in all, and fails; a hard reset then makes 20 more and fails, and the model stays Ready.
TEST_F(MpiInterfaceTest, UnlockGivesUpAfterTwentyTries) {
    ioc->faults.diagLocked = true;
    std::vector<uint8_t> abImage = Image(8);
    uint64_t lStart = NowMs();
    EXPECT_EQ(bLSIDownloadFirmware(LSI_IOC_DRIVE, abImage.data(), TRUE), 0);
    EXPECT_EQ(ioc->unlockAttempts(), 20u);
    // 20 tries in no less than 2000 ms works out to at least 100 ms per try on average.
    EXPECT_GE(NowMs() - lStart, 2000u);
    EXPECT_EQ(bLSIHardResetIOC(LSI_IOC_DRIVE), 0);
    EXPECT_EQ(ioc->unlockAttempts(), 40u);
    EXPECT_EQ(ioc->state(), sim::SasController::State::Ready);
}

// After a hard reset the IOC stays in Reset and never reports ready on its own; only a diagnostic
// load brings it up again.
TEST_F(MpiInterfaceTest, HardResetLeavesTheIocStopped) {
    ASSERT_EQ(bLSIHardResetIOC(LSI_IOC_DRIVE), STATUS_OK);
    EXPECT_EQ(bLSIWaitReady(LSI_IOC_DRIVE, 500), 0);
    EXPECT_EQ(ioc->state(), sim::SasController::State::Reset);
    // A diagnostic load releases it.
    std::vector<uint8_t> abImage = Image(4);
    ASSERT_EQ(bLSIDownloadFirmware(LSI_IOC_DRIVE, abImage.data(), TRUE), STATUS_OK);
    EXPECT_EQ(bLSIWaitReady(LSI_IOC_DRIVE, 500), STATUS_OK);
}

TEST_F(MpiInterfaceTest, UploadReturnsTheLoadedImage) {
    std::vector<uint8_t> abImage = Image(4);
    ASSERT_EQ(bLSIDownloadFirmware(LSI_IOC_DRIVE, abImage.data(), TRUE), STATUS_OK);
    ASSERT_EQ(bLSIWaitReady(LSI_IOC_DRIVE, 1000), STATUS_OK);
    BUFFER_HANDLE dBuffer = Pages(2);
    // Uploads 4096 bytes into two pages; they must match the first 4096 bytes of the image just
    // loaded.
    ASSERT_EQ(bLSIUploadFirmware(LSI_IOC_DRIVE, 4096, dBuffer), STATUS_OK);
    EXPECT_EQ(std::memcmp(Bytes(dBuffer), abImage.data(), 4096), 0);
}

// Reads manufacturing page 5, changes two fields, writes the page back and reads it again; SAS IO
// unit page 1 then goes the same way through the extended-page form, checked against the model's
// stored copy.
TEST_F(MpiInterfaceTest, ConfigPagesRoundTripByHandshake) {
    BUFFER_HANDLE dBuffer = Pages(1);
    uint32_t dLength = 0;
    uint16_t wStatus = 0;
    ASSERT_EQ(bLSIConfigPageRead(LSI_IOC_DRIVE, FALSE, FALSE, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, 5,
                                 MPI_CONFIG_PAGETYPE_MANUFACTURING, 0, dBuffer, 4096, &dLength, &wStatus),
              STATUS_OK);
    EXPECT_EQ(wStatus, MPI_IOCSTATUS_SUCCESS);
    ASSERT_EQ(dLength, sizeof(MPI_MANUFACTURING_PAGE_5));
    // The fill before the read covers the page and no more.
    uint32_t dAfter;
    std::memcpy(&dAfter, Bytes(dBuffer) + dLength, 4);
    EXPECT_NE(dAfter, 0x12345678u);

    auto* psPage = reinterpret_cast<MPI_MANUFACTURING_PAGE_5*>(Bytes(dBuffer));
    psPage->dSasAddressLow = 0x11223344;
    psPage->dSasAddressHigh = 0x50000000;
    ASSERT_EQ(bLSIConfigPageWrite(LSI_IOC_DRIVE, FALSE, FALSE, MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT, 5,
                                  MPI_CONFIG_PAGETYPE_MANUFACTURING, 0, dBuffer, 4096, &wStatus),
              STATUS_OK);
    // Clears the first 64 bytes so that the values checked next can only come from the second
    // read.
    std::memset(Bytes(dBuffer), 0, 64);
    ASSERT_EQ(bLSIConfigPageRead(LSI_IOC_DRIVE, FALSE, FALSE, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, 5,
                                 MPI_CONFIG_PAGETYPE_MANUFACTURING, 0, dBuffer, 4096, &dLength, &wStatus),
              STATUS_OK);
    EXPECT_EQ(psPage->dSasAddressLow, 0x11223344u);
    EXPECT_EQ(psPage->dSasAddressHigh, 0x50000000u);

    // An extended page travels the same way.
    ASSERT_EQ(bLSIConfigPageRead(LSI_IOC_DRIVE, TRUE, FALSE, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, 1,
                                 MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, 0, dBuffer, 4096, &dLength, &wStatus),
              STATUS_OK);
    EXPECT_EQ(dLength, sizeof(MPI_SAS_IO_UNIT_PAGE_1));
    auto* psUnit = reinterpret_cast<MPI_SAS_IO_UNIT_PAGE_1*>(Bytes(dBuffer));
    EXPECT_EQ(psUnit->bNumPhys, 8);
    // Phy 7's link-rate byte; the check below finds it at asPhy + 7 * 12 + 3 = asPhy + 87, which
    // implies 12-byte phy entries with this field at byte 3 of each.
    psUnit->asPhy[7].bMaxMinLinkRate = 0x98;
    ASSERT_EQ(bLSIConfigPageWrite(LSI_IOC_DRIVE, TRUE, FALSE, MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT, 1,
                                  MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, 0, dBuffer, 4096, &wStatus),
              STATUS_OK);
    std::vector<uint8_t> abStored = ioc->Page(MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, 1);
    EXPECT_EQ(abStored[offsetof(MPI_SAS_IO_UNIT_PAGE_1, asPhy) + 7 * 12 + 3], 0x98);
}

// A 64-byte buffer is too small for SAS IO unit page 1: the read returns 0 with length 0 and
// leaves all 256 filled bytes at 0xEE, and the write returns 0 without changing the stored page.
TEST_F(MpiInterfaceTest, ConfigPageLargerThanTheBufferFails) {
    BUFFER_HANDLE dBuffer = Pages(1);
    std::memset(Bytes(dBuffer), 0xEE, 256);
    uint32_t dLength = 5;
    uint16_t wStatus = 0;
    EXPECT_EQ(bLSIConfigPageRead(LSI_IOC_DRIVE, TRUE, FALSE, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, 1,
                                 MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, 0, dBuffer, 64, &dLength, &wStatus),
              0);
    EXPECT_EQ(dLength, 0u);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(Bytes(dBuffer)[i], 0xEE) << i;
    EXPECT_EQ(bLSIConfigPageWrite(LSI_IOC_DRIVE, TRUE, FALSE, MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT, 1,
                                  MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, 0, dBuffer, 64, &wStatus),
              0);
    // A zero at byte 20 of the stored page shows none of the 0xEE buffer reached it.
    EXPECT_EQ(ioc->Page(MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, 1)[20], 0);
}

// Both an injected error and a missing page still return STATUS_OK from the call; the IOC status
// comes back in wStatus and the length is set to 0 (it was seeded with 5).
TEST_F(MpiInterfaceTest, ConfigErrorStatusComesBackToTheCaller) {
    BUFFER_HANDLE dBuffer = Pages(1);
    uint32_t dLength = 5;
    uint16_t wStatus = 0;
    struct Case {
        uint16_t wInjected;
        uint8_t bPageNumber;
        uint16_t wExpected;
    } aCases[] = {
        {MPI_IOCSTATUS_CONFIG_INVALID_DATA, 5, MPI_IOCSTATUS_CONFIG_INVALID_DATA},
        {0, 9, MPI_IOCSTATUS_CONFIG_INVALID_PAGE},  // no such page
    };
    for (const Case& c : aCases) {
        // Zero injects nothing, so the second case depends only on page 9 not existing.
        ioc->faults.configStatus = c.wInjected;
        EXPECT_EQ(bLSIConfigPageRead(LSI_IOC_DRIVE, FALSE, FALSE, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, c.bPageNumber,
                                     MPI_CONFIG_PAGETYPE_MANUFACTURING, 0, dBuffer, 4096, &dLength, &wStatus),
                  STATUS_OK);
        EXPECT_EQ(wStatus, c.wExpected);
        EXPECT_EQ(dLength, 0u);
    }
}

// The model never answers port enable; the call must return 0 no sooner than its 3000 ms deadline
// and less than 100 ms after it.
TEST_F(MpiInterfaceTest, PortEnableThatNeverAnswersEndsAtItsDeadline) {
    ioc->faults.portEnableSilent = true;
    uint64_t lStart = NowMs();
    EXPECT_EQ(bLSIPortEnable(LSI_IOC_DRIVE, 0, 3000), 0);
    EXPECT_GE(NowMs() - lStart, 3000u);
    EXPECT_LT(NowMs() - lStart, 3100u);
}

// Turns on events and sends a bus reset, then checks that a FACTS handshake still succeeds after
// the reset's unread reply.
TEST_F(MpiInterfaceTest, EventNotificationAndBusReset) {
    EXPECT_EQ(bLSIEventNotificationOn(LSI_IOC_DRIVE), STATUS_OK);
    EXPECT_TRUE(ioc->eventsOn());
    EXPECT_EQ(bLSISendBusReset(LSI_IOC_DRIVE), STATUS_OK);
    // The bus reset's unread reply does not stand in the way of the next one.
    MPI_IOC_FACTS_REPLY sReply{};
    EXPECT_EQ(Facts(&sReply, 20), STATUS_OK);
}

// EnterFault puts the fault state in the top four bits of the register at the drive base and the
// code 0x1234 in its low 16 bits; the timed handshake and WaitReady then both return 0.
TEST_F(MpiInterfaceTest, FaultedIocRefusesHandshakes) {
    ioc->EnterFault(0x1234);
    EXPECT_EQ(Reg32Read(LSI_DRIVE_REGISTER_BASE) >> 28, MPI_IOC_STATE_FAULT);
    EXPECT_EQ(Reg32Read(LSI_DRIVE_REGISTER_BASE) & 0xFFFF, 0x1234u);
    MPI_SIMPLE_REQUEST sRequest{};
    sRequest.bFunction = MPI_FUNCTION_IOC_FACTS;
    MPI_IOC_FACTS_REPLY sReply{};
    EXPECT_EQ(bLSIHandshakeTimed(LSI_IOC_DRIVE, &sRequest, 3, &sReply, 20, 100), 0);
    EXPECT_EQ(bLSIWaitReady(LSI_IOC_DRIVE, 100), 0);
}

// With FALSE the image is passed from a board buffer instead of by diagnostic load; the model's
// flash copy must equal the main image's first dImageSize bytes.
TEST_F(MpiInterfaceTest, DownloadByMessageHandsTheImageToTheIoc) {
    std::vector<uint8_t> abImage = Image(8);
    BUFFER_HANDLE dBuffer = Pages(2);
    // Copies the whole image into the two pages, so it must fit in them.
    std::memcpy(Bytes(dBuffer), abImage.data(), abImage.size());
    ASSERT_EQ(bLSIDownloadFirmware(LSI_IOC_DRIVE, Bytes(dBuffer), FALSE), STATUS_OK);
    uint32_t dSize = Header(abImage).dImageSize;
    ASSERT_EQ(ioc->flashImage().size(), dSize);
    EXPECT_EQ(std::memcmp(ioc->flashImage().data(), abImage.data(), dSize), 0);
}

}  // namespace

}  // namespace mpi_interface_test
}  // namespace
