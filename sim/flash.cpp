/*
 * Simulates the board's NOR flash. FlashCells keeps each byte inverted in an anonymous mapping, so
 * untouched or released pages read as erased 0xFF. Flash sets the array up from an optional
 * backing file, or writes the factory image into slot 0. It serves a read-only window plus
 * address, data, command and status registers that program words and erase sectors with a busy
 * time. Every store goes through Store, which writes the changed range through to the file and can
 * stop the processor after a set count of stores. Slot records are checked by SlotFault, and
 * BootSlot picks the valid slot with the highest sequence.
 */
#include "sim/flash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/board.h"
#include "sim/setup.h"

namespace sim {

namespace {

// XOR of 32-bit words in host byte order; a short last word is zero-padded, so 6 bytes XOR bytes 0
// to 3 with bytes 4 and 5 followed by two zeros.
uint32_t XorWords(const uint8_t* bytes, uint32_t length) {
    uint32_t x = 0;
    for (uint32_t at = 0; at < length; at += 4) {
        uint32_t word = 0;
        std::memcpy(&word, bytes + at, std::min<uint32_t>(4, length - at));
        x ^= word;
    }
    return x;
}

// A minimal ELF32 header, then filler that depends on seed and offset, so different seeds give
// different images and checksums; at offset 512 with seed 1 the byte is (29 + 3584 + 1) mod 256 =
// 30.
std::vector<uint8_t> Elf(uint32_t bytes, uint32_t seed) {
    std::vector<uint8_t> elf(bytes, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', fw::ELF_CLASS_32, fw::ELF_DATA_LITTLE, 1};
    std::memcpy(elf.data(), ident, sizeof ident);
    elf[16] = 2;   // an executable
    elf[fw::ELF_MACHINE_OFFSET] = fw::ELF_MACHINE_ARM;
    for (uint32_t i = fw::ELF32_HEADER_BYTES; i < bytes; ++i) {
        elf[i] = static_cast<uint8_t>(seed * 29 + i * 7 + (i >> 9));
    }
    return elf;
}

// The record check is the inverted XOR of the other four fields, recomputed the same way by
// SlotFault.
fw::FLASH_SLOT_RECORD Record(uint32_t sequence, const std::vector<uint8_t>& image) {
    fw::FLASH_SLOT_RECORD r{fw::FLASH_SLOT_MAGIC, sequence, static_cast<uint32_t>(image.size()),
                            XorWords(image.data(), static_cast<uint32_t>(image.size())), 0};
    r.dRecordCheck = ~(r.dMagic ^ r.dSequence ^ r.dImageLength ^ r.dImageChecksum);
    return r;
}

constexpr size_t kPage = 4096;

}  // namespace

// Anonymous pages start zero, which reads as 0xFF through the inversion, so a new array is fully
// erased without touching memory; a failed mapping aborts.
FlashCells::FlashCells(size_t size) : m_size(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("board: flash cells");
        std::abort();
    }
    m_inverted = static_cast<uint8_t*>(p);
}

FlashCells::~FlashCells() { munmap(m_inverted, m_size); }

void FlashCells::Read(size_t at, void* to, size_t length) const {
    uint8_t* out = static_cast<uint8_t*>(to);
    // at + length must lie inside the array; nothing is checked here.
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(~m_inverted[at + i]);
}

std::vector<uint8_t> FlashCells::Read(size_t at, size_t length) const {
    std::vector<uint8_t> bytes(length);
    Read(at, bytes.data(), length);
    return bytes;
}

// Each word is the inverse of the word kept, so their XOR is the kept
// words' XOR, inverted once for an odd count of them.
uint32_t FlashCells::XorWords(size_t at, size_t length) const {
    uint32_t x = 0;
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        uint32_t word;
        std::memcpy(&word, m_inverted + at + i, 4);
        x ^= word;
    }
    // Example: 12 bytes are three inverted words, an odd count, so the XOR is flipped once; 8
    // bytes need no flip.
    if ((i / 4) % 2 == 1) x = ~x;
    if (i < length) {
        uint8_t last[4] = {};
        // The tail is read un-inverted through operator[] and zero-padded, as the image-side
        // XorWords pads it, so the two checksums agree for lengths that are not a multiple of
        // four.
        for (size_t k = 0; k < sizeof last && i + k < length; ++k) last[k] = (*this)[at + i + k];
        uint32_t word;
        std::memcpy(&word, last, 4);
        x ^= word;
    }
    return x;
}

// Whole pages of erased cells are given back rather than written: a whole
// image loaded is mostly erased.
void FlashCells::Write(size_t at, const void* from, size_t length) {
    const uint8_t* in = static_cast<const uint8_t*>(from);
    for (size_t done = 0; done < length;) {
        // Pieces end at page boundaries: at 4000 with 8000 bytes they are 96, 4096 and 3808, and
        // only the whole middle page can be released.
        const size_t piece = std::min(length - done, kPage - (at + done) % kPage);
        if (piece == kPage && std::all_of(in + done, in + done + piece, [](uint8_t b) { return b == 0xFF; })) {
            Erase(at + done, piece);
        } else {
            for (size_t i = 0; i < piece; ++i) m_inverted[at + done + i] = static_cast<uint8_t>(~in[done + i]);
        }
        done += piece;
    }
}

// Erased is zero in the inverted store. Whole pages inside the range are released to come back as
// zero pages, and the partial edges are cleared by hand: at 100 with 10000 bytes, 100 to 4096 and
// 8192 to 10100 are cleared, and 4096 to 8192 is released.
void FlashCells::Erase(size_t at, size_t length) {
    const size_t end = at + length;
    const size_t pagesFrom = (at + kPage - 1) / kPage * kPage, pagesTo = end / kPage * kPage;
    // The range lies within one page, or does not span a whole page, so it is simply cleared.
    if (pagesFrom >= pagesTo) {
        std::memset(m_inverted + at, 0, length);
        return;
    }
    std::memset(m_inverted + at, 0, pagesFrom - at);
    madvise(m_inverted + pagesFrom, pagesTo - pagesFrom, MADV_DONTNEED);
    std::memset(m_inverted + pagesTo, 0, end - pagesTo);
}

// The header goes in last, since the second ELF's offset and the total length are known only after
// it is appended; the header checksums cover each ELF, while a slot record's covers the whole
// image.
std::vector<uint8_t> Flash::BuildImage(uint32_t elfBytes, uint32_t seed, bool secondElf) {
    const std::vector<uint8_t> elf = Elf(elfBytes, seed);
    fw::FIRMWARE_IMAGE_HEADER h{};
    std::memcpy(h.abSignature, fw::FIRMWARE_SIGNATURE, sizeof h.abSignature);
    h.bVersion = fw::FIRMWARE_HEADER_VERSION;
    h.dElfOffset = sizeof h;
    h.dElfLength = elfBytes;
    h.dChecksum = XorWords(elf.data(), elfBytes);
    // Sized first and filled, not grown: GCC 12's optimiser misreads the
    // growth of a vector this small (-Warray-bounds).
    std::vector<uint8_t> image(sizeof h + elf.size());
    std::copy(elf.begin(), elf.end(), image.begin() + sizeof h);
    if (secondElf) {
        const std::vector<uint8_t> second = Elf(elfBytes, seed + 1);
        h.dSecondElfOffset = static_cast<uint32_t>(image.size());
        h.dSecondElfLength = elfBytes;
        h.dSecondChecksum = XorWords(second.data(), elfBytes);
        image.insert(image.end(), second.begin(), second.end());
    }
    h.dImageLength = static_cast<uint32_t>(image.size());
    std::memcpy(image.data(), &h, sizeof h);
    return image;
}

std::vector<uint8_t> Flash::FactoryImage() { return BuildImage(16384, 1); }

Flash::Flash(Board& board, const std::string& path, bool newBoard) : m_board(board), m_cells(fw::FLASH_SIZE) {
    bool fresh = true;
    if (!path.empty()) {
        // Asked before open, since O_CREAT would make a missing file exist.
        fresh = access(path.c_str(), F_OK) != 0;
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd < 0) FailSetup(path, std::strerror(errno));
        struct stat st {};
        const ssize_t whole = static_cast<ssize_t>(m_cells.size());
        if (fstat(m_fd, &st) != 0) FailSetup(path, std::strerror(errno));
        if (!S_ISREG(st.st_mode)) FailSetup(path, "not a flash image; move it away or choose another --data-dir");
        std::vector<uint8_t> kept;
        // Only a file of exactly the array's size is taken; any other size, or a short read,
        // counts as lost contents.
        if (!fresh && st.st_size == whole) {
            kept.resize(m_cells.size());
            if (pread(m_fd, kept.data(), kept.size(), 0) == whole) {
                m_cells.Write(0, kept.data(), kept.size());
            } else {
                kept.clear();
            }
        }
        if (!fresh && kept.empty()) {
            // What was in it, an update installed before among it, is gone:
            // the board says so rather than start the factory image quietly.
            std::fprintf(stderr,
                         "controller: %s: %lld bytes, not a whole flash image (%lld): written again with the factory "
                         "firmware image; an update installed before is gone\n",
                         path.c_str(), static_cast<long long>(st.st_size), static_cast<long long>(whole));
            fresh = true;
            m_restored = true;
            // The array starts erased before the factory image goes in.
            m_cells.Erase(0, m_cells.size());
        } else if (fresh && !newBoard) {
            std::fprintf(stderr,
                         "controller: %s: missing: written again with the factory firmware image; an update "
                         "installed before is gone\n",
                         path.c_str());
            m_restored = true;
        }
    }
    // Kept contents must hold at least one valid slot, or setup fails.
    if (!fresh) {
        if (BootSlot() < 0) {
            // The boot ROM would find nothing to start and the board would stay
            // dark: refused, with what is wrong in each slot.
            std::string why = "no firmware image to start";
            for (int slot = 0; slot < static_cast<int>(fw::FLASH_SLOTS); ++slot) {
                fw::FLASH_SLOT_RECORD r;
                // Every slot gives a reason here, since BootSlot found none valid.
                why += std::string(slot == 0 ? " (" : "; ") + "slot " + std::to_string(slot) + ": " + SlotFault(slot, &r);
            }
            FailSetup(path, why + "); move it away to start from the factory image (an update installed on it is "
                                  "lost with it)");
        }
        return;
    }
    // From the factory: the first image in slot 0, sequence 1.
    const std::vector<uint8_t> image = FactoryImage();
    m_cells.Write(0, image.data(), image.size());
    const fw::FLASH_SLOT_RECORD r = Record(1, image);
    m_cells.Write(fw::FLASH_SLOT_RECORD_OFFSET, &r, sizeof r);
    // Truncated first, then written in full, so the file ends at exactly the array's size and is
    // taken whole on the next start.
    if (m_fd >= 0 && (ftruncate(m_fd, 0) != 0 || !Persist(0, fw::FLASH_SIZE))) FailSetup(path, std::strerror(errno));
}

Flash::~Flash() {
    if (m_fd >= 0) close(m_fd);
}

// Contents longer than the array are cut and the rest is erased; if the write-through fails, the
// file is dropped and later stores stay in memory only.
void Flash::LoadContents(const std::vector<uint8_t>& contents) {
    const size_t length = std::min<size_t>(contents.size(), m_cells.size());
    m_cells.Write(0, contents.data(), length);
    m_cells.Erase(length, m_cells.size() - length);
    if (m_fd >= 0 && !Persist(0, fw::FLASH_SIZE)) {
        close(m_fd);
        m_fd = -1;
    }
}

// The file holds plain bytes, read un-inverted through a 64 KiB buffer and written at the same
// offsets; a short write returns false.
bool Flash::Persist(uint32_t offset, uint32_t length) {
    std::array<uint8_t, 16 * kPage> bytes;
    for (uint32_t done = 0; done < length;) {
        const uint32_t piece = std::min<uint32_t>(length - done, bytes.size());
        m_cells.Read(offset + done, bytes.data(), piece);
        if (pwrite(m_fd, bytes.data(), piece, offset + done) != static_cast<ssize_t>(piece)) return false;
        done += piece;
    }
    return true;
}

uint32_t Flash::Read(uint32_t address, unsigned width) {
    if (address >= kWindowBase) {
        const uint32_t offset = address - kWindowBase;
        uint32_t value = 0;
        // At most a word, and nothing past the array.
        uint8_t bytes[sizeof value] = {};
        // Widths over four bytes are clipped, and bytes past the array read zero.
        for (uint32_t i = 0; i < width && i < sizeof value && uint64_t(offset) + i < fw::FLASH_SIZE; ++i) {
            bytes[i] = m_cells[offset + i];
        }
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    switch (address - kCtrlBase) {
    case fw::FLASH_REG_ADDRESS: return m_address;
    case fw::FLASH_REG_DATA: return m_dataWord;
    case fw::FLASH_REG_STATUS:
        // BUSY shows while the board clock is before the end of the last program or erase.
        return (m_board.clock().Now() < m_busyUntil ? fw::FLASH_STATUS_BUSY : 0) | m_status;
    default: return 0;
    }
}

void Flash::Write(uint32_t address, uint32_t value, unsigned) {
    if (address >= kWindowBase) return;   // the window is read-only: the array changes by command
    switch (address - kCtrlBase) {
    case fw::FLASH_REG_COMMAND: Command(value); break;
    case fw::FLASH_REG_ADDRESS: m_address = value; break;
    case fw::FLASH_REG_DATA: m_dataWord = value; break;
    default: break;
    }
}

void Flash::Command(uint32_t command) {
    // Each command clears the status; one given while busy only sets ERROR.
    m_status = 0;
    const uint64_t now = m_board.clock().Now();
    if (now < m_busyUntil) {
        m_status = fw::FLASH_STATUS_ERROR;
        return;
    }
    if (command == fw::FLASH_CMD_PROGRAM) {
        const uint32_t offset = m_address & ~3u;
        if (offset >= fw::FLASH_SIZE || failPrograms) {
            m_status = fw::FLASH_STATUS_ERROR;
            return;
        }
        uint32_t old = 0;
        m_cells.Read(offset, &old, 4);
        // NOR cells only go from 1 to 0; a 1 asked over a 0 stays 0.
        const uint32_t stored = old & m_dataWord;
        if (stored != m_dataWord) m_status = fw::FLASH_STATUS_ERROR;
        // A byte outside the programmed word gets its low bit set, stored only when that changes
        // it; this counts as a store of its own, so a cut can fall between it and the word.
        if (leakyCell >= 0 && (leakyCell < int64_t(offset) || leakyCell >= int64_t(offset) + 4)) {
            const uint8_t leaked = m_cells[size_t(leakyCell)] | 1;
            if (leaked != m_cells[size_t(leakyCell)]) Store(uint32_t(leakyCell), &leaked, 1);
        }
        m_busyUntil = now + kProgramNs;
        Store(offset, reinterpret_cast<const uint8_t*>(&stored), 4);
    } else if (command == fw::FLASH_CMD_ERASE_SECTOR) {
        // The address rounds down to its sector's start; the mask needs a power-of-two sector
        // size.
        const uint32_t offset = m_address & ~(fw::FLASH_SECTOR_SIZE - 1);
        if (offset >= fw::FLASH_SIZE || failErases) {
            m_status = fw::FLASH_STATUS_ERROR;
            return;
        }
        m_busyUntil = now + kEraseNs;
        Store(offset, nullptr, fw::FLASH_SECTOR_SIZE);
    } else {
        m_status = fw::FLASH_STATUS_ERROR;
    }
}

void Flash::Store(uint32_t offset, const uint8_t* bytes, uint32_t length) {
    // A store may be the last before the power fails, which does not come
    // back here: nothing is held on the heap across it.
    if (bytes) {
        m_cells.Write(offset, bytes, length);
    } else {
        // A null source means erase.
        m_cells.Erase(offset, length);
    }
    // A failed write-through drops the file for good; the array goes on in memory.
    if (m_fd >= 0 && !Persist(offset, length)) {
        close(m_fd);
        m_fd = -1;
    }
    ++m_stores;
    // The cut comes after the store has reached the file, so the file holds the store that
    // preceded it.
    if (m_cutAfter != 0 && --m_cutAfter == 0) m_board.StopProcessor(StopKind::PowerCut);
}

bool Flash::SlotValid(int slot, fw::FLASH_SLOT_RECORD* record) const { return SlotFault(slot, record) == nullptr; }

const char* Flash::SlotFault(int slot, fw::FLASH_SLOT_RECORD* record) const {
    const uint32_t base = static_cast<uint32_t>(slot) * fw::FLASH_SLOT_SIZE;
    m_cells.Read(base + fw::FLASH_SLOT_RECORD_OFFSET, record, sizeof *record);
    const fw::FLASH_SLOT_RECORD& r = *record;
    // Checks run in order: magic, record check, length, signature at the slot's start, then the
    // checksum over the image; the record is filled in even when a check fails.
    const uint32_t check = ~(r.dMagic ^ r.dSequence ^ r.dImageLength ^ r.dImageChecksum);
    if (r.dMagic != fw::FLASH_SLOT_MAGIC) return "no slot record";
    if (r.dRecordCheck != check) return "its slot record is damaged";
    if (r.dImageLength < sizeof(fw::FIRMWARE_IMAGE_HEADER) || r.dImageLength > fw::FLASH_IMAGE_MAX) {
        return "its slot record gives an impossible image length";
    }
    uint8_t signature[fw::FIRMWARE_SIGNATURE_BYTES];
    m_cells.Read(base, signature, sizeof signature);
    if (std::memcmp(signature, fw::FIRMWARE_SIGNATURE, sizeof signature) != 0) {
        return "its image has no firmware signature";
    }
    // The stored-cell XOR matches the plain-byte XOR that Record computed over the same image.
    if (m_cells.XorWords(base, r.dImageLength) != r.dImageChecksum) return "its image does not match its checksum";
    return nullptr;
}

int Flash::BootSlot() const {
    int best = -1;
    uint32_t bestSequence = 0;
    for (int slot = 0; slot < static_cast<int>(fw::FLASH_SLOTS); ++slot) {
        fw::FLASH_SLOT_RECORD r;
        // Strict greater: on equal sequences the lower slot wins, and -1 means none is valid.
        if (SlotValid(slot, &r) && (best < 0 || r.dSequence > bestSequence)) {
            best = slot;
            bestSequence = r.dSequence;
        }
    }
    return best;
}

uint32_t Flash::SlotSequence(int slot) const {
    fw::FLASH_SLOT_RECORD r;
    // Zero for an invalid slot.
    return SlotValid(slot, &r) ? r.dSequence : 0;
}

std::vector<uint8_t> Flash::SlotImage(int slot) const {
    fw::FLASH_SLOT_RECORD r;
    // Empty for a negative or invalid slot; otherwise the image from the slot's start, header
    // included.
    if (slot < 0 || !SlotValid(slot, &r)) return {};
    return m_cells.Read(static_cast<size_t>(slot) * fw::FLASH_SLOT_SIZE, r.dImageLength);
}

}  // namespace sim
