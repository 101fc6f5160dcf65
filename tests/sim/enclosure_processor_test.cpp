// The enclosure processor model: the pages it serves describe the chassis
// as it is (slots in their element order, supplies, fans, sensors), the
// control pages it takes light the slot asked for and no other, and the
// slot page switches slot power only under a good CRC.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/scsi.h"
#include "hw/ses.h"
#include "sim/chassis.h"
#include "sim/clock.h"
#include "sim/enclosure_processor.h"

namespace {
namespace enclosure_processor_test {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::EnclosureProcessor;

// Reads a big-endian 16-bit field, so bytes 0x01 0x2C give 300; page lengths are read this way,
// and a page's full size is that length plus its 4 header bytes.
uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }

// Gives every simulated drive 64 MiB (64 << 20 bytes); expansions and expansionDrives default to
// zero, so a one-argument call builds the controller enclosure alone.
sim::ChassisOptions Options(unsigned drives, unsigned expansions = 0, unsigned expansionDrives = 0) {
    sim::ChassisOptions o;
    o.drives = drives;
    o.driveBytes = 64ull << 20;
    o.expansions = expansions;
    o.expansionDrives = expansionDrives;
    return o;
}

// Pairs the command's result with only the bytes it actually transferred.
struct Read {
    sim::DriveResult r;
    Bytes page;
};

// Builds a RECEIVE DIAGNOSTIC RESULTS CDB with byte 1 set to 0x01 so byte 2 names the page, and
// puts the allocation length big-endian in bytes 3-4; for example, an allocation of 4 asks for the
// page header alone.
Read ReadPage(EnclosureProcessor& p, uint8_t code, uint16_t allocation = 1024) {
    const uint8_t cdb[6] = {fw::SCSI_RECEIVE_DIAGNOSTIC, 0x01, code, static_cast<uint8_t>(allocation >> 8),
                            static_cast<uint8_t>(allocation), 0};
    Read out;
    // Fills the buffer with 0xEE before the read, and the resize below cuts it back to the
    // transferred count, so the caller never sees bytes the processor did not write.
    out.page.assign(allocation, 0xEE);
    out.r = p.Execute(cdb, {}, out.page);
    out.page.resize(out.r.transferred);
    return out;
}

// Sends the page as SEND DIAGNOSTIC data-out with 0x10 in byte 1 and the parameter length
// big-endian in bytes 3-4; byte 2 stays zero because the page code travels in the page's own first
// byte.
sim::DriveResult Send(EnclosureProcessor& p, const Bytes& page) {
    const uint8_t cdb[6] = {fw::SCSI_SEND_DIAGNOSTIC, 0x10, 0, static_cast<uint8_t>(page.size() >> 8),
                            static_cast<uint8_t>(page.size()), 0};
    return p.Execute(cdb, page, {});
}

// The element (4 bytes) of a type in a status-layout page, from the
// configuration page's type headers: index -1 is the overall element.
uint8_t* Element(const Bytes& config, Bytes& page, uint8_t type, int index) {
    // Takes the number of type headers from the configuration page, and only that many headers are
    // walked.
    const unsigned types = config[fw::SES_CONFIG_TYPE_COUNT_OFFSET];
    // Type headers start after the 12 leading bytes plus the enclosure descriptor's length byte,
    // the same 12 + b[11] the configuration test checks.
    size_t header = 12 + config[fw::SES_CONFIG_DESCRIPTOR_LENGTH_OFFSET];
    // Element data in a status-layout page starts right after the page header.
    size_t at = fw::SES_PAGE_HEADER_BYTES;
    for (unsigned t = 0; t < types; ++t, header += 4) {
        // Adding 1 to index skips the overall element, so index -1 lands on the overall element
        // and index 0 on the first individual one; the index is not checked against the type's
        // count.
        if (config[header] == type) return &page[at + 4 * static_cast<size_t>(index + 1)];
        // Each earlier type takes one overall element plus the count in its header's byte 1, 4
        // bytes apiece, so a type of 12 elements moves `at` by 52.
        at += 4 * (1 + config[header + 1]);
    }
    // Returned when no header names the type; the tests dereference the result directly.
    return nullptr;
}

// Selects every slot element and writes the power-off code into byte 3 of each slot listed; slots
// are 1-based, so SlotPage({2}) writes byte 15 + 4 = 19.
Bytes SlotPage(const std::vector<unsigned>& offSlots) {
    Bytes page(fw::SES_SLOT_PAGE_BYTES, 0);
    page[0] = fw::SES_PAGE_SLOT;
    for (unsigned k = 0; k < fw::SES_SLOT_PAGE_SLOTS; ++k) {
        page[12 + 4 * k] = fw::SES_CONTROL_SELECT;
        for (unsigned s : offSlots)
            if (s == k + 1) page[15 + 4 * k] = fw::SES_SLOT_POWER_OFF;
    }
    // The CRC covers bytes 8 through 59, the overall element included, and is stored big-endian in
    // bytes 60-61; any later change to those bytes needs a new CRC.
    const uint16_t crc = sim::SlotPageCrc(std::span<const uint8_t>(page).subspan(8, 52));
    page[60] = static_cast<uint8_t>(crc >> 8);
    page[61] = static_cast<uint8_t>(crc);
    return page;
}

TEST(EnclosureProcessor, ConfigurationNamesEachModelAndItsElements) {
    sim::Chassis chassis(Options(4, 2));
    struct Case {
        unsigned enclosure;
        const char* vendor;
        const char* product;
    } cases[] = {{0, "Bexal   ", "Marlith 12IL-A  "}, {1, "Dunra   ", "Vomax expansion "}, {2, "Dunra   ", "Vomax expansion "}};
    for (const Case& c : cases) {
        EnclosureProcessor& p = chassis.processor(c.enclosure);
        Read config = ReadPage(p, fw::SES_PAGE_CONFIGURATION);
        ASSERT_EQ(config.r.status, 0);
        const Bytes& b = config.page;
        EXPECT_EQ(b[0], fw::SES_PAGE_CONFIGURATION);
        EXPECT_EQ(Be16(&b[2]) + 4, b.size());
        EXPECT_EQ(std::string(b.begin() + 20, b.begin() + 28), c.vendor);
        EXPECT_EQ(std::string(b.begin() + 28, b.begin() + 44), c.product);
        uint64_t id = 0;
        // Assembles the 8-byte identifier at bytes 12-19 big-endian, most significant byte first.
        for (int i = 12; i < 20; ++i) id = id << 8 | b[i];
        EXPECT_EQ(id, p.identifier());
        // The headers: slots first, then the environment.
        const size_t h = 12 + b[11];
        // The first type header is the device slots with 12 possible elements, in every model.
        EXPECT_EQ(b[h], fw::SES_TYPE_DEVICE);
        EXPECT_EQ(b[h + 1], 12);
        EXPECT_EQ(b[10], 7);
        // The expanders of expansions name their maker as the expansion
        // identification expects.
        if (c.enclosure != 0) {
            EXPECT_EQ(chassis.expander(c.enclosure).vendor, "Dunra   ");
            EXPECT_EQ(chassis.expander(c.enclosure).product, c.product);
        }
        // On each enclosure's expander, the phy at kProcessorPhy is the virtual one that reaches
        // the processor.
        EXPECT_TRUE(chassis.expander(c.enclosure).phys()[sim::Chassis::kProcessorPhy].isVirtual);
    }
    // Processors of different enclosures report different identifiers.
    EXPECT_NE(chassis.processor(0).identifier(), chassis.processor(1).identifier());
}

TEST(EnclosureProcessor, StatusShowsSlotsInElementOrderAndTheEnvironment) {
    sim::Chassis chassis(Options(3));
    EnclosureProcessor& p = chassis.processor(0);
    const Bytes config = ReadPage(p, fw::SES_PAGE_CONFIGURATION).page;
    Bytes status = ReadPage(p, fw::SES_PAGE_STATUS).page;
    ASSERT_EQ(status[0], fw::SES_PAGE_STATUS);
    EXPECT_EQ(Be16(&status[2]) + 4, status.size());
    // The controller enclosure interleaves its slots: slot 3 is element 4,
    // slot 9 element 3.
    EXPECT_EQ(Element(config, status, fw::SES_TYPE_DEVICE, 0)[1], 1);
    EXPECT_EQ(Element(config, status, fw::SES_TYPE_DEVICE, 2)[1], 9);
    EXPECT_EQ(Element(config, status, fw::SES_TYPE_DEVICE, 3)[1], 3);
    // ElementOfSlot maps each slot to its element, so only the three fitted slots report OK and
    // the other nine report not installed.
    for (unsigned slot = 1; slot <= 12; ++slot) {
        const uint8_t* e = Element(config, status, fw::SES_TYPE_DEVICE, static_cast<int>(p.ElementOfSlot(slot)));
        EXPECT_EQ(e[0] & 0x0F, slot <= 3 ? fw::SES_CODE_OK : fw::SES_CODE_NOT_INSTALLED) << "slot " << slot;
    }
    EXPECT_EQ(Element(config, status, fw::SES_TYPE_POWER_SUPPLY, 1)[0], fw::SES_CODE_OK);
    const uint8_t* fan = Element(config, status, fw::SES_TYPE_COOLING, 0);
    EXPECT_EQ(fan[0], fw::SES_CODE_OK);
    // The speed is an 11-bit field, the low 3 bits of byte 1 above byte 2, in units of 10 rpm; a
    // field of 300 means 3000 rpm.
    EXPECT_EQ(((fan[1] & 7) << 8 | fan[2]) * 10u, EnclosureProcessor::kFanRpm[EnclosureProcessor::kDefaultFanCode]);
    // Temperatures are reported with a +20 offset, so 30 degrees reads as 50.
    EXPECT_EQ(Element(config, status, fw::SES_TYPE_TEMPERATURE, 2)[2], 30 + 20);

    // Faults: each shows on its own element, and the page says something is
    // critical or not.
    p.SetFanStopped(1, true);
    p.SetSupplyPulled(0, true);
    p.SetSupplyFault(1, true);
    // 60 degrees counts as a warning (noncritical) and 75 as a failure (critical).
    p.SetTemperature(0, 60);
    p.SetTemperature(2, 75);
    status = ReadPage(p, fw::SES_PAGE_STATUS).page;
    const uint8_t* stopped = Element(config, status, fw::SES_TYPE_COOLING, 1);
    EXPECT_EQ(stopped[0], fw::SES_CODE_CRITICAL);
    // A stopped fan reports zero speed whatever code it was last given.
    EXPECT_EQ(stopped[1] | stopped[2], 0);
    EXPECT_TRUE(stopped[3] & fw::SES_COOLING_FAIL);
    EXPECT_EQ(Element(config, status, fw::SES_TYPE_COOLING, 0)[0], fw::SES_CODE_OK);
    EXPECT_EQ(Element(config, status, fw::SES_TYPE_POWER_SUPPLY, 0)[0], fw::SES_CODE_NOT_INSTALLED);
    const uint8_t* faulted = Element(config, status, fw::SES_TYPE_POWER_SUPPLY, 1);
    EXPECT_EQ(faulted[0], fw::SES_CODE_CRITICAL);
    EXPECT_TRUE(faulted[3] & fw::SES_SUPPLY_FAIL);
    const uint8_t* warm = Element(config, status, fw::SES_TYPE_TEMPERATURE, 0);
    EXPECT_EQ(warm[0], fw::SES_CODE_NONCRITICAL);
    EXPECT_EQ(warm[3], fw::SES_TEMPERATURE_OT_WARNING);
    const uint8_t* hot = Element(config, status, fw::SES_TYPE_TEMPERATURE, 2);
    EXPECT_EQ(hot[0], fw::SES_CODE_CRITICAL);
    EXPECT_EQ(hot[2], 75 + 20);
    EXPECT_EQ(hot[3], fw::SES_TEMPERATURE_OT_FAILURE);
    // Byte 1 of the page sums up every element, so it carries both flags once faults of both
    // severities are present.
    EXPECT_EQ(status[1] & (fw::SES_STATUS_CRITICAL | fw::SES_STATUS_NONCRITICAL),
              fw::SES_STATUS_CRITICAL | fw::SES_STATUS_NONCRITICAL);
}

TEST(EnclosureProcessor, ChangeBitStaysUntilTheStatusIsReadWhole) {
    sim::Chassis chassis(Options(2));
    EnclosureProcessor& p = chassis.processor(0);
    // The first full read still shows the change that came with building the chassis and clears
    // it, so the header-only read after it sees the bit off.
    EXPECT_TRUE(ReadPage(p, fw::SES_PAGE_STATUS).page[1] & fw::SES_STATUS_INFO);
    EXPECT_FALSE(ReadPage(p, fw::SES_PAGE_STATUS, 4).page[1] & fw::SES_STATUS_INFO);
    // Removes the drive in slot 2.
    chassis.Pull(2);
    // A header read sees the change and leaves it for the whole read.
    EXPECT_TRUE(ReadPage(p, fw::SES_PAGE_STATUS, 4).page[1] & fw::SES_STATUS_INFO);
    EXPECT_TRUE(ReadPage(p, fw::SES_PAGE_STATUS, 4).page[1] & fw::SES_STATUS_INFO);
    EXPECT_TRUE(ReadPage(p, fw::SES_PAGE_STATUS).page[1] & fw::SES_STATUS_INFO);
    EXPECT_FALSE(ReadPage(p, fw::SES_PAGE_STATUS, 4).page[1] & fw::SES_STATUS_INFO);
    // A change in another enclosure is not this one's.
    sim::Chassis two(Options(2, 1, 2));
    // A full read clears this processor's initial change bit before the pull.
    ReadPage(two.processor(0), fw::SES_PAGE_STATUS);
    two.Pull(13);
    EXPECT_FALSE(ReadPage(two.processor(0), fw::SES_PAGE_STATUS, 4).page[1] & fw::SES_STATUS_INFO);
}

// Identify and fault from the enclosure control page, the array states from
// the array control page: for every slot of each model, asking for slot k
// lights slot k and no other.
TEST(EnclosureProcessor, ControlLightsTheSlotAskedForAndNoOther) {
    sim::Chassis chassis(Options(12, 1, 12));
    for (unsigned enclosure = 0; enclosure < 2; ++enclosure) {
        EnclosureProcessor& p = chassis.processor(enclosure);
        const Bytes config = ReadPage(p, fw::SES_PAGE_CONFIGURATION).page;
        for (unsigned slot = 1; slot <= 12; ++slot) {
            // The status page read back serves as the control page because both share one element
            // layout.
            Bytes control = ReadPage(p, fw::SES_PAGE_STATUS).page;
            Bytes array = ReadPage(p, fw::SES_PAGE_ARRAY).page;
            ASSERT_EQ(array[0], fw::SES_PAGE_ARRAY);
            // Selects all 12 device elements with every request bit zero, so each send also turns
            // off what the previous slot's iteration lit.
            for (int e = 0; e < 12; ++e) {
                uint8_t* c = Element(config, control, fw::SES_TYPE_DEVICE, e);
                uint8_t* a = Element(config, array, fw::SES_TYPE_DEVICE, e);
                std::memset(c, 0, 4);
                std::memset(a, 0, 4);
                c[0] = a[0] = fw::SES_CONTROL_SELECT;
            }
            // Identify in byte 2 and fault in byte 3 of the enclosure control element; hot spare
            // and rebuild in byte 1 of the array element.
            uint8_t* c = Element(config, control, fw::SES_TYPE_DEVICE, static_cast<int>(p.ElementOfSlot(slot)));
            c[2] = fw::SES_DEVICE_IDENTIFY;
            c[3] = fw::SES_DEVICE_FAULT;
            Element(config, array, fw::SES_TYPE_DEVICE, static_cast<int>(p.ElementOfSlot(slot)))[1] =
                fw::SES_DEVICE_ARRAY_HOT_SPARE | fw::SES_DEVICE_ARRAY_REBUILD;
            ASSERT_EQ(Send(p, control).status, 0);
            ASSERT_EQ(Send(p, array).status, 0);
            for (unsigned other = 1; other <= 12; ++other) {
                const auto& lit = p.Indicators(other);
                const bool asked = other == slot;
                EXPECT_EQ(lit.identify, asked) << "enclosure " << enclosure << " slot " << slot << " shows on " << other;
                EXPECT_EQ(lit.fault, asked) << "enclosure " << enclosure << " slot " << slot << " shows on " << other;
                EXPECT_EQ(lit.array, asked ? fw::SES_DEVICE_ARRAY_HOT_SPARE | fw::SES_DEVICE_ARRAY_REBUILD : 0) << other;
            }
            // The status page shows back what was asked.
            Bytes status = ReadPage(p, fw::SES_PAGE_STATUS).page;
            const uint8_t* s = Element(config, status, fw::SES_TYPE_DEVICE, static_cast<int>(p.ElementOfSlot(slot)));
            EXPECT_EQ(s[1], slot);
            EXPECT_EQ(s[2], fw::SES_DEVICE_IDENTIFY);
            EXPECT_EQ(s[3], fw::SES_DEVICE_FAULT);
        }
        // Each of the 12 iterations sends one page of each kind, so each count is 12 per
        // enclosure.
        EXPECT_EQ(p.controlPages(fw::SES_PAGE_STATUS), 12u);
        EXPECT_EQ(p.controlPages(fw::SES_PAGE_ARRAY), 12u);
    }
}

TEST(EnclosureProcessor, ControlSetsFansAlarmAndEnclosureIdentify) {
    sim::Chassis chassis(Options(0));
    sim::Clock clock;
    // The attached clock gives alarm history entries their time stamps.
    chassis.AttachClock(&clock);
    EnclosureProcessor& p = chassis.processor(0);
    const Bytes config = ReadPage(p, fw::SES_PAGE_CONFIGURATION).page;
    auto send = [&](uint8_t type, int index, uint8_t b1, uint8_t b3) {
        Bytes control = ReadPage(p, fw::SES_PAGE_STATUS).page;
        // Clears byte 0 of every element after the header, selects included, so only the element
        // chosen below is acted on.
        for (size_t i = 8; i < control.size(); i += 4) control[i] = 0;   // nothing selected
        uint8_t* e = Element(config, control, type, index);
        e[0] = fw::SES_CONTROL_SELECT;
        e[1] = b1;
        e[3] = b3;
        ASSERT_EQ(Send(p, control).status, 0);
    };
    // The speed code, 7 here, travels in the low bits of byte 3 beside the on bit.
    send(fw::SES_TYPE_COOLING, 1, 0, fw::SES_COOLING_ON | 7);
    EXPECT_EQ(p.FanRpm(1), EnclosureProcessor::kFanRpm[7]);
    EXPECT_EQ(p.FanRpm(0), EnclosureProcessor::kFanRpm[EnclosureProcessor::kDefaultFanCode]);
    // A stopped fan reads 0 rpm even though code 7 was asked for.
    p.SetFanStopped(1, true);
    EXPECT_EQ(p.FanRpm(1), 0u);

    // The alarm's first history entry is stamped with this time, 5000 ns.
    clock.AdvanceTo(5'000);
    send(fw::SES_TYPE_ALARM, 0, 0, 0x0E);
    EXPECT_TRUE(p.Sounding());
    clock.AdvanceTo(9'000);
    send(fw::SES_TYPE_ALARM, 0, 0, 0x0E | fw::SES_ALARM_MUTED);
    EXPECT_FALSE(p.Sounding());
    send(fw::SES_TYPE_ALARM, 0, 0, 0x0E | fw::SES_ALARM_MUTED);   // no change, no entry
    // Only the two changes are logged: sounding at 5000 ns, then muted.
    ASSERT_EQ(p.AlarmHistory().size(), 2u);
    EXPECT_EQ(p.AlarmHistory()[0].ns, 5'000u);
    EXPECT_EQ(p.AlarmHistory()[0].tone, 0x0E);
    EXPECT_TRUE(p.AlarmHistory()[1].muted);
    Bytes status = ReadPage(p, fw::SES_PAGE_STATUS).page;
    // The status page reports the tone and the mute bit as last set.
    EXPECT_EQ(Element(config, status, fw::SES_TYPE_ALARM, 0)[3], 0x0E | fw::SES_ALARM_MUTED);

    send(fw::SES_TYPE_ENCLOSURE, 0, fw::SES_ENCLOSURE_IDENTIFY, 0);
    EXPECT_TRUE(p.enclosureIdentify());
    // Elements not selected keep what they had.
    send(fw::SES_TYPE_COOLING, 0, 0, 0);
    EXPECT_TRUE(p.enclosureIdentify());
}

TEST(EnclosureProcessor, SlotPagePowersSlotsOnlyUnderAGoodCrc) {
    sim::Chassis chassis(Options(4, 1, 2));
    sim::Clock clock;
    chassis.AttachClock(&clock);
    EnclosureProcessor& p = chassis.processor(0);
    unsigned linkChanges = 0;
    // The listener counts chassis link changes, one per slot power switch.
    chassis.AddListener([&] { ++linkChanges; });

    Bytes page = SlotPage({2});
    Bytes bad = page;
    // A single flipped CRC bit is enough to refuse the page and leave slot 2 powered.
    bad[60] ^= 1;
    EXPECT_EQ(Send(p, bad).status, fw::SCSI_STATUS_CHECK_CONDITION);
    EXPECT_TRUE(chassis.SlotPowered(2));
    // The CRC covers the overall element too.
    Bytes overall = page;
    // Changing byte 9 of the overall element without a new CRC is refused as well.
    overall[9] = 1;
    EXPECT_EQ(Send(p, overall).status, fw::SCSI_STATUS_CHECK_CONDITION);
    // The processor counts both refused sends.
    EXPECT_EQ(p.refusedCommands(), 2u);

    // With a good CRC, only slot 2 goes off.
    ASSERT_EQ(Send(p, page).status, 0);
    EXPECT_FALSE(chassis.SlotPowered(2));
    EXPECT_TRUE(chassis.SlotPowered(1));
    EXPECT_TRUE(chassis.SlotPowered(14));   // the expansion's slot 2 is not this page's
    EXPECT_EQ(linkChanges, 1u);
    EXPECT_NE(chassis.DriveAt(2), nullptr);   // the drive stays in its slot
    Read served = ReadPage(p, fw::SES_PAGE_SLOT);
    ASSERT_EQ(served.page.size(), fw::SES_SLOT_PAGE_BYTES);
    // Byte 19 holds slot 2's power field: element 1 from byte 12, byte 3 of that element.
    EXPECT_EQ(served.page[12 + 4 + 3], fw::SES_SLOT_POWER_OFF);
    // The page the processor serves carries a CRC that checks out.
    EXPECT_EQ(sim::SlotPageCrc(std::span<const uint8_t>(served.page).subspan(8, 52)), Be16(&served.page[60]));

    // Back on: the drive starts as at power-on.
    sim::Drive& drive = *chassis.DriveAt(2);
    const uint8_t tur[6] = {fw::SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    drive.Execute(tur, {}, {});   // its first power-on's attention
    // After the first attention is consumed, the drive is ready.
    EXPECT_EQ(drive.Execute(tur, {}, {}).status, 0);
    // A page with no slots listed turns every slot back on, a second link change.
    ASSERT_EQ(Send(p, SlotPage({})).status, 0);
    EXPECT_TRUE(chassis.SlotPowered(2));
    EXPECT_EQ(linkChanges, 2u);
    sim::DriveResult after = drive.Execute(tur, {}, {});
    EXPECT_EQ(after.status, fw::SCSI_STATUS_CHECK_CONDITION);
    // Sense byte 12 is the additional sense code, which here reports a new power-on reset.
    ASSERT_GE(after.sense.size(), 13u);
    EXPECT_EQ(after.sense[12], fw::ASC_POWER_ON_RESET);
}

// What a processor refuses or never answers.
TEST(EnclosureProcessor, RefusesBadCommandsAndCanFallSilent) {
    sim::Chassis chassis(Options(1));
    EnclosureProcessor& p = chassis.processor(0);
    // Narrows the pages the processor serves to codes 0, 1 and 2.
    p.supportedPages = {0x00, 0x01, 0x02};
    EXPECT_EQ(ReadPage(p, fw::SES_PAGE_THRESHOLD).r.status, fw::SCSI_STATUS_CHECK_CONDITION);
    Read supported = ReadPage(p, fw::SES_PAGE_SUPPORTED);
    // After a 4-byte header with length 3 come the three supported codes.
    EXPECT_EQ(supported.page, (Bytes{0, 0, 0, 3, 0, 1, 2}));
    // A control page cut short, or of a page it does not take.
    Bytes control = ReadPage(p, fw::SES_PAGE_STATUS).page;
    // Dropping the last 4 bytes leaves a page shorter than its layout, which is refused.
    control.resize(control.size() - 4);
    EXPECT_EQ(Send(p, control).status, fw::SCSI_STATUS_CHECK_CONDITION);
    // The descriptor page can be read but is not accepted as a control page.
    EXPECT_EQ(Send(p, Bytes{fw::SES_PAGE_DESCRIPTOR, 0, 0, 0}).status, fw::SCSI_STATUS_CHECK_CONDITION);
    // Whatever a test puts in place of a page is served once.
    p.ServeOnce(fw::SES_PAGE_STATUS, Bytes{0x01, 0, 0, 0});
    EXPECT_EQ(ReadPage(p, fw::SES_PAGE_STATUS).page, (Bytes{0x01, 0, 0, 0}));
    EXPECT_EQ(ReadPage(p, fw::SES_PAGE_STATUS).page[0], fw::SES_PAGE_STATUS);
    // The allocation length bounds every reply.
    EXPECT_EQ(ReadPage(p, fw::SES_PAGE_CONFIGURATION, 10).page.size(), 10u);
    p.SetSilent(true);
    // A silent processor gives no response at all, rather than a status.
    EXPECT_TRUE(ReadPage(p, fw::SES_PAGE_STATUS).r.noResponse);
}

TEST(EnclosureProcessor, ThresholdAndDescriptorPagesFollowTheConfiguration) {
    sim::Chassis chassis(Options(1));
    EnclosureProcessor& p = chassis.processor(0);
    const Bytes config = ReadPage(p, fw::SES_PAGE_CONFIGURATION).page;
    Bytes thresholds = ReadPage(p, fw::SES_PAGE_THRESHOLD).page;
    // The threshold page shares the status page's layout and size.
    EXPECT_EQ(thresholds.size(), ReadPage(p, fw::SES_PAGE_STATUS).page.size());
    const uint8_t* t = Element(config, thresholds, fw::SES_TYPE_TEMPERATURE, 1);
    // Thresholds use the same +20 offset: byte 0 is the high critical limit, byte 1 the high
    // warning.
    EXPECT_EQ(t[0], EnclosureProcessor::kHighCriticalC + 20);
    EXPECT_EQ(t[1], EnclosureProcessor::kHighWarningC + 20);
    Bytes names = ReadPage(p, fw::SES_PAGE_DESCRIPTOR).page;
    ASSERT_LE(names.size(), 808u);
    // The third slot element is slot 9 on the interleaved backplane.
    size_t at = 8;
    std::vector<std::string> texts;
    while (at + 4 <= names.size()) {
        const size_t n = Be16(&names[at + 2]);
        texts.emplace_back(names.begin() + static_cast<long>(at + 4), names.begin() + static_cast<long>(at + 4 + n));
        at += 4 + n;
    }
    ASSERT_GT(texts.size(), 4u);
    EXPECT_EQ(texts[0], "Drive Slots");
    // texts[0] is the device type's overall element, so texts[3] is slot element index 2, which is
    // slot 9.
    EXPECT_EQ(texts[3], "Slot 09");
}

}  // namespace

}  // namespace enclosure_processor_test
}  // namespace
