/*
 * Models the accelerator: the firmware writes a chain address and sets enable, and Start runs the
 * whole descriptor chain at once against board memory while summing a time cost. It then arms a
 * clock event, and Finish publishes the chain's status after that delay. Each descriptor does a
 * plain XOR, a P+Q (Q is a GF(2^8) sum with a multiplier per source), or an update of P and Q from
 * new and old data. The gf functions do the arithmetic. An AVX2 pass, chosen at run time, covers
 * the leading whole vectors, and the byte loops finish the rest. Overlap checks choose between
 * one-pass and ordered two-pass forms.
 */
#include "sim/xor_accelerator.h"

// The host's 256-bit vectors where it is an x86 processor; elsewhere (ARM)
// the portable loops do the whole of every operation.
#if defined(__x86_64__) || defined(__i386__)
#define SIM_XOR_AVX2 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/board.h"

namespace sim {

namespace gf {

namespace {

// Builds GF(2^8) from powers of 2: x doubles each step and is reduced by 0x11D when it reaches bit
// 8, so the 255 powers give every non-zero byte. exp is stored twice, so log[a]+log[b] (at most
// 508) needs no modulo. For example, 2*0x80 gives 0x100 ^ 0x11D = 0x1D.
struct Tables {
    uint8_t mul[256][256];
    Tables() {
        uint8_t exp[512];
        uint8_t log[256] = {};
        unsigned x = 1;
        for (unsigned i = 0; i < 255; ++i) {
            exp[i] = exp[i + 255] = static_cast<uint8_t>(x);
            log[x] = static_cast<uint8_t>(i);
            x <<= 1;
            if (x & 0x100) x ^= 0x11D;
        }
        for (unsigned a = 0; a < 256; ++a)
            for (unsigned b = 0; b < 256; ++b)
                mul[a][b] = a == 0 || b == 0 ? 0 : exp[log[a] + log[b]];
    }
};

// Built once, on first use.
const Tables& T() {
    static const Tables t;
    return t;
}

// Starts at `from`, so it finishes whatever the vector pass left. Every source is read at an
// offset before dst is written there, so dst may be one of the sources.
void XorScalar(uint8_t* dst, const uint8_t* const* s, unsigned n, uint32_t from, uint32_t length) {
    for (uint32_t o = from; o < length; ++o) {
        uint8_t v = 0;
        for (unsigned i = 0; i < n; ++i) v ^= s[i][o];
        dst[o] = v;
    }
}

// P is the plain XOR and Q the XOR of each byte times its multiplier; a null p skips P. For
// example, sources 0x01 and 0x02 with multipliers 1 and 2 give P = 0x03 and Q = 0x01 ^ 0x04 =
// 0x05.
void PqScalar(uint8_t* p, uint8_t* q, const uint8_t* const* s, const uint8_t* m, unsigned n, uint32_t from,
              uint32_t length) {
    const Tables& t = T();
    for (uint32_t o = from; o < length; ++o) {
        uint8_t vp = 0, vq = 0;
        for (unsigned i = 0; i < n; ++i) {
            vp ^= s[i][o];
            vq ^= t.mul[m[i]][s[i][o]];
        }
        if (p) p[o] = vp;
        q[o] = vq;
    }
}

// Compares half-open ranges of `length` bytes. A null a never overlaps, so a suppressed P passes
// every check.
bool Overlaps(const uint8_t* a, const uint8_t* b, uint32_t length) {
    return a != nullptr && a < b + length && b < a + length;
}

// The same buffer, or none of it.
bool SameOrApart(const uint8_t* a, const uint8_t* b, uint32_t length) { return a == b || !Overlaps(a, b, length); }

// Sources are new data, old data, old P and old Q. With d = new ^ old, P' = old P ^ d and Q' = old
// Q ^ m*d. All four sources are read at an offset before p and q are written there.
void PqUpdateScalar(uint8_t* p, uint8_t* q, const uint8_t* const* s, uint8_t m, uint32_t from, uint32_t length) {
    const uint8_t* mul = T().mul[m];
    for (uint32_t o = from; o < length; ++o) {
        const uint8_t d = s[0][o] ^ s[1][o];
        const uint8_t vp = d ^ s[2][o];
        q[o] = s[3][o] ^ mul[d];
        p[o] = vp;
    }
}

#ifdef SIM_XOR_AVX2
// 128 bytes per step in four registers. The returned offset is where the byte loop starts, so a
// length of 300 does 256 here and 44 in XorScalar. Starting from s[0] needs n >= 1.
__attribute__((target("avx2"))) uint32_t XorAvx2(uint8_t* dst, const uint8_t* const* s, unsigned n,
                                                 uint32_t length) {
    uint32_t o = 0;
    for (; o + 128 <= length; o += 128) {
        __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[0] + o));
        __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[0] + o + 32));
        __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[0] + o + 64));
        __m256i a3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[0] + o + 96));
        for (unsigned i = 1; i < n; ++i) {
            const uint8_t* b = s[i] + o;
            a0 = _mm256_xor_si256(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
            a1 = _mm256_xor_si256(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32)));
            a2 = _mm256_xor_si256(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 64)));
            a3 = _mm256_xor_si256(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 96)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + o), a0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + o + 32), a1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + o + 64), a2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + o + 96), a3);
    }
    return o;
}

// Split-nibble multiplication: c * v = low[v & 15] ^ high[v >> 4], each a
// 16-byte table (held twice, once per 128-bit lane) looked up with one byte
// shuffle per 32 bytes.  Every multiplier's two tables fill one cache line,
// made once: a chain loads one line a source, where building the tables
// out of the byte table touched seventeen of its lines a source.
struct NibbleLines {
    // Bytes 0..31 hold the low-nibble products twice and 32..63 the high-nibble products twice,
    // because the byte shuffle looks up within each 128-bit lane. The 64-byte alignment lets the
    // loops load each half with aligned loads.
    alignas(64) uint8_t line[256][64];
    NibbleLines() {
        const Tables& g = T();
        for (unsigned c = 0; c < 256; ++c) {
            for (unsigned x = 0; x < 16; ++x) {
                // For c=2 and v=0x35, the low half gives mul[2][5]=0x0A and the high half
                // mul[2][0x30]=0x60, so the product is 0x6A.
                line[c][x] = line[c][x + 16] = g.mul[c][x];
                line[c][x + 32] = line[c][x + 48] = g.mul[c][x << 4];
            }
        }
    }
};

const uint8_t* NibbleLine(uint8_t c) {
    static const NibbleLines lines;
    return lines.line[c];
}

// Only the first n entries are set, one line per source's multiplier.
struct NibbleTables {
    const uint8_t* t[fw::AAU_MAX_SOURCES];
    NibbleTables(const uint8_t* m, unsigned n) {
        for (unsigned i = 0; i < n; ++i) t[i] = NibbleLine(m[i]);
    }
};

// The low nibble and the shifted, masked high nibble (the mask drops bits shifted in from the
// neighbouring byte) index the two tables. The two products are XORed.
__attribute__((target("avx2"))) inline __m256i MulVector(__m256i d, __m256i lo, __m256i hi, __m256i nibble) {
    return _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(d, nibble)),
                            _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(d, 4), nibble)));
}

// Pieces of 64 bytes (two vectors), then of 32: every source's piece is
// read before the piece of P and Q is written, and each source's tables
// come from the first-level cache as the piece reaches it.  Accumulating in
// registers reads and writes each destination once, where going source by
// source over blocks read and wrote them once a source.  A destination
// that overlaps a source other than at its own address (`wide` false)
// goes 32 bytes at a time, as it always has.
__attribute__((target("avx2"))) uint32_t PqRegistersAvx2(uint8_t* p, uint8_t* q, const uint8_t* const* s,
                                                         const uint8_t* m, unsigned n, uint32_t length, bool wide) {
    const NibbleTables tables(m, n);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    uint32_t o = 0;
    // Takes 64-byte steps only when `wide`, which Pq works out. For example, a wide length of 200
    // does three 64-byte steps here, none of 32, and 8 bytes in PqScalar.
    for (; wide && o + 64 <= length; o += 64) {
        __m256i vp0 = _mm256_setzero_si256(), vp1 = vp0, vq0 = vp0, vq1 = vp0;
        for (unsigned i = 0; i < n; ++i) {
            const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(tables.t[i]));
            const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(tables.t[i] + 32));
            const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[i] + o));
            const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[i] + o + 32));
            vp0 = _mm256_xor_si256(vp0, d0);
            vp1 = _mm256_xor_si256(vp1, d1);
            vq0 = _mm256_xor_si256(vq0, MulVector(d0, lo, hi, nibble));
            vq1 = _mm256_xor_si256(vq1, MulVector(d1, lo, hi, nibble));
        }
        // P is skipped when the caller passed none: P suppressed, or the Q-only pass of an update.
        if (p) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + o), vp0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + o + 32), vp1);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + o), vq0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + o + 32), vq1);
    }
    // Handles the 32-byte remainder of the wide loop, or every whole vector when not wide.
    // Anything under 32 bytes is left to PqScalar.
    for (; o + 32 <= length; o += 32) {
        __m256i vp = _mm256_setzero_si256(), vq = _mm256_setzero_si256();
        for (unsigned i = 0; i < n; ++i) {
            const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[i] + o));
            vp = _mm256_xor_si256(vp, d);
            vq = _mm256_xor_si256(vq, MulVector(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(tables.t[i])),
                                                _mm256_load_si256(reinterpret_cast<const __m256i*>(tables.t[i] + 32)),
                                                nibble));
        }
        if (p) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + o), vp);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + o), vq);
    }
    return o;
}

// The update form, 32 bytes at a time: the data's change (new ^ old) is
// taken once and goes into P as it is and into Q times the multiplier; each
// piece of every source is read before that piece of P and Q is written.
__attribute__((target("avx2"))) uint32_t PqUpdateAvx2(uint8_t* p, uint8_t* q, const uint8_t* const* s, uint8_t m,
                                                      uint32_t length) {
    // One multiplier serves the whole update, so its table line is loaded once outside the loop.
    const uint8_t* t = NibbleLine(m);
    const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(t));
    const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(t + 32));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    // In registers: a store through P or Q could otherwise be the array's.
    const uint8_t* const newData = s[0];
    const uint8_t* const oldData = s[1];
    const uint8_t* const oldP = s[2];
    const uint8_t* const oldQ = s[3];
    uint32_t o = 0;
    for (; o + 32 <= length; o += 32) {
        const __m256i d = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(newData + o)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(oldData + o)));
        const __m256i vp = _mm256_xor_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(oldP + o)));
        const __m256i vq = _mm256_xor_si256(MulVector(d, lo, hi, nibble),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(oldQ + o)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + o), vq);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + o), vp);
    }
    return o;
}

// Tested once at static initialisation. The AVX2 functions carry target attributes, so they are
// called only when this is true.
const bool s_avx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

#ifdef SIM_XOR_AVX2
bool HaveAvx2() { return s_avx2; }
#else
bool HaveAvx2() { return false; }
#endif

uint8_t Mul(uint8_t a, uint8_t b) { return T().mul[a][b]; }

// The vector pass reports how far it got and the byte loop does the rest, so the result is the
// same whichever path runs.
void Xor(uint8_t* dst, const uint8_t* const* s, unsigned n, uint32_t length) {
    uint32_t done = 0;
#ifdef SIM_XOR_AVX2
    if (s_avx2) done = XorAvx2(dst, s, n, length);
#endif
    XorScalar(dst, s, n, done, length);
}

void Pq(uint8_t* p, uint8_t* q, const uint8_t* const* s, const uint8_t* m, unsigned n, uint32_t length) {
    uint32_t done = 0;
#ifdef SIM_XOR_AVX2
    if (s_avx2) {
        // wide holds only when p and q are each, against each other and against every source,
        // either the same buffer or apart. A null p counts as apart.
        bool wide = SameOrApart(p, q, length);
        for (unsigned i = 0; i < n; ++i) wide &= SameOrApart(p, s[i], length) && SameOrApart(q, s[i], length);
        done = PqRegistersAvx2(p, q, s, m, n, length, wide);
    }
#endif
    PqScalar(p, q, s, m, n, done, length);
}

void PqUpdate(uint8_t* p, uint8_t* q, const uint8_t* const* s, uint8_t m, uint32_t length) {
    // One pass gives what two give (Q first, then P from sources Q may have
    // overwritten) when Q is no source but old Q itself, and P none but at
    // a source's or Q's own address.
    const bool onePass = !Overlaps(q, s[0], length) && !Overlaps(q, s[1], length) && !Overlaps(q, s[2], length) &&
                         SameOrApart(q, s[3], length) && SameOrApart(p, s[0], length) &&
                         SameOrApart(p, s[1], length) && SameOrApart(p, s[2], length) &&
                         SameOrApart(p, s[3], length) && SameOrApart(p, q, length);
    // The fallback computes Q' as a P+Q over new, old and old Q with multipliers m, m and 1, which
    // equals m*d ^ old Q, and then P' as the XOR of new, old and old P.
    if (!onePass) {
        const uint8_t* qSources[3] = {s[0], s[1], s[3]};
        const uint8_t mults[3] = {m, m, 1};
        Pq(nullptr, q, qSources, mults, 3, length);
        const uint8_t* pSources[3] = {s[0], s[1], s[2]};
        Xor(p, pSources, 3, length);
        return;
    }
    uint32_t done = 0;
#ifdef SIM_XOR_AVX2
    if (s_avx2) done = PqUpdateAvx2(p, q, s, m, length);
#endif
    PqUpdateScalar(p, q, s, m, done, length);
}

}  // namespace gf

namespace {

// Any of these bits raises the line by itself. END_OF_CHAIN raises it only when the chain asked
// for an interrupt.
constexpr uint32_t kErrorBits = fw::AAU_STATUS_BUS_ABORT | fw::AAU_STATUS_TARGET_ABORT |
                                fw::AAU_STATUS_DESCRIPTOR_ERROR | fw::AAU_STATUS_END_OF_TRANSFER;
// At most 64 descriptors run. A 65th reachable one returns DESCRIPTOR_ERROR, or BUS_ABORT if its
// address does not translate.
constexpr uint32_t kMaxChain = 64;   // a looping chain is a descriptor error

}  // namespace

// m_chainDone is the clock event that Start arms, and Finish is its handler.
XorAccelerator::XorAccelerator(Board& board, InterruptLine line)
    : m_board(board), m_line(line), m_chainDone([this] { Finish(); }) {}

bool XorAccelerator::vectorised() const { return gf::HaveAvx2(); }

uint32_t XorAccelerator::Read(uint32_t address, unsigned) {
    // Offsets from kBase: control, status, the current descriptor, and the next one. Other offsets
    // read 0.
    switch (address - kBase) {
    case 0x00: return m_control;
    case 0x04: return m_status;
    case 0x08: return m_descriptor;
    case 0x0C: return m_next;
    default: return 0;
    }
}

void XorAccelerator::Write(uint32_t address, uint32_t value, unsigned) {
    switch (address - kBase) {
    case 0x00:
        m_control = value;
        // Clearing ENABLE during a chain disarms its completion, so neither its status nor its
        // interrupt request lands. Its memory writes, done at Start, stay.
        if (value & fw::AAU_CONTROL_ENABLE) {
            Start();
        } else if (m_status & fw::AAU_STATUS_ACTIVE) {
            m_board.clock().Disarm(m_chainDone);
            m_status &= ~fw::AAU_STATUS_ACTIVE;
        }
        break;
    case 0x04:
        // Write-one-to-clear: writing the END_OF_CHAIN bit clears it and recomputes the line.
        m_status &= ~value;
        UpdateLine();
        break;
    // The current-descriptor register at 0x08 ignores writes.
    case 0x0C: m_next = value; break;
    default: break;
    }
}

void XorAccelerator::Start() {
    // Nothing happens while a chain is active or with no chain address. The status and interrupt
    // request wait in m_pendingStatus and m_interrupt until Finish runs `cost` ns later. For
    // example, one 4096-byte XOR of 3 sources costs kDescriptorNs plus 16384 bytes moved at
    // kBytesPerUs.
    if ((m_status & fw::AAU_STATUS_ACTIVE) || m_next == 0) return;
    m_status |= fw::AAU_STATUS_ACTIVE;
    uint64_t cost = 0;
    m_pendingStatus = RunChain(m_next, &cost, &m_interrupt);
    ++m_chains;
    m_board.clock().ArmIn(m_chainDone, cost);
}

void XorAccelerator::Finish() {
    // Clearing ENABLE means the next enable write starts a new chain.
    m_status = (m_status & ~fw::AAU_STATUS_ACTIVE) | m_pendingStatus;
    m_control &= ~fw::AAU_CONTROL_ENABLE;
    UpdateLine();
}

void XorAccelerator::UpdateLine() {
    const bool level = (m_status & kErrorBits) || (m_interrupt && (m_status & fw::AAU_STATUS_END_OF_CHAIN));
    m_line.Set(level);
}

// Walks from `first` until the next address is zero and returns the status the chain ends with. An
// error stops the walk at once, and descriptors already done have changed memory.
uint32_t XorAccelerator::RunChain(uint32_t first, uint64_t* cost, bool* interrupt) {
    MemoryWindows& mem = m_board.memory();
    *interrupt = false;
    uint32_t address = first;
    for (uint32_t steps = 0; address != 0; ++steps) {
        m_descriptor = address;
        *cost += kDescriptorNs;
        const auto* d = reinterpret_cast<const fw::AAU_DESCRIPTOR*>(mem.Translate(address, sizeof(fw::AAU_DESCRIPTOR)));
        if (d == nullptr) return fw::AAU_STATUS_BUS_ABORT;
        // Checked after the descriptor translates, so a looping chain that stays in memory ends
        // here.
        if (steps == kMaxChain) return fw::AAU_STATUS_DESCRIPTOR_ERROR;
        ++m_descriptors;
        const uint32_t control = d->dControl;
        const uint32_t length = d->dByteCount;
        const bool update = (control & fw::AAU_CONTROL_UPDATE) != 0;
        // The field holds the source count minus one: 0 means one source. An update needs exactly
        // new data, old data, old P and old Q.
        const unsigned n = ((control >> fw::AAU_CONTROL_SOURCE_SHIFT) & fw::AAU_CONTROL_SOURCE_MASK) + 1;
        // Every TRANSFER bit must be set.
        if ((control & fw::AAU_CONTROL_TRANSFER) != fw::AAU_CONTROL_TRANSFER || (update && n != 4)) {
            return fw::AAU_STATUS_DESCRIPTOR_ERROR;
        }
        const uint8_t* s[fw::AAU_MAX_SOURCES];
        uint8_t m[fw::AAU_MAX_SOURCES];
        for (unsigned i = 0; i < n; ++i) {
            s[i] = mem.Translate(d->asSource[i].dAddress, length);
            m[i] = static_cast<uint8_t>(d->asSource[i].dMultiplier >> fw::AAU_MULTIPLIER_SHIFT);
            if (s[i] == nullptr) return fw::AAU_STATUS_BUS_ABORT;
        }
        const bool pq = (control & fw::AAU_CONTROL_PQ) != 0;
        const bool pWritten = !pq || !(control & fw::AAU_CONTROL_P_SUPPRESSED);
        uint8_t* p = pWritten ? mem.Translate(d->dDestination, length) : nullptr;
        // An update writes Q' at the fifth source entry's address, a P+Q at its Q destination. A
        // plain XOR writes no Q.
        uint8_t* q = update ? mem.Translate(d->asSource[4].dAddress, length)
                            : pq ? mem.Translate(d->dQDestination, length) : nullptr;
        if ((pWritten && p == nullptr) || ((pq || update) && q == nullptr)) return fw::AAU_STATUS_BUS_ABORT;
        // Counts n sources plus one destination, or two for P+Q: 512 bytes with 6 sources and P+Q
        // move 512*8 = 4096.
        const uint64_t moved = static_cast<uint64_t>(length) * (n + (pq ? 2 : 1));
        m_bytes += moved;
        *cost += moved * 1000 / kBytesPerUs;
        // An armed fault is reported once, by the next descriptor that gets this far, in place of
        // its work. Its cost is still counted.
        if (m_failBits != 0) {
            const uint32_t bits = m_failBits;
            m_failBits = 0;
            return bits;
        }
        if (update) {
            // The update's data multiplier is taken from the fourth source entry.
            gf::PqUpdate(p, q, s, m[3], length);
        } else if (pq) {
            gf::Pq(p, q, s, m, n, length);
        } else {
            gf::Xor(p, s, n, length);
        }
        const bool last = d->dNextDescriptor == fw::CPU_ADDRESS{0};
        // INTERRUPT on any descriptor but the last ends the chain with END_OF_TRANSFER after its
        // work. On the last it lets END_OF_CHAIN raise the line.
        if (control & fw::AAU_CONTROL_INTERRUPT) {
            if (!last) return fw::AAU_STATUS_END_OF_TRANSFER;
            *interrupt = true;
        }
        address = static_cast<uint32_t>(d->dNextDescriptor);
    }
    return fw::AAU_STATUS_END_OF_CHAIN;
}

}  // namespace sim
