// The range check of READ(16)/WRITE(16) at the edges of a logical drive, with
// block factors and with addresses and lengths whose scaled values would
// wrap, and the reserved-field check row by row.
#include <sstream>
#include <string>

#include "harness/config_test.h"
#include "config/ld_table.h"
#include "hw/scsi.h"
#include "target/command_access.h"
#include "target/command_checks.h"
#include "target/host_command_pool.h"

namespace target_test {
namespace {
namespace command_checks_test {
namespace {

using namespace fw;

// Fixture that gives each test one host command entry taken from the pool for the internal port.
// The helpers below write that entry's CDB, and the two checks read it back.
class CommandChecksTest : public harness::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // The pool is set up before the one-entry allocation. If the allocation fails, ASSERT_EQ
        // stops SetUp with a fatal failure, so no test body runs with a null m_psEntry.
        InitHostCommandPool();
        uint16_t wIndex = 0;
        ASSERT_EQ(bAllocTargetEntries(PORT_CODE_INTERNAL, 1, &m_psEntry, &wIndex, FALSE), STATUS_OK);
        m_psEntry->bPortCode = PORT_CODE_INTERNAL;
    }
    // Logical drive 0 of 1000 units of 512 bytes, logical drive 1 of
    // 4096-byte blocks on 100000 units.
    void MakeDrives() {
        // One rank holds both drives. In 512-byte units, drive 0 covers the first 1000 units, and
        // drive 1 takes 100000 units starting at unit 1000.
        AddRank(RAID_LEVEL_0, 2, 128, 1000000);
        AddLd({{0, 1000}});
        const uint16_t l = AddLd({{1000, 100000}});
        harness::s_sLive.asLd[l].wBlockSize = 4096;
        PresentAllExcept();
        ApplyStoredSettings(FALSE, TRUE);
        // The block factor is 4096 / 512 = 8. Every number in the wrap test depends on this
        // factor.
        ASSERT_EQ(bGetLogicalDriveBlockFactor(1), 8);
    }
    uint8_t* Cdb() { return pGetCommandCdb(m_psEntry); }
    void Set(std::initializer_list<uint8_t> ab) {
        // All 16 bytes are cleared before the opcode and fields are copied in. Without this, bits
        // left by an earlier case would reach the next check.
        std::memset(Cdb(), 0, 16);
        std::copy(ab.begin(), ab.end(), Cdb());
    }
    // Writes the 16-byte read/write layout: opcode in byte 0, 64-bit big-endian address in bytes
    // 2-9, and 32-bit big-endian block count in bytes 10-13. For example, address 992 ends with
    // bytes 8-9 = 03 E0.
    void SetReadWrite(uint8_t bOpcode, uint64_t lLba, uint32_t dBlocks) {
        Set({bOpcode});
        PutBe64(Cdb() + 2, lLba);
        PutBe32(Cdb() + 10, dBlocks);
    }
    struct Answer {
        uint8_t bResult, bKey, bAsc;
    };
    Answer Range(uint16_t wLd) {
        // 0xEE marks an output that the check never wrote. Every PASS row expects 0xEE, so a
        // successful check leaves key and ASC untouched.
        Answer s{0, 0xEE, 0xEE};
        uint8_t bAscq = 0xEE;
        s.bResult = bCheckLbaRange(m_psEntry, wLd, &s.bKey, &s.bAsc, &bAscq);
        if (s.bResult != STATUS_OK) {
            // Every refusal must leave the ASCQ at 0.
            EXPECT_EQ(bAscq, 0);
        }
        return s;
    }
    Answer Reserved() {
        Answer s{0, 0xEE, 0xEE};
        uint8_t bAscq = 0xEE;
        s.bResult = fIsCdbReservedFieldSet(m_psEntry, &s.bKey, &s.bAsc, &bAscq);
        return s;
    }
    KERNEL_ENTRY* m_psEntry = nullptr;
};

constexpr uint8_t PASS = STATUS_OK;

TEST_F(CommandChecksTest, RangeAtTheCapacityAndForLengthZero) {
    MakeDrives();
    struct Case {
        uint64_t lLba;
        uint32_t dBlocks;
        uint8_t bResult, bKey, bAsc;
    };
    // Drive 0 has blocks 0-999. 992 + 8 ends at 1000, exactly on the capacity, while 993 + 8 =
    // 1001 is one block too many. A zero length inside the drive gets result 0 with NO SENSE, not
    // PASS. ~0 - 3 + 8 wraps to 4, which must not count as inside. The 65536-block case starts at
    // 0, yet it gets INVALID FIELD rather than an out-of-range answer, so the length limit wins.
    const Case acCases[] = {
        {992, 8, PASS, 0xEE, 0xEE},                                    // ends on the last block
        {993, 8, 0, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE},      // one beyond
        {999, 0, 0, SENSE_NO_SENSE, 0},                                // length 0 inside: GOOD
        {1000, 0, 0, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE},     // length 0 outside
        {0, 1000, PASS, 0xEE, 0xEE},
        {~0ull - 3, 8, 0, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE},   // the end wraps
        {0, 65536, 0, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB},   // too long to serve
    };
    for (const Case& c : acCases) {
        SetReadWrite(SCSI_READ16, c.lLba, c.dBlocks);
        const Answer s = Range(0);
        EXPECT_EQ(s.bResult, c.bResult) << c.lLba << "+" << c.dBlocks;
        EXPECT_EQ(s.bKey, c.bKey) << c.lLba << "+" << c.dBlocks;
        EXPECT_EQ(s.bAsc, c.bAsc) << c.lLba << "+" << c.dBlocks;
        if (c.bResult != PASS) {
            // Bytes 12-13 are the low half of the block count. For 993 + 8 they held 0x0008 before
            // the check and must read 0 after it.
            EXPECT_EQ(wGetBe16(Cdb() + 12), 0) << "refused: no block count left";
        }
    }
}

TEST_F(CommandChecksTest, BlockFactorEightAndProductsThatWouldWrap) {
    MakeDrives();
    // 100000 units of 512 bytes hold 12500 blocks of 4096.
    struct Case {
        uint64_t lLba;
        uint32_t dBlocks;
        uint8_t bResult, bAsc;
    };
    // Drive 1 has 100000 / 8 = 12500 blocks, numbered 0-12499. A length of 8191 scales to 65528
    // units and passes, while 8192 scales to 65536 units and is refused. An address of 2^61 times
    // 8 is 2^64, which wraps to 0 in 64 bits. 2^61 + 1 wraps to 8, inside the drive even with
    // length 0. A length of 0x20000000 times 8 is 2^32, which wraps a 32-bit count to 0.
    const Case acCases[] = {
        {0, 8191, PASS, 0},
        {0, 8192, 0, ASC_INVALID_FIELD_IN_CDB},        // 65536 units
        {12499, 1, PASS, 0},
        {12500, 1, 0, ASC_LBA_OUT_OF_RANGE},
        {1ull << 61, 8, 0, ASC_LBA_OUT_OF_RANGE},      // address x 8 wraps to 0
        {(1ull << 61) + 1, 0, 0, ASC_LBA_OUT_OF_RANGE},
        {0, 0x20000000, 0, ASC_INVALID_FIELD_IN_CDB},  // length x 8 wraps to 0
    };
    for (const Case& c : acCases) {
        SetReadWrite(SCSI_WRITE16, c.lLba, c.dBlocks);
        const Answer s = Range(1);
        EXPECT_EQ(s.bResult, c.bResult) << c.lLba << "+" << c.dBlocks;
        // This test checks only the ASC on refusals, never the sense key.
        if (c.bResult != PASS) {
            EXPECT_EQ(s.bAsc, c.bAsc) << c.lLba << "+" << c.dBlocks;
        }
    }
}

TEST_F(CommandChecksTest, RangeRefusesReservedBitsAndOtherOpcodes) {
    MakeDrives();
    struct Case {
        uint8_t bOpcode, bByte, bBits;
        uint8_t bResult;
    };
    // Byte 1 bits 0x02 and 0x04 are refused, while 0xF9 (every other bit) passes. Byte 14 bit 0x01
    // and byte 15 bit 0x08 are refused, while byte 15 bits 0x07 pass. READ(10) is refused with no
    // reserved bit set.
    const Case acCases[] = {
        {SCSI_WRITE16, 1, 0x02, 0}, {SCSI_WRITE16, 1, 0x04, 0}, {SCSI_READ16, 14, 0x01, 0},
        {SCSI_READ16, 15, 0x08, 0}, {SCSI_READ16, 1, 0xF9, PASS}, {SCSI_READ16, 15, 0x07, PASS},
        {SCSI_WRITE_AND_VERIFY16, 1, 0x02, 0}, {SCSI_READ10, 0, 0, 0},
    };
    for (const Case& c : acCases) {
        SetReadWrite(c.bOpcode, 0, 8);
        // OR keeps the address and length already written. Bytes 1, 14 and 15 are otherwise zero.
        Cdb()[c.bByte] |= c.bBits;
        const Answer s = Range(0);
        EXPECT_EQ(s.bResult, c.bResult) << int(c.bOpcode) << " byte " << int(c.bByte);
        if (c.bResult != PASS) {
            EXPECT_EQ(s.bAsc, ASC_INVALID_FIELD_IN_CDB);
        }
    }
}

// The rows as the command set defines them: "byte" must be zero whole,
// "byte:mask" in the bits of the mask; "?flagbyte:bit first-last" names the
// bytes that must be zero while that flag bit is clear.
struct Row {
    uint8_t bOpcode;
    const char* pszFields;
};
// Example: "1:1F 2 3 4 5:F8" refuses byte 1 bits 0x1F, any bit of bytes 2-4, and byte 5 bits 0xF8.
// Opcodes missing from this table are expected to be refused as invalid opcodes.
const Row s_asRows[] = {
    {0x00, "1:1F 2 3 4 5:F8"},
    {0x01, "1:1F 2 3 4 5:F8"},
    {0x03, "1:1F 2 3 5:F8"},
    {0x12, "1:1E 5:F8"},   // the allocation length is bytes 3-4
    {0x15, "1:EE 2 3 5:FC"},
    {0x1A, "1:17 3 5:FC"},
    {0x1B, "1:1E 2 3 4:FE 5:F8"},
    {0x1C, "1:1E 5:F8"},
    {0x1D, "1:08 2 5:F8"},
    {0x25, "1:1C 6 7 8:FE 9:F8 ?8:01 2-5"},
    {0x2B, "1:1F 6 7 8 9:F8"},
    {0x2F, "1:0C 6 9:F8"},
    {0x35, "1:0C 6"},
    {0x37, "2:E0 3 4 5 6 9"},
    {0x3B, "1:F0 9:FC"},   // the mode is bits 0-3, so that the echo modes 10 and 11 pass
    {0x3C, "1:F0 9:FC"},
    {0x55, "1:EE 2 3 4 5 6 9:FC"},
    {0x56, "1:0D 4 5 6 9:FC"},
    {0x57, "1:0D 4 5 6 7 9:FC"},
    {0x5A, "1:07 3 4 5 6 9:FC"},
    {0x5E, "1:E0 2 3 4 5 6 9"},
    {0x5F, "1:E0 3 4 5 6 9"},
    {0x8B, "1:1F 10 11 12 13 14 15:F8"},   // SEEK(6) and SEEK(10) as their handler sees them
    {0x8F, "1:E8 14 15:F8"},
    {0x9E, "1:E0 14:FC ?14:01 2-9"},
    {0xA0, "1 2 3 4 5 10 11:FC"},
    {0xA3, "1:E7 2"},
    {0xA4, "1:E7"},
};

struct ParsedRow {
    uint8_t abMask[16] = {};
    // -1 means the row has no conditional group. iLast = -1 is below iFirst = 0, so the default
    // group is empty.
    int iFlagByte = -1;
    uint8_t bFlagBit = 0;
    int iFirst = 0, iLast = -1;
};

// Tokens are split on whitespace. Byte numbers and ranges are decimal, while masks and the flag
// bit are hex. Tracing "?8:01 2-5": the flag byte is 8, the flag bit is 0x01, and the next token
// gives bytes 2-5. Text that stoi cannot read throws std::invalid_argument.
ParsedRow Parse(const char* psz) {
    ParsedRow s;
    std::istringstream in(psz);
    std::string w;
    while (in >> w) {
        if (w[0] == '?') {
            // w.find(':') - 1 is the length of the digits between '?' and ':'.
            s.iFlagByte = std::stoi(w.substr(1, w.find(':') - 1));
            s.bFlagBit = static_cast<uint8_t>(std::stoi(w.substr(w.find(':') + 1), nullptr, 16));
            in >> w;
            s.iFirst = std::stoi(w.substr(0, w.find('-')));
            s.iLast = std::stoi(w.substr(w.find('-') + 1));
        } else if (w.find(':') == std::string::npos) {
            s.abMask[std::stoi(w)] = 0xFF;
        } else {
            s.abMask[std::stoi(w.substr(0, w.find(':')))] =
                static_cast<uint8_t>(std::stoi(w.substr(w.find(':') + 1), nullptr, 16));
        }
    }
    return s;
}

// For every row, each bit of bytes 1-15 is set alone. The check must refuse exactly when the row's
// mask covers that bit, or, while the flag is clear, when the byte is in the group. Example for
// 0x9E: byte 5 bit 0x01 is refused only with the flag clear, and byte 14 bit 0x04 is refused
// either way.
TEST_F(CommandChecksTest, EveryReservedFieldRowBitByBit) {
    for (const Row& r : s_asRows) {
        const ParsedRow p = Parse(r.pszFields);
        const bool fConditional = p.iFlagByte >= 0;
        auto Check = [&](uint8_t bByte, uint8_t bBit, bool fFlagSet, bool fRefused) {
            Set({r.bOpcode});
            // The flag goes in first, so the tested bit is added to it rather than replacing it.
            if (fFlagSet) Cdb()[p.iFlagByte] |= p.bFlagBit;
            Cdb()[bByte] |= bBit;
            const Answer s = Reserved();
            if (fRefused) {
                EXPECT_EQ(s.bResult, 0) << std::hex << int(r.bOpcode) << " byte " << int(bByte) << " bit " << int(bBit);
                EXPECT_EQ(s.bKey, SENSE_ILLEGAL_REQUEST);
                EXPECT_EQ(s.bAsc, ASC_INVALID_FIELD_IN_CDB);
            } else {
                EXPECT_EQ(s.bResult, PASS) << std::hex << int(r.bOpcode) << " byte " << int(bByte) << " bit "
                                           << int(bBit) << (fFlagSet ? " flag set" : "");
            }
        };
        for (uint8_t bByte = 1; bByte < 16; bByte++) {
            // Shifting 0x80 left and casting gives 0, which ends the walk after eight bits.
            for (uint8_t bBit = 1; bBit != 0; bBit = static_cast<uint8_t>(bBit << 1)) {
                const bool fInGroup = fConditional && bByte >= p.iFirst && bByte <= p.iLast;
                const bool fIsFlag = fConditional && bByte == p.iFlagByte && bBit == p.bFlagBit;
                // Setting the flag bit alone is the flag-set case with nothing else set, so it is
                // skipped here.
                if (fIsFlag) continue;
                const bool fMasked = (p.abMask[bByte] & bBit) != 0;
                Check(bByte, bBit, false, fMasked || fInGroup);
                // With the flag set, the group bytes are free, so only the mask decides.
                if (fConditional) Check(bByte, bBit, true, fMasked);
            }
        }
    }
}

TEST_F(CommandChecksTest, OpcodesOutsideTheTableAreInvalid) {
    // The counter is uint16_t so the loop can reach 256; a uint8_t counter would never end.
    for (uint16_t w = 0; w < 256; w++) {
        bool fKnown = false;
        for (const Row& r : s_asRows) fKnown |= r.bOpcode == w;
        if (fKnown) continue;
        Set({static_cast<uint8_t>(w)});
        const Answer s = Reserved();
        EXPECT_EQ(s.bResult, 0) << std::hex << w;
        EXPECT_EQ(s.bAsc, ASC_INVALID_OPCODE) << std::hex << w;
    }
}

}  // namespace
}  // namespace command_checks_test
}  // namespace
}  // namespace target_test
