/*
 * Emulates the SCSI enclosure services processor of one enclosure in a chassis. Execute takes a
 * CDB with its data buffers and answers TEST UNIT READY, INQUIRY, RECEIVE DIAGNOSTIC and SEND
 * DIAGNOSTIC, plus a vendor register write on the controller model. Each page read is rebuilt from
 * kTypes and the current state: slot indicators, fans, supplies, temperatures, alarm and chassis
 * slot power. Control pages written back change that state or the chassis's slot power. The fault
 * setters raise m_changed, which shows as the info bit of the status summary until a whole status
 * page is read. Pages queued with ServeOnce take precedence once, and page 0x0E goes to
 * IoModuleDownload.
 */
#include "sim/enclosure_processor.h"
#include "sim/io_module_download.h"

#include <algorithm>
#include <cstring>

#include "hw/scsi.h"
#include "hw/ses.h"
#include "sim/chassis.h"
#include "sim/clock.h"

namespace sim {

namespace {

// The element types in the order of the configuration page, with how many
// of each and the texts of the type and its elements.
struct ElementType {
    uint8_t type;
    // Number of individual elements of this type; every page also places one overall element ahead
    // of them.
    unsigned count;
    const char* typeText;
    // DescriptorPage appends a two-digit number, so the third fan is named "Fan 03".
    const char* elementText;   // "%u" style: the element number follows
};
// The order here fixes the type headers of the configuration page and the element offsets of the
// status, array, threshold and control pages; reordering it moves every element.
constexpr ElementType kTypes[] = {
    {fw::SES_TYPE_DEVICE, EnclosureProcessor::kSlots, "Drive Slots", "Slot "},
    {fw::SES_TYPE_POWER_SUPPLY, EnclosureProcessor::kSupplies, "Power Supplies", "Power Supply "},
    {fw::SES_TYPE_COOLING, EnclosureProcessor::kFans, "Cooling Fans", "Fan "},
    {fw::SES_TYPE_TEMPERATURE, EnclosureProcessor::kSensors, "Temperature Sensors", "Temperature "},
    {fw::SES_TYPE_ALARM, 1, "Audible Alarm", "Alarm "},
    {fw::SES_TYPE_ESCE, 1, "Enclosure Processor", "Processor "},
    {fw::SES_TYPE_ENCLOSURE, 1, "Enclosure", "Enclosure "},
};
// Counts one overall element per type plus its individual elements. For example, the drive slots
// alone take 13 positions, because kSlots is 12.
constexpr unsigned kElementSlots = [] {
    unsigned n = 0;
    for (const ElementType& t : kTypes) n += 1 + t.count;
    return n;
}();
// The shared size of the status, array and threshold pages, and the least a control page must
// carry to be taken.
constexpr uint32_t kStatusPageBytes = fw::SES_PAGE_HEADER_BYTES + kElementSlots * fw::SES_ELEMENT_BYTES;

// The twelve-slot backplane's slots in interleaved element order: slot s is
// element kInterleaved[s - 1] (from 1).
constexpr std::array<unsigned, EnclosureProcessor::kSlots> kInterleaved = {1, 2, 4, 5, 7, 8, 10, 11, 3, 6, 9, 12};

// Every reply from Execute reports this service time, including refusals and a silent no-response.
constexpr uint64_t kServiceNs = 200'000;
// Download microcode control and status: the I/O modules' firmware.
constexpr uint8_t kMicrocodePage = 0x0E;

void PutBe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
uint32_t GetBe16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
// Two big-endian halves joined, so bytes 00 01 02 03 read as 0x00010203.
uint32_t GetBe32(const uint8_t* p) { return GetBe16(p) << 16 | GetBe16(p + 2); }

// The onboard expander's vendor register write: bytes 2-3 of the CDB the
// length of the words sent, bytes 4-7 the address of the first register.
constexpr uint8_t kVendorWriteRegister = 0xC1;
// CDB byte 1 must equal this value, or the write is refused as an invalid CDB field.
constexpr uint8_t kVendorWriteRegisterAction = 0x0C;

// Truncates to width and pads with spaces without a terminator, so "AB" at width 4 gives "AB  ".
void PutText(uint8_t* p, const std::string& s, size_t width) {
    for (size_t i = 0; i < width; ++i) p[i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}

// Sets the length field of a page to what follows byte 3.
void CloseLength(std::vector<uint8_t>& page) { PutBe16(&page[fw::SES_PAGE_LENGTH_OFFSET], static_cast<uint32_t>(page.size() - 4)); }

// Builds fixed-format current-error sense of 18 bytes whose additional length of 10 covers bytes 8
// to 17. Only the key and ASC are set; the ASCQ and the information field stay zero.
void Fail(DriveResult& r, uint8_t key, uint8_t asc) {
    r.status = fw::SCSI_STATUS_CHECK_CONDITION;
    r.sense.assign(18, 0);
    r.sense[0] = 0x70;
    r.sense[2] = key;
    r.sense[7] = 10;
    r.sense[12] = asc;
}

}  // namespace

// The XMODEM CRC the slot page carries (polynomial 0x1021, initial 0).
uint16_t SlotPageCrc(std::span<const uint8_t> bytes) {
    // Works most significant bit first, with no reflection and no final XOR. An empty span gives
    // 0, and "123456789" gives 0x31C3.
    uint16_t crc = 0;
    for (uint8_t b : bytes) {
        crc = static_cast<uint16_t>(crc ^ (b << 8));
        for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// m_identifier is the SAS address plus one; the configuration page reports it as the enclosure's
// logical identifier.
EnclosureProcessor::EnclosureProcessor(Chassis& chassis, unsigned enclosure, EnclosureModel model, uint64_t sasAddress)
    : m_chassis(chassis),
      m_enclosure(enclosure),
      m_model(model),
      m_sasAddress(sasAddress),
      m_identifier(sasAddress + 1) {
    // A processor made where another was starts with no download of its own.
    IoModuleDownload::Forget(*this);
    // Supports also accepts SES_PAGE_SUPPORTED, whatever is in this list. Page 0x0E is absent
    // because Execute answers it before any support check.
    supportedPages = {fw::SES_PAGE_SUPPORTED, fw::SES_PAGE_CONFIGURATION, fw::SES_PAGE_STATUS,
                      fw::SES_PAGE_STRING,    fw::SES_PAGE_THRESHOLD,     fw::SES_PAGE_ARRAY,
                      fw::SES_PAGE_DESCRIPTOR, fw::SES_PAGE_SLOT};
    // The model picks the identity strings and how slots map to device element positions.
    switch (model) {
    case EnclosureModel::Controller:
        vendor = "Bexal";
        product = "Marlith 12IL-A";
        // Maps each slot to a zero-based element. Slot 3 goes to element 3 (kInterleaved[2] is 4),
        // and slot 9 goes to element 2 (kInterleaved[8] is 3).
        for (unsigned s = 1; s <= kSlots; ++s) m_elementOfSlot[s - 1] = kInterleaved[s - 1] - 1;
        break;
    case EnclosureModel::VomaxExpansion:
    case EnclosureModel::KvExpansion:
        vendor = "Dunra";
        product = model == EnclosureModel::VomaxExpansion ? "Vomax expansion " : "KV-4471-Vomaxe2 ";
        // The expansion models keep slot order: slot s is element s-1.
        for (unsigned s = 1; s <= kSlots; ++s) m_elementOfSlot[s - 1] = s - 1;
        break;
    }
    // Fans start at the default speed code and every sensor reads 30 degrees.
    m_fanCode.fill(kDefaultFanCode);
    m_temperature.fill(30);
}

// Inverse of m_elementOfSlot by linear search. It returns the one-based slot, or 0 when no slot
// maps to the element; under the controller mapping, element 2 gives slot 9.
unsigned EnclosureProcessor::SlotOfElement(unsigned element) const {
    for (unsigned s = 1; s <= kSlots; ++s)
        if (m_elementOfSlot[s - 1] == element) return s;
    return 0;
}

// Without a clock the time is 0, which is what alarm history entries then carry.
uint64_t EnclosureProcessor::Now() const { return m_chassis.clock() ? m_chassis.clock()->Now() : 0; }

// Chassis slots are numbered across enclosures: with 12 slots each, slot 3 of enclosure 1 is
// chassis slot 15.
bool EnclosureProcessor::SlotPowered(unsigned slot) const { return m_chassis.SlotPowered(m_enclosure * kSlots + slot); }

// A stopped fan reads 0 rpm whatever its speed code; otherwise the code indexes kFanRpm.
unsigned EnclosureProcessor::FanRpm(unsigned fan) const { return m_fanStopped[fan] ? 0 : kFanRpm[m_fanCode[fan]]; }

// Counts of accepted control pages: the enclosure control (status) page, the array page and the
// slot page. Other codes read 0.
unsigned EnclosureProcessor::controlPages(uint8_t page) const {
    switch (page) {
    case fw::SES_PAGE_STATUS: return m_controlPages[0];
    case fw::SES_PAGE_ARRAY: return m_controlPages[1];
    case fw::SES_PAGE_SLOT: return m_controlPages[2];
    default: return 0;
    }
}

// Each fault setter raises m_changed, so the next status or array page sets the info bit in its
// summary.
void EnclosureProcessor::SetFanStopped(unsigned fan, bool stopped) {
    m_fanStopped[fan] = stopped;
    m_changed = true;
}
void EnclosureProcessor::SetSupplyPulled(unsigned supply, bool pulled) {
    m_supplyPulled[supply] = pulled;
    m_changed = true;
}
void EnclosureProcessor::SetSupplyFault(unsigned supply, bool fault) {
    m_supplyFault[supply] = fault;
    m_changed = true;
}
void EnclosureProcessor::SetTemperature(unsigned sensor, int celsius) {
    m_temperature[sensor] = celsius;
    m_changed = true;
}
// Queued pages are served in order, one per matching RECEIVE DIAGNOSTIC. They come ahead of the
// microcode page and the support check, so even an unsupported code can be served this way.
void EnclosureProcessor::ServeOnce(uint8_t page, std::vector<uint8_t> bytes) {
    m_serveOnce.emplace_back(page, std::move(bytes));
}

bool EnclosureProcessor::Supports(uint8_t page) const {
    return page == fw::SES_PAGE_SUPPORTED || std::find(supportedPages.begin(), supportedPages.end(), page) != supportedPages.end();
}

DriveResult EnclosureProcessor::Execute(std::span<const uint8_t> cdb, std::span<const uint8_t> dataOut,
                                        std::span<uint8_t> dataIn) {
    DriveResult r;
    // Set before the silence check, so even a non-answer carries a service time.
    r.serviceNs = kServiceNs;
    // A silent processor sets no status and no sense, only noResponse.
    if (m_silent) {
        r.noResponse = true;
        return r;
    }
    // Every refusal is counted in m_refused before the sense is built.
    auto refuse = [&](uint8_t key, uint8_t asc) {
        ++m_refused;
        Fail(r, key, asc);
        return r;
    };
    // Copies the least of page size, allocation and buffer size. A 100-byte page with an
    // allocation of 4 returns just the 4-byte header.
    auto reply = [&](const std::vector<uint8_t>& bytes, uint32_t allocation) {
        const size_t n = std::min<size_t>({bytes.size(), allocation, dataIn.size()});
        std::copy_n(bytes.begin(), n, dataIn.begin());
        r.transferred = static_cast<uint32_t>(n);
        return r;
    };
    if (cdb.empty()) return refuse(fw::SENSE_ILLEGAL_REQUEST, fw::ASC_INVALID_OPCODE);
    switch (cdb[0]) {
    case fw::SCSI_TEST_UNIT_READY:
        return r;
    case fw::SCSI_INQUIRY: {
        // The allocation length is read from bytes 3 and 4, so anything shorter than six bytes is
        // refused.
        if (cdb.size() < 6) return refuse(fw::SENSE_ILLEGAL_REQUEST, fw::ASC_INVALID_FIELD_IN_CDB);
        std::vector<uint8_t> inquiry(36, 0);
        inquiry[0] = fw::PERIPHERAL_ENCLOSURE;
        // Version 5, response format 2 and additional length 31, which is 36 minus the first 5
        // bytes.
        inquiry[2] = 5;
        inquiry[3] = 2;
        inquiry[4] = 31;
        inquiry[6] = 0x40;   // enclosure services
        PutText(&inquiry[8], vendor, 8);
        PutText(&inquiry[16], product, 16);
        PutText(&inquiry[32], revision, 4);
        return reply(inquiry, GetBe16(&cdb[3]));
    }
    case fw::SCSI_RECEIVE_DIAGNOSTIC: {
        // Bit 0 of byte 1 must be set: only a named page is served, never the result of a
        // self-test.
        if (cdb.size() < 6 || !(cdb[1] & 0x01)) return refuse(fw::SENSE_ILLEGAL_REQUEST, fw::ASC_INVALID_FIELD_IN_CDB);
        const uint8_t code = cdb[2];
        const uint32_t allocation = GetBe16(&cdb[3]);
        for (auto it = m_serveOnce.begin(); it != m_serveOnce.end(); ++it) {
            if (it->first != code) continue;
            // Moved out before erase, because erasing the element invalidates it.
            const std::vector<uint8_t> bytes = std::move(it->second);
            m_serveOnce.erase(it);
            return reply(bytes, allocation);
        }
        // The download status comes from IoModuleDownload for this processor, whatever
        // supportedPages holds.
        if (code == kMicrocodePage) return reply(IoModuleDownload::Of(*this).StatusPage(), allocation);
        if (!Supports(code)) return refuse(fw::SENSE_ILLEGAL_REQUEST, fw::ASC_INVALID_FIELD_IN_CDB);
        const std::vector<uint8_t> page = Page(code);
        // The change bit stays until the status is read whole: a header
        // read only looks at it.
        if (code == fw::SES_PAGE_STATUS && allocation >= page.size()) m_changed = false;
        return reply(page, allocation);
    }
    case fw::SCSI_SEND_DIAGNOSTIC: {
        if (cdb.size() < 6) return refuse(fw::SENSE_ILLEGAL_REQUEST, fw::ASC_INVALID_FIELD_IN_CDB);
        const uint32_t length = GetBe16(&cdb[3]);
        // A zero parameter length is taken as a self-test and succeeds with nothing moved.
        if (length == 0) return r;   // a self-test: nothing to test
        // A page needs bit 0x10 of byte 1 set, and at least the stated length present in dataOut.
        if (!(cdb[1] & 0x10) || dataOut.size() < length)
            return refuse(fw::SENSE_ILLEGAL_REQUEST, fw::ASC_PARAMETER_LIST_LENGTH);
        const std::span<const uint8_t> page = dataOut.first(length);
        if (page[0] == kMicrocodePage) {
            // Take packs its sense as key in the high byte and ASC in the low byte, with 0 meaning
            // accepted. For example, 0x0526 refuses with key 0x05 and ASC 0x26.
            const uint16_t sense = IoModuleDownload::Of(*this).Take(*this, page);
            if (sense != 0) return refuse(static_cast<uint8_t>(sense >> 8), static_cast<uint8_t>(sense));
            r.transferred = length;
            return r;
        }
        bool taken = false;
        // The status and array control pages share one layout, while the slot page goes through
        // its CRC check. Any other page code is refused as an invalid parameter.
        switch (page[0]) {
        case fw::SES_PAGE_STATUS:
        case fw::SES_PAGE_ARRAY:
            taken = TakeControlPage(page);
            break;
        case fw::SES_PAGE_SLOT:
            taken = TakeSlotPage(page);
            break;
        default:
            break;
        }
        if (!taken) return refuse(fw::SENSE_ILLEGAL_REQUEST, fw::ASC_INVALID_FIELD_IN_PARAMETERS);
        r.transferred = length;
        return r;
    }
    case kVendorWriteRegister: {
        // On the expansion models this opcode is answered like any unknown opcode.
        if (m_model != EnclosureModel::Controller) return refuse(fw::SENSE_ILLEGAL_REQUEST, fw::ASC_INVALID_OPCODE);
        if (cdb.size() < 8 || cdb[1] != kVendorWriteRegisterAction)
            return refuse(fw::SENSE_ILLEGAL_REQUEST, fw::ASC_INVALID_FIELD_IN_CDB);
        // The length in bytes 2 and 3 must be a whole number of 4-byte words.
        const uint32_t length = GetBe16(&cdb[2]);
        if (length % 4 != 0 || dataOut.size() < length)
            return refuse(fw::SENSE_ILLEGAL_REQUEST, fw::ASC_PARAMETER_LIST_LENGTH);
        const uint32_t first = GetBe32(&cdb[4]);
        // Registers are keyed by byte address. A length of 8 with first at 0x100 writes 0x100 and
        // 0x104.
        for (uint32_t at = 0; at < length; at += 4) m_expanderRegisters[first + at] = GetBe32(&dataOut[at]);
        r.transferred = length;
        return r;
    }
    default:
        return refuse(fw::SENSE_ILLEGAL_REQUEST, fw::ASC_INVALID_OPCODE);
    }
}

// A register never written reads 0.
uint32_t EnclosureProcessor::ExpanderRegister(uint32_t address) const {
    const auto it = m_expanderRegisters.find(address);
    return it == m_expanderRegisters.end() ? 0 : it->second;
}

// Unknown codes give an empty page, though Execute only asks for codes that Supports accepts.
std::vector<uint8_t> EnclosureProcessor::Page(uint8_t code) const {
    switch (code) {
    case fw::SES_PAGE_SUPPORTED: return SupportedPage();
    case fw::SES_PAGE_CONFIGURATION: return ConfigurationPage();
    case fw::SES_PAGE_STATUS: return StatusPage(false);
    case fw::SES_PAGE_STRING: return StringPage();
    case fw::SES_PAGE_THRESHOLD: return ThresholdPage();
    case fw::SES_PAGE_ARRAY: return StatusPage(true);
    case fw::SES_PAGE_DESCRIPTOR: return DescriptorPage();
    case fw::SES_PAGE_SLOT: return SlotPage();
    default: return {};
    }
}

// Page codes follow the header in the order stored; they are not sorted or deduplicated.
std::vector<uint8_t> EnclosureProcessor::SupportedPage() const {
    // Sized first and filled, not grown: GCC 12's optimiser misreads the
    // growth of a vector this small (-Warray-bounds).
    std::vector<uint8_t> page(4 + supportedPages.size(), 0);
    std::copy(supportedPages.begin(), supportedPages.end(), page.begin() + 4);
    CloseLength(page);
    return page;
}

// The page holds one enclosure descriptor, then a type header per kTypes entry, then all type
// texts back to back. Byte 3 of each header gives the text length, which is how a reader splits
// the texts.
std::vector<uint8_t> EnclosureProcessor::ConfigurationPage() const {
    std::vector<uint8_t> page(fw::SES_PAGE_HEADER_BYTES + fw::SES_CONFIG_DESCRIPTOR_BYTES, 0);
    page[0] = fw::SES_PAGE_CONFIGURATION;
    page[fw::SES_CONFIG_TYPE_COUNT_OFFSET] = static_cast<uint8_t>(std::size(kTypes));
    page[fw::SES_CONFIG_DESCRIPTOR_LENGTH_OFFSET] = fw::SES_CONFIG_DESCRIPTOR_BYTES - 4;
    // The identifier is written most significant byte first.
    for (int i = 0; i < 8; ++i) page[fw::SES_CONFIG_IDENTIFIER_OFFSET + i] = static_cast<uint8_t>(m_identifier >> (56 - 8 * i));
    PutText(&page[fw::SES_CONFIG_VENDOR_OFFSET], vendor, 8);
    PutText(&page[fw::SES_CONFIG_PRODUCT_OFFSET], product, 16);
    PutText(&page[fw::SES_CONFIG_REVISION_OFFSET], revision, 4);
    for (const ElementType& t : kTypes) {
        const uint8_t header[fw::SES_TYPE_HEADER_BYTES] = {t.type, static_cast<uint8_t>(t.count), 0,
                                                          static_cast<uint8_t>(std::strlen(t.typeText))};
        page.insert(page.end(), std::begin(header), std::end(header));
    }
    for (const ElementType& t : kTypes) page.insert(page.end(), t.typeText, t.typeText + std::strlen(t.typeText));
    CloseLength(page);
    return page;
}

// Fills the four bytes of one individual element of a zeroed page; index is the position within
// its type.
void EnclosureProcessor::StatusElement(uint8_t type, unsigned index, uint8_t* e, bool arrayPage) const {
    switch (type) {
    case fw::SES_TYPE_DEVICE: {
        const unsigned slot = SlotOfElement(index);
        const bool present = m_chassis.ConfigAt(m_enclosure * kSlots + slot) != nullptr;
        const SlotIndicators& s = m_slots[slot - 1];
        e[0] = present ? fw::SES_CODE_OK : fw::SES_CODE_NOT_INSTALLED;
        // On the array page byte 1 carries the array state last set by an array control page;
        // otherwise it carries the slot number.
        e[1] = arrayPage ? s.array : static_cast<uint8_t>(slot);
        e[2] = s.identify ? fw::SES_DEVICE_IDENTIFY : 0;
        // The off bit is shown only for a present device in an unpowered slot.
        e[3] = static_cast<uint8_t>((s.fault ? fw::SES_DEVICE_FAULT : 0) |
                                    (present && !SlotPowered(slot) ? fw::SES_DEVICE_OFF : 0));
        break;
    }
    case fw::SES_TYPE_POWER_SUPPLY:
        // A pulled supply reads as not installed even if it also has a fault.
        if (m_supplyPulled[index]) {
            e[0] = fw::SES_CODE_NOT_INSTALLED;
        } else if (m_supplyFault[index]) {
            e[0] = fw::SES_CODE_CRITICAL;
            e[3] = fw::SES_SUPPLY_FAIL | fw::SES_SUPPLY_DC_FAIL;
        } else {
            e[0] = fw::SES_CODE_OK;
        }
        break;
    case fw::SES_TYPE_COOLING: {
        // The speed is an 11-bit field: 3 bits in byte 1 and 8 in byte 2. A value of 500 (0x1F4)
        // gives 0x01 and 0xF4.
        const unsigned tens = FanRpm(index) / fw::SES_COOLING_RPM_UNIT;
        e[0] = m_fanStopped[index] ? fw::SES_CODE_CRITICAL : fw::SES_CODE_OK;
        e[1] = static_cast<uint8_t>(tens >> 8 & 0x07);
        e[2] = static_cast<uint8_t>(tens);
        e[3] = m_fanStopped[index] ? fw::SES_COOLING_FAIL : m_fanCode[index];
        break;
    }
    case fw::SES_TYPE_TEMPERATURE: {
        const int t = m_temperature[index];
        e[0] = t >= kHighCriticalC ? fw::SES_CODE_CRITICAL : t >= kHighWarningC ? fw::SES_CODE_NONCRITICAL : fw::SES_CODE_OK;
        // Clamped to at least 1, so a very cold reading never writes 0 into the field.
        e[2] = static_cast<uint8_t>(std::clamp(t + fw::SES_TEMPERATURE_OFFSET, 1, 255));
        e[3] = t >= kHighCriticalC ? fw::SES_TEMPERATURE_OT_FAILURE : t >= kHighWarningC ? fw::SES_TEMPERATURE_OT_WARNING : 0;
        break;
    }
    case fw::SES_TYPE_ALARM:
        e[0] = fw::SES_CODE_OK;
        e[3] = static_cast<uint8_t>(m_alarmTone | (m_alarmMuted ? fw::SES_ALARM_MUTED : 0) |
                                    (m_alarmRemind ? fw::SES_ALARM_REMIND : 0));
        break;
    case fw::SES_TYPE_ENCLOSURE:
        e[0] = fw::SES_CODE_OK;
        e[1] = m_enclosureIdentify ? fw::SES_ENCLOSURE_IDENTIFY : 0;
        break;
    default:
        e[0] = fw::SES_CODE_OK;
        break;
    }
}

// Serves both the status page and the array page, which differ only in page code and device byte
// 1. The summary ORs the critical and noncritical codes of every element.
std::vector<uint8_t> EnclosureProcessor::StatusPage(bool arrayPage) const {
    std::vector<uint8_t> page(kStatusPageBytes, 0);
    page[0] = arrayPage ? fw::SES_PAGE_ARRAY : fw::SES_PAGE_STATUS;
    uint8_t* e = &page[fw::SES_PAGE_HEADER_BYTES];
    uint8_t summary = m_changed ? fw::SES_STATUS_INFO : 0;
    for (const ElementType& t : kTypes) {
        // Each type's overall element is left zero, and then its individual elements follow.
        e += fw::SES_ELEMENT_BYTES;   // the overall element says nothing
        for (unsigned i = 0; i < t.count; ++i, e += fw::SES_ELEMENT_BYTES) {
            StatusElement(t.type, i, e, arrayPage);
            const uint8_t code = e[0] & fw::SES_STATUS_CODE_MASK;
            if (code == fw::SES_CODE_CRITICAL) summary |= fw::SES_STATUS_CRITICAL;
            if (code == fw::SES_CODE_NONCRITICAL) summary |= fw::SES_STATUS_NONCRITICAL;
        }
    }
    page[1] = summary;
    CloseLength(page);
    return page;
}

std::vector<uint8_t> EnclosureProcessor::StringPage() const {
    std::vector<uint8_t> page(4, 0);
    page[0] = fw::SES_PAGE_STRING;
    // The text follows the 4-byte header without a terminator.
    const std::string text = "ESP firmware " + revision;
    page.insert(page.end(), text.begin(), text.end());
    CloseLength(page);
    return page;
}

// Only temperature elements carry thresholds, in the order high critical, high warning, low
// warning, low critical; every other element stays zero.
std::vector<uint8_t> EnclosureProcessor::ThresholdPage() const {
    std::vector<uint8_t> page(kStatusPageBytes, 0);
    page[0] = fw::SES_PAGE_THRESHOLD;
    uint8_t* e = &page[fw::SES_PAGE_HEADER_BYTES];
    for (const ElementType& t : kTypes) {
        e += fw::SES_ELEMENT_BYTES;
        for (unsigned i = 0; i < t.count; ++i, e += fw::SES_ELEMENT_BYTES) {
            if (t.type != fw::SES_TYPE_TEMPERATURE) continue;
            e[0] = kHighCriticalC + fw::SES_TEMPERATURE_OFFSET;
            e[1] = kHighWarningC + fw::SES_TEMPERATURE_OFFSET;
            e[2] = kLowWarningC + fw::SES_TEMPERATURE_OFFSET;
            e[3] = kLowCriticalC + fw::SES_TEMPERATURE_OFFSET;
        }
    }
    CloseLength(page);
    return page;
}

// Each type gets a descriptor for its overall element (the type text), then one per element. Byte
// 3 of each 4-byte header gives the text length.
std::vector<uint8_t> EnclosureProcessor::DescriptorPage() const {
    std::vector<uint8_t> page(fw::SES_PAGE_HEADER_BYTES, 0);
    page[0] = fw::SES_PAGE_DESCRIPTOR;
    auto add = [&](const std::string& text) {
        const uint8_t header[4] = {0, 0, 0, static_cast<uint8_t>(text.size())};
        page.insert(page.end(), std::begin(header), std::end(header));
        page.insert(page.end(), text.begin(), text.end());
    };
    for (const ElementType& t : kTypes) {
        add(t.typeText);
        for (unsigned i = 0; i < t.count; ++i) {
            // Slots are named by their slot number, not their element position.
            const unsigned number = t.type == fw::SES_TYPE_DEVICE ? SlotOfElement(i) : i + 1;
            char n[4];
            std::snprintf(n, sizeof n, "%02u", number);
            add(std::string(t.elementText) + n);
        }
    }
    CloseLength(page);
    return page;
}

// Slot elements go in slot order, four bytes each, not in the interleaved element order.
std::vector<uint8_t> EnclosureProcessor::SlotPage() const {
    std::vector<uint8_t> page(fw::SES_SLOT_PAGE_BYTES, 0);
    page[0] = fw::SES_PAGE_SLOT;
    // The length is set before the CRC is computed, so the CRC sees the final value of every byte
    // it spans.
    CloseLength(page);
    for (unsigned k = 0; k < fw::SES_SLOT_PAGE_SLOTS; ++k) {
        uint8_t* e = &page[fw::SES_SLOT_PAGE_FIRST_ELEMENT + 4 * k];
        const bool present = m_chassis.ConfigAt(m_enclosure * kSlots + k + 1) != nullptr;
        e[0] = present ? fw::SES_CODE_OK : fw::SES_CODE_NOT_INSTALLED;
        e[3] = SlotPowered(k + 1) ? 0 : fw::SES_SLOT_POWER_OFF;
    }
    // The CRC covers the bytes from SES_SLOT_PAGE_CRC_FROM up to the CRC field and is stored
    // big-endian in it.
    const uint16_t crc = SlotPageCrc(std::span<const uint8_t>(page).subspan(
        fw::SES_SLOT_PAGE_CRC_FROM, fw::SES_SLOT_PAGE_CRC_OFFSET - fw::SES_SLOT_PAGE_CRC_FROM));
    PutBe16(&page[fw::SES_SLOT_PAGE_CRC_OFFSET], crc);
    return page;
}

// An enclosure or array control page: laid out as the status page, whole;
// each element with its select bit set asks for what its bytes say.
bool EnclosureProcessor::TakeControlPage(std::span<const uint8_t> page) {
    // Both the buffer and the page's own length field must cover the whole status layout.
    if (page.size() < kStatusPageBytes || GetBe16(&page[fw::SES_PAGE_LENGTH_OFFSET]) + 4 < kStatusPageBytes) return false;
    const bool arrayPage = page[0] == fw::SES_PAGE_ARRAY;
    const uint8_t* e = &page[fw::SES_PAGE_HEADER_BYTES];
    for (const ElementType& t : kTypes) {
        e += fw::SES_ELEMENT_BYTES;
        for (unsigned i = 0; i < t.count; ++i, e += fw::SES_ELEMENT_BYTES) {
            // Only elements with the select bit change anything; the bytes of unselected elements
            // are ignored.
            if (e[0] & fw::SES_CONTROL_SELECT) ControlElement(t.type, i, e, arrayPage);
        }
    }
    ++m_controlPages[arrayPage ? 1 : 0];
    return true;
}

// The array page sets only device array states. The enclosure control page sets identify, fault,
// fan speed, alarm and enclosure identify. Nothing here changes a fan's stopped state.
void EnclosureProcessor::ControlElement(uint8_t type, unsigned index, const uint8_t* e, bool arrayPage) {
    switch (type) {
    case fw::SES_TYPE_DEVICE: {
        SlotIndicators& s = m_slots[SlotOfElement(index) - 1];
        // The array page asks for the array states only; identify and
        // fault are the enclosure control page's, so that each page can
        // clear its own bytes without undoing the other's.
        if (arrayPage) {
            s.array = e[1];
        } else {
            s.identify = (e[2] & fw::SES_DEVICE_IDENTIFY) != 0;
            s.fault = (e[3] & fw::SES_DEVICE_FAULT) != 0;
        }
        break;
    }
    case fw::SES_TYPE_COOLING:
        if (!arrayPage && (e[3] & fw::SES_COOLING_ON)) {
            const uint8_t code = e[3] & fw::SES_COOLING_SPEED_MASK;
            // A speed code of 0 falls back to the default code.
            m_fanCode[index] = code ? code : kDefaultFanCode;
        }
        break;
    case fw::SES_TYPE_ALARM:
        if (!arrayPage) {
            SetAlarm(e[3] & fw::SES_ALARM_TONE_MASK, (e[3] & fw::SES_ALARM_MUTED) != 0, (e[3] & fw::SES_ALARM_REMIND) != 0);
        }
        break;
    case fw::SES_TYPE_ENCLOSURE:
        if (!arrayPage) m_enclosureIdentify = (e[1] & fw::SES_ENCLOSURE_IDENTIFY) != 0;
        break;
    default:
        break;
    }
}

// An unchanged setting leaves history alone; each change is logged with the time from Now.
void EnclosureProcessor::SetAlarm(uint8_t tone, bool muted, bool remind) {
    if (tone == m_alarmTone && muted == m_alarmMuted && remind == m_alarmRemind) return;
    m_alarmTone = tone;
    m_alarmMuted = muted;
    m_alarmRemind = remind;
    m_alarmHistory.push_back({Now(), tone, muted, remind});
}

// The slot page: one element per slot in slot order, guarded by its CRC; a
// page whose CRC does not match changes nothing.
bool EnclosureProcessor::TakeSlotPage(std::span<const uint8_t> page) {
    if (page.size() < fw::SES_SLOT_PAGE_BYTES) return false;
    const uint16_t crc = SlotPageCrc(
        page.subspan(fw::SES_SLOT_PAGE_CRC_FROM, fw::SES_SLOT_PAGE_CRC_OFFSET - fw::SES_SLOT_PAGE_CRC_FROM));
    // A page whose CRC does not match is refused without being counted.
    if (crc != GetBe16(&page[fw::SES_SLOT_PAGE_CRC_OFFSET])) return false;
    for (unsigned k = 0; k < fw::SES_SLOT_PAGE_SLOTS; ++k) {
        const uint8_t* e = &page[fw::SES_SLOT_PAGE_FIRST_ELEMENT + 4 * k];
        // While m_slotPowerStuck is set, selected elements are ignored, but the page is still
        // accepted and counted. Otherwise a slot is powered unless its off bit is set.
        if ((e[0] & fw::SES_CONTROL_SELECT) && !m_slotPowerStuck)
            m_chassis.SetSlotPower(m_enclosure * kSlots + k + 1, !(e[3] & fw::SES_SLOT_POWER_OFF));
    }
    ++m_controlPages[2];
    return true;
}

}  // namespace sim
