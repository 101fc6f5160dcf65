/*
 * Models the board's expander as the controller reaches it: three 16-bit registers and a page
 * window on the bus drive flash commands, and an I2C slave serves the SEEPROM. Each board's model
 * lives in a static map keyed by the board; AttachTo creates it and Of finds it. Flash starts as
 * one factory image shared by every board, and the first store copies that image into the model's
 * own vector. SEEPROM contents are built from the board's NVRAM WWN at first access. With a data
 * directory, stores and finished SEEPROM writes go through to files, and a failed write closes its
 * file and keeps the memory in RAM only.
 */
#include "sim/vsc7156.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "sim/board.h"

namespace sim {

namespace {

// Holds every board's model. It is a function-local static, so it exists at the first AttachTo
// whatever order static objects are built in.
std::map<const Board*, std::unique_ptr<Vsc7156>>& Models() {
    static std::map<const Board*, std::unique_ptr<Vsc7156>> models;
    return models;
}

// Most significant byte first, as the trailer's sequence and size fields are stored: bytes 00 00
// 01 02 read as 0x102 = 258.
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// The inverse of Be32: 0x12345678 goes out as 12 34 56 78.
void PutBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Opens a memory's file and loads its `size` bytes; false when it is new
// (or short).
bool OpenMemory(const std::string& path, std::vector<uint8_t>& bytes, size_t size, int* fd) {
    // With no data directory *fd is left as the caller's -1, so every later Persist on it does
    // nothing.
    if (path.empty()) return false;
    // This is checked before open because O_CREAT makes the file exist. A file created now has
    // nothing to load, so the caller writes the factory contents into it.
    const bool fresh = access(path.c_str(), F_OK) != 0;
    *fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // On a false return the descriptor stays open when only `fresh` failed. A short read also
    // returns false, and the callers then drop what was read.
    if (*fd < 0 || fresh) return false;
    bytes.resize(size);
    return pread(*fd, bytes.data(), size, 0) == static_cast<ssize_t>(size);
}

}  // namespace

// The map owns the model. The bus and the I2C unit keep the raw pointer p, which stays valid until
// DetachFrom erases the entry.
void Vsc7156::AttachTo(Board& board) {
    auto model = std::make_unique<Vsc7156>(board, board.config().dataDir);
    Vsc7156* p = model.get();
    Models()[&board] = std::move(model);
    // Six bytes hold the control, opcode and address registers that Read and Write switch on.
    board.bus().Map(fw::VSC_SPI_CONTROL, 6, p);
    // Read and Write treat any address at or above VSC_SPI_WINDOW as the page window.
    board.bus().Map(fw::VSC_SPI_WINDOW, fw::VSC_PAGE_SIZE, p);
    // m_seeprom is a member, so the I2C slave lives exactly as long as the model.
    board.i2c().Attach(fw::VSC_SEEPROM_UNIT, fw::VSC_SEEPROM_ADDRESS, &p->m_seeprom);
}

// Destroys the model and with it closes its files. A board that has no model is left as it is.
void Vsc7156::DetachFrom(const Board& board) { Models().erase(&board); }

// map::at throws std::out_of_range for a board that was never attached.
Vsc7156& Vsc7156::Of(const Board& board) { return *Models().at(&board); }

namespace {

// Made once per program: every new board's flash starts as it.
const std::shared_ptr<const std::vector<uint8_t>>& SharedFactoryFlash() {
    // Built on first use and then read by every board. A board copies it only at its first store
    // (OwnFlash).
    static const std::shared_ptr<const std::vector<uint8_t>> factory = [] {
        // Erased cells read 0xFF. The boot image fills the start, and the carried image goes into
        // slot 0 with a complete trailer and sequence 1.
        auto flash = std::make_shared<std::vector<uint8_t>>(fw::VSC_FLASH_SIZE, 0xFF);
        for (uint32_t i = 0; i < fw::VSC_BOOT_IMAGE_BYTES; ++i) (*flash)[i] = fw::bVsc7156BootImageByte(i);
        std::vector<uint8_t> image(fw::VSC_CARRIED_IMAGE_BYTES);
        for (uint32_t i = 0; i < image.size(); ++i) image[i] = fw::bVsc7156CarriedImageByte(i);
        Vsc7156::WriteSlot(*flash, 0, image, fw::VSC_CARRIED_REV_ID, 1);
        return flash;
    }();
    return factory;
}

}  // namespace

// Returns a copy, so a test can edit it and pass it to LoadFlash without touching the shared
// image.
std::vector<uint8_t> Vsc7156::FactoryFlash() { return *SharedFactoryFlash(); }

// Copy on write. After this copy m_ownFlash is not empty, so Flash() reads the board's own bytes
// from then on.
std::vector<uint8_t>& Vsc7156::OwnFlash() {
    if (m_ownFlash.empty()) m_ownFlash = *m_factoryFlash;
    return m_ownFlash;
}

// The identity the controller gives a new board: its SAS address from the
// WWN programmed into the board's NVRAM and its slot, the default vendor
// and product identification.
std::vector<uint8_t> Vsc7156::FactorySeeprom() const {
    // Starts erased (0xFF) before the builder writes the image.
    std::vector<uint8_t> bytes(fw::VSC_SEEPROM_BYTES, 0xFF);
    const BoardConfig& c = m_board.config();
    uint64_t wwn = 0;
    const uint8_t* programmed = m_board.nvram().Data() + Nvram::kFactoryWwnOffset;
    // Eight NVRAM bytes, most significant first, fold into one 64-bit WWN.
    for (int i = 0; i < 8; ++i) wwn = wwn << 8 | programmed[i];
    // The address is 5 in the top nibble, the WWN's low 48 bits shifted up 12, and a
    // slot-dependent low part. For example, WWN 0x123456789ABC with slot1 gives
    // 0x5123456789ABC400.
    const uint64_t sas = 5ull << 60 | (wwn & 0xFFFFFFFFFFFFull) << 12 | (c.slot1 ? 0x400 : 0x800);
    const uint8_t vendor[8] = {'D', 'u', 'n', 'r', 'a', ' ', ' ', ' '};
    const char* product = "Vomax fibre     ";
    fw::BuildVsc7156SeepromImage(bytes.data(), sas, vendor, reinterpret_cast<const uint8_t*>(product),
                                 c.slot1 ? 1 : 2);
    return bytes;
}

// Preconditions: the image must fit between the slot's image offset and the end of flash, and
// revId must hold at least VSC_REV_ID_BYTES bytes, which are copied as they are. The trailer is
// zeroed first, so fields it does not set read 0.
void Vsc7156::WriteSlot(std::vector<uint8_t>& flash, int slot, const std::vector<uint8_t>& image, const char* revId,
                        uint32_t sequence) {
    std::copy(image.begin(), image.end(), flash.begin() + fw::VSC_SLOT_IMAGE[slot]);
    uint8_t* t = flash.data() + fw::VSC_SLOT_TRAILER[slot];
    std::memset(t, 0, fw::VSC_TRAILER_BYTES);
    PutBe32(t + fw::VSC_TRAILER_SEQUENCE, sequence);
    PutBe32(t + fw::VSC_TRAILER_SIZE, static_cast<uint32_t>(image.size()));
    std::memcpy(t + fw::VSC_TRAILER_REV_ID, revId, fw::VSC_REV_ID_BYTES);
    // The CRC covers image.size() bytes, the same span that BootSlot recomputes from the size
    // field. It is stored high byte first.
    const uint16_t crc = fw::wVsc7156Crc16(image.data(), static_cast<uint32_t>(image.size()));
    t[fw::VSC_TRAILER_CRC] = static_cast<uint8_t>(crc >> 8);
    t[fw::VSC_TRAILER_CRC + 1] = static_cast<uint8_t>(crc);
    std::memcpy(t + fw::VSC_TRAILER_SIGNATURE, fw::VSC_TRAILER_SIGNATURE_TEXT, 4);
}

// The shared factory image is taken before any file is read, so Flash() has contents while
// m_ownFlash is empty.
Vsc7156::Vsc7156(Board& board, const std::string& dataDir) : m_board(board), m_factoryFlash(SharedFactoryFlash()) {
    m_seeprom.owner = this;
    const std::string dir = dataDir.empty() ? "" : dataDir + "/";
    // When the file is new or short, any partial read is dropped so Flash() falls back to the
    // factory image. That image is then written whole, so the next run finds a complete file.
    if (!OpenMemory(dataDir.empty() ? "" : dir + "vsc7156_flash.bin", m_ownFlash, fw::VSC_FLASH_SIZE, &m_flashFd)) {
        m_ownFlash.clear();
        Persist(m_flashFd, Flash().data(), 0, fw::VSC_FLASH_SIZE);
    }
    // A new SEEPROM is written for the WWN the board carries when it is
    // first read: a test may program the WWN after making the board.
    m_seeprom.factoryPending =
        !OpenMemory(dataDir.empty() ? "" : dir + "vsc7156_seeprom.bin", m_seeprom.bytes, fw::VSC_SEEPROM_BYTES,
                    &m_seepromFd);
}

// Either descriptor may already be -1, from having no data directory or from a failed write in
// Persist.
Vsc7156::~Vsc7156() {
    if (m_flashFd >= 0) close(m_flashFd);
    if (m_seepromFd >= 0) close(m_seepromFd);
}

// Writes bytes[offset, offset+length) at the same offset in the file, so a page program rewrites
// only that page. A short or failed write closes the file and sets the matching descriptor to -1.
// Every later Persist on that memory then does nothing.
void Vsc7156::Persist(int fd, const uint8_t* bytes, uint32_t offset, uint32_t length) {
    if (fd >= 0 && pwrite(fd, bytes + offset, length, offset) != static_cast<ssize_t>(length)) {
        // A data directory that stops taking writes leaves the memory in RAM.
        if (fd == m_flashFd) m_flashFd = -1;
        if (fd == m_seepromFd) m_seepromFd = -1;
        close(fd);
    }
}

// Shorter contents are padded with erased bytes and longer ones are cut to the flash size. The
// whole image is then written through.
void Vsc7156::LoadFlash(const std::vector<uint8_t>& contents) {
    m_ownFlash = contents;
    m_ownFlash.resize(fw::VSC_FLASH_SIZE, 0xFF);
    Persist(m_flashFd, m_ownFlash.data(), 0, fw::VSC_FLASH_SIZE);
}

// Builds the factory contents first if nothing has been loaded or read yet, so the result reflects
// the WWN the NVRAM holds now.
const std::vector<uint8_t>& Vsc7156::Seeprom() {
    m_seeprom.Program();
    return m_seeprom.bytes;
}

// Runs at most once. LoadSeeprom also clears the flag, so loaded contents are never replaced by
// factory ones.
void Vsc7156::SeepromPart::Program() {
    if (!factoryPending) return;
    factoryPending = false;
    bytes = owner->FactorySeeprom();
    owner->Persist(owner->m_seepromFd, bytes.data(), 0, fw::VSC_SEEPROM_BYTES);
}

// Same sizing as LoadFlash, with 0xFF padding. Clearing factoryPending keeps a later first access
// from overwriting these contents.
void Vsc7156::LoadSeeprom(const std::vector<uint8_t>& contents) {
    m_seeprom.factoryPending = false;
    m_seeprom.bytes = contents;
    m_seeprom.bytes.resize(fw::VSC_SEEPROM_BYTES, 0xFF);
    Persist(m_seepromFd, m_seeprom.bytes.data(), 0, fw::VSC_SEEPROM_BYTES);
}

// Reads the field whether or not the slot's trailer is valid. BootSlot compares it only for slots
// that passed.
uint32_t Vsc7156::SlotSequence(int slot) const {
    return Be32(Flash().data() + fw::VSC_SLOT_TRAILER[slot] + fw::VSC_TRAILER_SEQUENCE);
}

// A slot counts when its signature matches, its size is between 1 and VSC_SLOT_IMAGE_MAX, and its
// CRC matches. Among those the highest sequence wins, and >= gives a tie to the later slot. If
// slots 0 and 1 both have sequence 5, the result is 1. If slot 1's CRC is bad, the result is 0.
// With no valid slot it is -1.
int Vsc7156::BootSlot() const {
    int best = -1;
    for (int slot = 0; slot < static_cast<int>(fw::VSC_SLOTS); ++slot) {
        const uint8_t* t = Flash().data() + fw::VSC_SLOT_TRAILER[slot];
        const uint32_t size = Be32(t + fw::VSC_TRAILER_SIZE);
        if (std::memcmp(t + fw::VSC_TRAILER_SIGNATURE, fw::VSC_TRAILER_SIGNATURE_TEXT, 4) != 0 || size == 0 ||
            size > fw::VSC_SLOT_IMAGE_MAX) {
            continue;
        }
        const uint16_t crc = static_cast<uint16_t>(t[fw::VSC_TRAILER_CRC] << 8 | t[fw::VSC_TRAILER_CRC + 1]);
        if (fw::wVsc7156Crc16(Flash().data() + fw::VSC_SLOT_IMAGE[slot], size) != crc) continue;
        if (best < 0 || SlotSequence(slot) >= SlotSequence(best)) best = slot;
    }
    return best;
}

// Empty when no slot is bootable. Otherwise it is the trailer's whole fixed-width field as raw
// bytes, padding included.
std::string Vsc7156::RunningRevId() const {
    const int slot = BootSlot();
    if (slot < 0) return "";
    const uint8_t* id = Flash().data() + fw::VSC_SLOT_TRAILER[slot] + fw::VSC_TRAILER_REV_ID;
    return std::string(reinterpret_cast<const char*>(id), fw::VSC_REV_ID_BYTES);
}

// Busy until the clock passes the end of the last program or erase. neverReady keeps it busy
// forever.
bool Vsc7156::Busy() const { return neverReady || m_board.clock().Now() < m_busyUntil; }

uint32_t Vsc7156::Read(uint32_t address, unsigned) {
    if (address >= fw::VSC_SPI_WINDOW) {
        // The window is read 16 bits at a time with the even byte high: flash bytes AA BB read as
        // 0xAABB. The offset's low bit is ignored.
        const uint32_t at = (address - fw::VSC_SPI_WINDOW) & ~1u;
        return static_cast<uint32_t>(m_window[at]) << 8 | m_window[at + 1];
    }
    switch (address) {
    case fw::VSC_SPI_CONTROL:
        // READ STATUS runs until the part shows ready.
        if (m_statusPending && !Busy()) {
            m_statusPending = false;
            m_control = static_cast<uint16_t>((m_control | fw::VSC_SPI_READY) & ~fw::VSC_SPI_START);
        }
        return m_control;
    case fw::VSC_SPI_OPCODE: return m_opcode;
    case fw::VSC_SPI_ADDRESS: return m_address;
    default: return 0;
    }
}

void Vsc7156::Write(uint32_t address, uint32_t value, unsigned) {
    if (address >= fw::VSC_SPI_WINDOW) {
        // Same packing as Read: the high byte goes to the even offset.
        const uint32_t at = (address - fw::VSC_SPI_WINDOW) & ~1u;
        m_window[at] = static_cast<uint8_t>(value >> 8);
        m_window[at + 1] = static_cast<uint8_t>(value);
        return;
    }
    switch (address) {
    case fw::VSC_SPI_CONTROL: {
        // Only these bits take a write. The done and ready bits belong to the model and are set by
        // Command or a status read.
        constexpr uint16_t kWritable = fw::VSC_SPI_CHIP_ENABLE | fw::VSC_SPI_START | fw::VSC_SPI_READ_MODE;
        // Edge-triggered: a command runs only when START goes from clear to set with chip enable
        // on. Rewriting a START that is already set does nothing.
        const bool start = (value & fw::VSC_SPI_START) != 0 && (m_control & fw::VSC_SPI_START) == 0;
        m_control = static_cast<uint16_t>((m_control & ~kWritable) | (value & kWritable));
        // Clearing START drops a pending status poll.
        if ((value & fw::VSC_SPI_START) == 0) m_statusPending = false;
        if (start && (m_control & fw::VSC_SPI_CHIP_ENABLE) != 0) Command();
        break;
    }
    case fw::VSC_SPI_OPCODE: m_opcode = static_cast<uint16_t>(value); break;
    case fw::VSC_SPI_ADDRESS: m_address = static_cast<uint16_t>(value); break;
    default: break;
    }
}

void Vsc7156::Command() {
    constexpr uint16_t kDone = fw::VSC_SPI_WRITE_DONE | fw::VSC_SPI_READ_DONE | fw::VSC_SPI_READY;
    m_control = static_cast<uint16_t>(m_control & ~kDone);
    // The opcode register's high byte is the command and its low byte is address bits 23..16. For
    // example, opcode 0x0201 and address 0x2345 give command 0x02 at 0x012345.
    const uint8_t opcode = static_cast<uint8_t>(m_opcode >> 8);
    const uint32_t address = static_cast<uint32_t>(m_opcode & 0xFF) << 16 | m_address;
    const uint64_t now = m_board.clock().Now();
    auto finish = [this](uint16_t done) {
        m_control = static_cast<uint16_t>((m_control | done) & ~fw::VSC_SPI_START);
    };
    // A busy part takes nothing but READ STATUS, as the real one.
    const bool busy = Busy();
    switch (opcode) {
    // READ STATUS does not finish here. Read of the control register finishes it once Busy() is
    // false.
    case fw::VSC_SPI_READ_STATUS: m_statusPending = true; break;
    case fw::VSC_SPI_WRITE_ENABLE:
        // While busy, write enable is refused but still reports done.
        if (!busy) m_writeEnabled = true;
        finish(fw::VSC_SPI_WRITE_DONE);
        break;
    case fw::VSC_SPI_PAGE_PROGRAM: {
        const bool take = !busy && m_writeEnabled && !failPrograms && address < fw::VSC_FLASH_SIZE;
        // Every attempt uses up the write enable and reports done, whether or not it was taken. A
        // refused attempt leaves the flash unchanged.
        m_writeEnabled = false;
        finish(fw::VSC_SPI_WRITE_DONE);
        if (!take) break;
        const uint32_t page = address & ~(fw::VSC_PAGE_SIZE - 1);
        std::array<uint8_t, fw::VSC_PAGE_SIZE> cells{};
        // Programming only clears bits; the data wraps within the page.
        for (uint32_t i = 0; i < fw::VSC_PAGE_SIZE; ++i) {
            // Window byte i lands at (address + i) modulo the page size within the page, so a
            // program that starts mid-page wraps to the page's start rather than reaching the next
            // page.
            const uint32_t at = (address + i) & (fw::VSC_PAGE_SIZE - 1);
            cells[at] = Flash()[page + at] & m_window[i];
        }
        m_busyUntil = now + kProgramNs;
        ++pagePrograms;
        Store(page, cells.data(), fw::VSC_PAGE_SIZE);
        // The cut comes after the k-th program has been stored, so that page is kept.
        if (m_cutAfter != 0 && --m_cutAfter == 0) {
            // The part comes back from the power cut idle.
            m_busyUntil = 0;
            m_control = 0;
            m_board.StopProcessor(StopKind::PowerCut);
        }
        break;
    }
    case fw::VSC_SPI_SECTOR_ERASE:
    case fw::VSC_SPI_BULK_ERASE: {
        const bool bulk = opcode == fw::VSC_SPI_BULK_ERASE;
        const bool take = !busy && m_writeEnabled && !failErases && address < fw::VSC_FLASH_SIZE;
        m_writeEnabled = false;
        finish(fw::VSC_SPI_WRITE_DONE);
        if (!take) break;
        // Erases either the whole flash or the sector holding the address. Store, given no source
        // bytes, sets the range to 0xFF.
        m_busyUntil = now + (bulk ? kBulkEraseNs : kSectorEraseNs);
        ++erases;
        Store(bulk ? 0 : address & ~(fw::VSC_SECTOR_SIZE - 1), nullptr, bulk ? fw::VSC_FLASH_SIZE : fw::VSC_SECTOR_SIZE);
        break;
    }
    case fw::VSC_SPI_READ:
        if (busy) break;   // no read done: the controller's wait runs out
        // Fills the whole window from the address on and wraps at the end of flash: a read at the
        // last byte gives that byte, then bytes 0, 1 and so on.
        for (uint32_t i = 0; i < fw::VSC_PAGE_SIZE; ++i) m_window[i] = Flash()[(address + i) % fw::VSC_FLASH_SIZE];
        finish(fw::VSC_SPI_READ_DONE);
        break;
    // Any other command only reports write done.
    default: finish(fw::VSC_SPI_WRITE_DONE); break;
    }
}

// OwnFlash makes the flash the board's own before the change. Only the changed range is written
// through.
void Vsc7156::Store(uint32_t offset, const uint8_t* bytes, uint32_t length) {
    std::vector<uint8_t>& flash = OwnFlash();
    if (bytes) {
        std::memcpy(flash.data() + offset, bytes, length);
    } else {
        std::memset(flash.data() + offset, 0xFF, length);
    }
    Persist(m_flashFd, flash.data(), offset, length);
}

// The first access of either kind builds the factory contents. A write restarts address
// collection, while a read goes on from the current pointer, as after a write of just the address.
bool Vsc7156::SeepromPart::Start(bool read) {
    Program();
    reading = read;
    if (!read) addressBytes = 0;
    return true;
}

bool Vsc7156::SeepromPart::WriteByte(uint8_t value) {
    if (addressBytes < 2) {
        // The first two data bytes set the pointer, high byte then low, modulo the SEEPROM size.
        // With a size of 0x2000, bytes 0x20 0x05 give 0x2005 % 0x2000 = 0x0005.
        pointer = static_cast<uint16_t>(addressBytes == 0 ? value << 8 : pointer | value);
        pointer = static_cast<uint16_t>(pointer % fw::VSC_SEEPROM_BYTES);
        ++addressBytes;
        return true;
    }
    // Data lands at the pointer, which wraps at the end. It reaches the file only at Stop.
    bytes[pointer] = value;
    pointer = static_cast<uint16_t>((pointer + 1) % fw::VSC_SEEPROM_BYTES);
    wrote = true;
    ++owner->seepromWrites;
    return true;
}

uint8_t Vsc7156::SeepromPart::ReadByte() {
    const uint8_t value = bytes[pointer];
    pointer = static_cast<uint16_t>((pointer + 1) % fw::VSC_SEEPROM_BYTES);
    return value;
}

// Writes the whole SEEPROM once for each transaction that wrote data. Reads and address-only
// writes write nothing.
void Vsc7156::SeepromPart::Stop() {
    if (!wrote) return;
    wrote = false;
    owner->Persist(owner->m_seepromFd, bytes.data(), 0, fw::VSC_SEEPROM_BYTES);
}

}  // namespace sim
