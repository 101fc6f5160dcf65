/*
 * Reads and writes iSCSI PDUs and the text they carry. Pdu's accessors read and write big-endian
 * fields in the 48-byte basic header. CRC32C runs on the processor's CRC32 instruction when the
 * machine has one, and byte by byte from a table otherwise. Decoding always goes through
 * CheckHeader first, which trusts no length before the header digest passes. DecodeFrame and
 * DecodeFrameApart then share TakeFrame, and EncodeFrame writes the lengths, padding and digests
 * with a single growth of the output.
 */
#include "sim/iscsi_pdu.h"

#include <algorithm>
#include <cstring>

namespace sim::iscsi {

// Big-endian, most significant byte first; `o` + 3 must stay within the 48 header bytes.
uint32_t Pdu::U32(size_t o) const {
    return uint32_t(bhs[o]) << 24 | uint32_t(bhs[o + 1]) << 16 | uint32_t(bhs[o + 2]) << 8 | bhs[o + 3];
}
uint16_t Pdu::U16(size_t o) const { return uint16_t(bhs[o] << 8 | bhs[o + 1]); }
// The high word comes from `o` and the low word from `o` + 4.
uint64_t Pdu::U64(size_t o) const { return uint64_t(U32(o)) << 32 | U32(o + 4); }
void Pdu::SetU32(size_t o, uint32_t v) {
    bhs[o] = uint8_t(v >> 24);
    bhs[o + 1] = uint8_t(v >> 16);
    bhs[o + 2] = uint8_t(v >> 8);
    bhs[o + 3] = uint8_t(v);
}
void Pdu::SetU16(size_t o, uint16_t v) {
    bhs[o] = uint8_t(v >> 8);
    bhs[o + 1] = uint8_t(v);
}
void Pdu::SetU64(size_t o, uint64_t v) {
    SetU32(o, uint32_t(v >> 32));
    SetU32(o + 4, uint32_t(v));
}
// Bytes 5 to 7 hold the 24-bit length, so it is at most 0xFFFFFF; byte 4 holds the AHS length in
// 4-byte words.
uint32_t Pdu::DataSegmentLength() const { return uint32_t(bhs[5]) << 16 | uint32_t(bhs[6]) << 8 | bhs[7]; }

Pdu MakePdu(uint8_t opcode, bool final) {
    Pdu p;
    p.bhs[0] = opcode;
    // Byte 1 is otherwise left zero; callers set any opcode-specific flags afterwards.
    if (final) p.bhs[1] = kFinal;
    return p;
}

namespace {

struct Crc32cTable {
    uint32_t entry[256];
    constexpr Crc32cTable() : entry() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Reflected form: bits shift right, and a set low bit folds in the polynomial. Each
            // entry is the CRC of one byte value.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            entry[i] = c;
        }
    }
};
// Built at compile time, so the portable path needs no setup at run time.
constexpr Crc32cTable kCrc32c;

// Rounds up to a whole word: 0 stays 0, 5 becomes 8, 8 stays 8.
uint32_t Padded(uint32_t length) { return (length + 3) & ~3u; }

// Digests go on the wire least significant byte first.
uint32_t DigestAt(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void PutDigest(uint8_t* p, uint32_t digest) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(digest >> (8 * i));
}

}  // namespace

uint32_t Crc32cUpdatePortable(uint32_t crc, const uint8_t* data, size_t length) {
    // Starts from the caller's running value and does not invert it, so a CRC can continue across
    // calls.
    for (size_t i = 0; i < length; ++i) crc = kCrc32c.entry[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__i386__) || defined(__x86_64__)
namespace {
// The host processor's CRC32 instruction computes this very polynomial, a
// word at a time: digests of whole data segments cost several times less.
__attribute__((target("sse4.2"))) uint32_t Crc32cUpdateHardware(uint32_t crc, const uint8_t* data, size_t length) {
    // The memcpy avoids an unaligned load. On little-endian x86 the word's bytes reach the
    // instruction in memory order, so the result matches the byte loop.
    for (; length >= 4; data += 4, length -= 4) {
        uint32_t word;
        std::memcpy(&word, data, 4);
        crc = __builtin_ia32_crc32si(crc, word);
    }
    // Finishes the zero to three bytes that remain after the whole words.
    for (; length != 0; ++data, --length) crc = __builtin_ia32_crc32qi(crc, *data);
    return crc;
}
// Asked while statics are set up, possibly before the runtime's own look.
const bool kHardwareCrc32c = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
}();
}  // namespace
#endif

uint32_t Crc32cUpdate(uint32_t crc, const uint8_t* data, size_t length) {
#if defined(__i386__) || defined(__x86_64__)
    if (kHardwareCrc32c) return Crc32cUpdateHardware(crc, data, length);
#endif
    return Crc32cUpdatePortable(crc, data, length);
}

// With no bytes the result is ~~0, which is 0.
uint32_t Crc32c(const uint8_t* data, size_t length) { return ~Crc32cUpdate(~0u, data, length); }

size_t FrameLength(const uint8_t* bhs, const FrameLimits& limits) {
    // Example: no AHS, no digests and 5 data bytes give 48 + 8 = 56. With both digests on it is 48
    // + 4 + 8 + 4 = 64. An empty segment carries no data digest.
    const uint32_t dataLength = uint32_t(bhs[5]) << 16 | uint32_t(bhs[6]) << 8 | bhs[7];
    return kBhsLength + size_t(bhs[4]) * 4 + (limits.headerDigest ? 4 : 0) + Padded(dataLength) +
           (limits.dataDigest && dataLength != 0 ? 4 : 0);
}

FrameStatus DecodeFrame(const uint8_t* bytes, size_t length, const FrameLimits& limits, Pdu* out,
                        size_t* consumed) {
    std::span<const uint8_t> data;
    const FrameStatus status = DecodeFrame(bytes, length, limits, out, &data, consumed);
    // On NeedMore, TooLong or HeaderDigestError, `out->data` keeps whatever it held before.
    if (status == FrameStatus::Ok || status == FrameStatus::DataDigestError) out->data.assign(data.begin(), data.end());
    return status;
}

namespace {

uint32_t DataLength(const uint8_t* bhs) { return uint32_t(bhs[5]) << 16 | uint32_t(bhs[6]) << 8 | bhs[7]; }

// The header checked: its digest before any length in it is believed (a
// damaged length would otherwise eat the following PDUs).  Ok leaves
// `*headerBytes` its length on the wire, the digest with it.
FrameStatus CheckHeader(const uint8_t* bytes, size_t length, const FrameLimits& limits, size_t* headerBytes) {
    // With a header digest, the whole AHS and the 4 digest bytes must be present before the digest
    // can be checked.
    if (length < kBhsLength) return FrameStatus::NeedMore;
    const size_t headerLength = kBhsLength + size_t(bytes[4]) * 4;
    if (limits.headerDigest) {
        if (length < headerLength + 4) return FrameStatus::NeedMore;
        if (DigestAt(bytes + headerLength) != Crc32c(bytes, headerLength)) return FrameStatus::HeaderDigestError;
    }
    // The length limit is applied only after the digest passed, so a corrupted length reports
    // HeaderDigestError, not TooLong.
    if (DataLength(bytes) > limits.maxDataSegment) return FrameStatus::TooLong;
    *headerBytes = headerLength + (limits.headerDigest ? 4 : 0);
    return FrameStatus::Ok;
}

// A good header into `out`, and its data segment (at `data`) checked.
FrameStatus TakeFrame(const uint8_t* header, const uint8_t* data, const FrameLimits& limits, Pdu* out,
                      std::span<const uint8_t>* segment) {
    // The span set below points into the caller's bytes, so it is valid only as long as those
    // bytes are.
    std::copy(header, header + kBhsLength, out->bhs.begin());
    out->ahs.assign(header + kBhsLength, header + kBhsLength + size_t(header[4]) * 4);
    const uint32_t dataLength = DataLength(header);
    *segment = std::span<const uint8_t>(data, dataLength);
    // The digest covers the padding as well, and sits right after it.
    if (limits.dataDigest && dataLength != 0 && DigestAt(data + Padded(dataLength)) != Crc32c(data, Padded(dataLength)))
        return FrameStatus::DataDigestError;
    return FrameStatus::Ok;
}

}  // namespace

FrameStatus DecodeFrame(const uint8_t* bytes, size_t length, const FrameLimits& limits, Pdu* out,
                        std::span<const uint8_t>* segment, size_t* consumed) {
    size_t headerBytes = 0;
    if (const FrameStatus status = CheckHeader(bytes, length, limits, &headerBytes); status != FrameStatus::Ok) {
        return status;
    }
    const size_t total = FrameLength(bytes, limits);
    // `*consumed` is set only once the whole frame is here. It is also set on DataDigestError, so
    // the caller can skip the damaged PDU.
    if (length < total) return FrameStatus::NeedMore;
    *consumed = total;
    return TakeFrame(bytes, bytes + headerBytes, limits, out, segment);
}

size_t WholeHeaderLength(const uint8_t* bytes, size_t length, const FrameLimits& limits) {
    size_t headerBytes = 0;
    // Without a header digest, CheckHeader accepts 48 bytes even when the AHS has not arrived yet;
    // the length test here catches that. A return of 0 means either too few bytes or a bad header.
    return CheckHeader(bytes, length, limits, &headerBytes) == FrameStatus::Ok && length >= headerBytes ? headerBytes
                                                                                                      : 0;
}

FrameStatus DecodeFrameApart(std::span<const uint8_t> header, std::span<const uint8_t> segment,
                             const FrameLimits& limits, Pdu* out, std::span<const uint8_t>* data) {
    size_t headerBytes = 0;
    if (const FrameStatus status = CheckHeader(header.data(), header.size(), limits, &headerBytes);
        status != FrameStatus::Ok) {
        return status;
    }
    // Nothing is consumed here: the caller already measured both parts.
    return TakeFrame(header.data(), segment.data(), limits, out, data);
}

void EncodeFrame(const Pdu& pdu, const FrameLimits& limits, std::vector<uint8_t>* out) {
    EncodeFrame(pdu, pdu.data.data(), uint32_t(pdu.data.size()), limits, out);
}

void EncodeFrame(const Pdu& header, const uint8_t* data, uint32_t length, const FrameLimits& limits,
                 std::vector<uint8_t>* out) {
    // The AHS must be a multiple of 4, because byte 4 stores its length divided by 4.
    const size_t headerLength = kBhsLength + header.ahs.size();
    const size_t headerDigest = limits.headerDigest ? 4 : 0;
    const size_t dataDigest = limits.dataDigest && length != 0 ? 4 : 0;
    const size_t start = out->size();
    // One growth of the output for the whole frame, its padding zeroed.
    out->resize(start + headerLength + headerDigest + Padded(length) + dataDigest, 0);
    uint8_t* at = out->data() + start;
    std::memcpy(at, header.bhs.data(), kBhsLength);
    at[4] = uint8_t(header.ahs.size() / 4);
    // Bytes 4 to 7 are overwritten from the arguments, whatever `header.bhs` held there.
    at[5] = uint8_t(length >> 16);
    at[6] = uint8_t(length >> 8);
    at[7] = uint8_t(length);
    if (!header.ahs.empty()) std::memcpy(at + kBhsLength, header.ahs.data(), header.ahs.size());
    // Computed only after bytes 4 to 7 are set, so the digest covers the lengths as sent.
    if (headerDigest != 0) PutDigest(at + headerLength, Crc32c(at, headerLength));
    // An empty segment gets neither padding nor a data digest.
    if (length == 0) return;
    uint8_t* segment = at + headerLength + headerDigest;
    std::memcpy(segment, data, length);
    if (dataDigest != 0) PutDigest(segment + Padded(length), Crc32c(segment, Padded(length)));
}

namespace {

constexpr size_t kMaxKeyLength = 63;
// Values are at most 255 bytes, except the few that carry long lists or
// challenges, which may take up to 8192.
constexpr size_t kMaxValueLength = 8192;

bool KeyCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '+' || c == '@' || c == '_';
}

}  // namespace

bool ParseTextKeys(const std::vector<uint8_t>& data, std::vector<TextKey>* out) {
    out->clear();
    size_t i = 0;
    while (i < data.size()) {
        size_t end = i;
        while (end < data.size() && data[end] != 0) ++end;
        // A final pair without its NUL is tolerated only as the padding that
        // some initiators leave out; an empty pair is a stray NUL: skip it.
        std::string_view pair(reinterpret_cast<const char*>(data.data()) + i, end - i);
        // Without a final NUL, `i` moves past the end and the loop stops.
        i = end + 1;
        if (pair.empty()) continue;
        size_t equals = pair.find('=');
        // A key needs at least one character before '=' and at most 63.
        if (equals == std::string_view::npos || equals == 0 || equals > kMaxKeyLength) return false;
        std::string_view key = pair.substr(0, equals);
        for (char c : key)
            if (!KeyCharacter(c)) return false;
        std::string_view value = pair.substr(equals + 1);
        if (value.size() > kMaxValueLength) return false;
        // Repeated keys are all kept, in the order they arrived.
        out->push_back(TextKey{std::string(key), std::string(value)});
    }
    return true;
}

void AppendTextKey(std::vector<uint8_t>* out, std::string_view key, std::string_view value) {
    out->insert(out->end(), key.begin(), key.end());
    out->push_back('=');
    out->insert(out->end(), value.begin(), value.end());
    // Every pair gets its terminating NUL, including the last one.
    out->push_back(0);
}

bool ParseNumber(std::string_view text, uint64_t* value) {
    unsigned base = 10;
    // A bare "0x" stays in base 10 and then fails at the 'x'; "0x1F" gives 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // At most 16 digits after any prefix, counting leading zeros.
    if (text.empty() || text.size() > 16) return false;
    uint64_t v = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
        else return false;
        // Checks that v * base + digit cannot exceed UINT64_MAX before computing it.
        if (v > (UINT64_MAX - digit) / base) return false;
        v = v * base + digit;
    }
    *value = v;
    return true;
}

}  // namespace sim::iscsi
