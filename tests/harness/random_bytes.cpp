#include "harness/random_bytes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace harness {

namespace {

// The 32-bit Mersenne Twister (MT19937) as the C++ library defines it, its
// draws made a whole state at a time.  The library's engine is a template:
// the copy a program keeps may be one a test built unoptimised.
class Twister {
public:
    static constexpr uint32_t kWords = 624;
    explicit Twister(uint32_t seed) {
        m_state[0] = seed;
        for (uint32_t i = 1; i < kWords; ++i) {
            m_state[i] = 1812433253u * (m_state[i - 1] ^ (m_state[i - 1] >> 30)) + i;
        }
    }
    // The low bytes of the next kWords draws.
    void NextBytes(uint8_t* out) {
        Twist();
        for (uint32_t i = 0; i < kWords; ++i) {
            uint32_t y = m_state[i];
            y ^= y >> 11;
            y ^= (y << 7) & 0x9D2C5680u;
            y ^= (y << 15) & 0xEFC60000u;
            out[i] = static_cast<uint8_t>(y ^ (y >> 18));
        }
    }

private:
    static constexpr uint32_t kShift = 397;
    static uint32_t Mix(uint32_t upper, uint32_t lower, uint32_t far) {
        const uint32_t y = (upper & 0x80000000u) | (lower & 0x7FFFFFFFu);
        return far ^ (y >> 1) ^ ((y & 1) ? 0x9908B0DFu : 0);
    }
    void Twist() {
        uint32_t i = 0;
        for (; i < kWords - kShift; ++i) m_state[i] = Mix(m_state[i], m_state[i + 1], m_state[i + kShift]);
        for (; i < kWords - 1; ++i) m_state[i] = Mix(m_state[i], m_state[i + 1], m_state[i + kShift - kWords]);
        m_state[kWords - 1] = Mix(m_state[kWords - 1], m_state[0], m_state[kShift - 1]);
    }
    std::array<uint32_t, kWords> m_state;
};

}  // namespace

void FillRandom(uint32_t seed, uint8_t* bytes, size_t count) {
    Twister twister(seed);
    std::array<uint8_t, Twister::kWords> block;
    for (size_t at = 0; at < count; at += block.size()) {
        twister.NextBytes(block.data());
        std::memcpy(bytes + at, block.data(), std::min(block.size(), count - at));
    }
}

}  // namespace harness
