// The accelerator model: its arithmetic against a byte-by-byte reference
// for every length and for a destination that is also a source, and the
// status it ends a bad chain with.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "hw/hw.h"
#include "hw/xor_accelerator.h"
#include "sim/board.h"
#include "sim/xor_accelerator.h"

namespace {
namespace xor_accelerator_test {
namespace {

// Multiplies in GF(2^8) by shift and add, reducing by 0x11D. For each set bit of b, the current
// shifted a is XORed into r. Example: 0x80 times 2 shifts x to 0x100, which reduces to 0x1D, so
// the result is 0x1D.
uint8_t RefMul(uint8_t a, uint8_t b) {
    unsigned r = 0, x = a;
    for (unsigned y = b; y; y >>= 1) {
        if (y & 1) r ^= x;
        x <<= 1;
        // Reducing here after every shift keeps x under 0x100, so each XOR into r stays within one
        // byte.
        if (x & 0x100) x ^= 0x11D;
    }
    return uint8_t(r);
}

TEST(XorAcceleratorTest, ArithmeticMatchesTheReferenceAtEveryLengthAndAlias) {
    std::mt19937 rng(3);
    const unsigned n = 5;
    const uint8_t mults[n] = {1, 2, 0x8E, 0xFF, 0};
    // The lengths sit just below, at and just above 32 and 2048, with one short and one long
    // length added.
    for (uint32_t length : {1u, 31u, 32u, 33u, 2047u, 2048u, 2049u, 5000u}) {
        std::vector<std::vector<uint8_t>> src(n, std::vector<uint8_t>(length));
        for (auto& v : src)
            for (auto& b : v) b = uint8_t(rng());
        std::vector<uint8_t> refP(length), refQ(length);
        // Reference P is the XOR of all five sources. Reference Q XORs each source times its
        // multiplier, so multiplier 0 drops source 4 from Q and multiplier 1 adds source 0
        // unchanged.
        for (uint32_t o = 0; o < length; ++o) {
            for (unsigned i = 0; i < n; ++i) {
                refP[o] ^= src[i][o];
                refQ[o] ^= RefMul(mults[i], src[i][o]);
            }
        }
        const uint8_t* s[n];
        for (unsigned i = 0; i < n; ++i) s[i] = src[i].data();
        std::vector<uint8_t> p(length), q(length);
        sim::gf::Pq(p.data(), q.data(), s, mults, n, length);
        EXPECT_EQ(p, refP) << length;
        EXPECT_EQ(q, refQ) << length;
        // p already equals refP here, so an Xor that accumulated into its destination would leave
        // zeros. Matching refP shows that it overwrites.
        sim::gf::Xor(p.data(), s, n, length);
        EXPECT_EQ(p, refP) << length;
        // Q written over the first source, P over the last.
        std::vector<uint8_t> first = src[0], last = src[n - 1];
        // The sources now point at copies, so writing Q and P changes live inputs during the call.
        // The result must still match the reference taken from the original bytes.
        s[0] = first.data();
        s[n - 1] = last.data();
        sim::gf::Pq(last.data(), first.data(), s, mults, n, length);
        EXPECT_EQ(first, refQ) << length;
        EXPECT_EQ(last, refP) << length;
    }
}

// The update form in one pass gives what Q then P in two give: with its
// own buffers, written over old P and old Q, P and Q in one buffer (P
// last), and Q over the new data (which P then reads).
TEST(XorAcceleratorTest, UpdateMatchesTheReferenceAtEveryLengthAndAlias) {
    std::mt19937 rng(5);
    // All six regions sit back to back in one buffer of kRegions times length bytes.
    enum : unsigned { kNew, kOld, kOldP, kOldQ, kP, kQ, kRegions };
    struct Case {
        unsigned p, q;
    };
    for (uint32_t length : {1u, 31u, 32u, 33u, 4096u, 5000u}) {
        // The cases are separate outputs, outputs over old P and old Q, both outputs in kP, and Q
        // over kNew.
        for (const Case c : {Case{kP, kQ}, Case{kOldP, kOldQ}, Case{kP, kP}, Case{kP, kNew}}) {
            for (uint8_t m : {uint8_t{1}, uint8_t{0x8E}}) {
                std::vector<uint8_t> mem(kRegions * length);
                for (auto& b : mem) b = uint8_t(rng());
                std::vector<uint8_t> ref = mem;
                const auto at = [&](std::vector<uint8_t>& v, unsigned region) { return v.data() + region * length; };
                std::vector<uint8_t> piece(length);
                // The reference writes Q before computing P. In the kP,kNew case P therefore reads
                // the new Q in place of the new data, and the one-pass call must give the same
                // bytes.
                for (uint32_t o = 0; o < length; ++o)
                    piece[o] = RefMul(m, at(ref, kNew)[o]) ^ RefMul(m, at(ref, kOld)[o]) ^ at(ref, kOldQ)[o];
                std::memcpy(at(ref, c.q), piece.data(), length);
                for (uint32_t o = 0; o < length; ++o)
                    piece[o] = at(ref, kNew)[o] ^ at(ref, kOld)[o] ^ at(ref, kOldP)[o];
                std::memcpy(at(ref, c.p), piece.data(), length);
                const uint8_t* s[4] = {at(mem, kNew), at(mem, kOld), at(mem, kOldP), at(mem, kOldQ)};
                sim::gf::PqUpdate(at(mem, c.p), at(mem, c.q), s, m, length);
                // Comparing the whole buffer also shows that no region besides the two
                // destinations changed.
                EXPECT_EQ(mem, ref) << length << " P " << c.p << " Q " << c.q << " m " << unsigned(m);
            }
        }
    }
}

TEST(XorAcceleratorTest, ABadChainEndsWithAnErrorAndRaisesTheLine) {
    sim::Board board;
    auto& aau = board.xorAccelerator();
    const uint32_t base = board.memory().bank0Address();
    auto* d = reinterpret_cast<fw::AAU_DESCRIPTOR*>(board.memory().Translate(base, sizeof(fw::AAU_DESCRIPTOR)));
    std::memset(d, 0, sizeof *d);
    d->dControl = fw::aauSourceBits(2) | fw::AAU_CONTROL_TRANSFER | fw::AAU_CONTROL_INTERRUPT;
    d->dByteCount = 512;
    d->dDestination = fw::CPU_ADDRESS{base + 4096};
    d->asSource[0].dAddress = fw::CPU_ADDRESS{base + 8192};
    // The second source address is outside the board's memory, and the chain ends with a bus
    // abort.
    d->asSource[1].dAddress = fw::CPU_ADDRESS{0xDEADBEEF};
    fw::Reg32Write(fw::AAU_REG_NEXT_DESCRIPTOR, base);
    fw::Reg32Write(fw::AAU_REG_CONTROL, fw::AAU_CONTROL_ENABLE);
    // The status reads active right after enabling, before the clock has advanced.
    EXPECT_TRUE(fw::Reg32Read(fw::AAU_REG_STATUS) & fw::AAU_STATUS_ACTIVE);
    board.clock().AdvanceTo(board.clock().Now() + 1'000'000);
    EXPECT_EQ(fw::Reg32Read(fw::AAU_REG_STATUS), fw::AAU_STATUS_BUS_ABORT);
    EXPECT_TRUE(board.intc().Line(fw::AAU_INTERRUPT_REGISTER, fw::AAU_INTERRUPT_BIT));
    // Writing the abort bit back to status lowers the interrupt line, as the next check shows.
    fw::Reg32Write(fw::AAU_REG_STATUS, fw::AAU_STATUS_BUS_ABORT);
    EXPECT_FALSE(board.intc().Line(fw::AAU_INTERRUPT_REGISTER, fw::AAU_INTERRUPT_BIT));
    // A control word without the transfer bits cannot run.
    d->asSource[1].dAddress = fw::CPU_ADDRESS{base + 8192};
    // The transfer bit is dropped while the source is valid again, so only the control word can
    // cause the descriptor error.
    d->dControl = fw::aauSourceBits(2) | fw::AAU_CONTROL_INTERRUPT;
    fw::Reg32Write(fw::AAU_REG_CONTROL, fw::AAU_CONTROL_ENABLE);
    board.clock().AdvanceTo(board.clock().Now() + 1'000'000);
    EXPECT_EQ(fw::Reg32Read(fw::AAU_REG_STATUS), fw::AAU_STATUS_DESCRIPTOR_ERROR);
    // Both runs are counted, even though each ended with an error.
    EXPECT_EQ(aau.chainsRun(), 2u);
}

}  // namespace

}  // namespace xor_accelerator_test
}  // namespace
