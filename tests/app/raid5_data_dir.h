// A data directory for the controller program whose drives hold one array
// with one logical drive over it, presented at LUN 0 of every host port:
// the program starts with it configured.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/chassis.h"
#include "system/road_config.h"

namespace apptest {

// The board of a data directory the copies below are placed in: its NVRAM
// as it left the factory, with the default WWN, whose configuration copies
// name their writer as OwnWriterWwn() (the firmware puts its company
// identifier in place of the factory's).  Without it a new directory's
// board draws a WWN of its own, and the copies would be another's.
inline uint64_t OwnWriterWwn() { return 0x200000A55A000000ull | (sim::BoardConfig().wwn & 0xFFFFFFull); }
inline void PlaceFactoryNvram(const std::string& directory) {
    std::vector<char> image(sim::Nvram::kSize, 0);
    for (int i = 0; i < 8; ++i) image[sim::Nvram::kFactoryWwnOffset + i] = char(sim::BoardConfig().wwn >> (56 - 8 * i));
    std::ofstream(sim::Board::NvramPath(directory), std::ios::binary).write(image.data(), long(image.size()));
}

// The array on the first slots of four drives, written by the directory's
// board.
inline void PlaceArray(const std::string& directory, uint64_t driveBytes, const roadtest::ArraySpec& array) {
    sim::ChassisOptions o;
    o.drives = 4;
    o.driveBytes = driveBytes;
    o.directory = directory;
    sim::Chassis chassis(o);
    PlaceFactoryNvram(directory);
    const std::vector<uint8_t> copy = roadtest::RoadConfiguration(chassis, array, OwnWriterWwn());
    for (unsigned s = 1; s <= array.bDrives; ++s) copytest::PlaceCopy(*chassis.DriveAt(s), copy);
}

inline void PlaceRaid5Array(const std::string& directory, uint64_t driveBytes) {
    PlaceArray(directory, driveBytes, {"Raid5", fw::RAID_LEVEL_5, 4, 128});
}

}  // namespace apptest
