#pragma once

#include <QString>
#include <cstdint>

// The file version of an executable: the ELF section ".fileversion" holding four little-endian 16-bit
// words (major, minor, release, build), stamped in at build time. Reads 32- and 64-bit ELF of either byte
// order through the section header table. False, with all four words 0, when the file is missing, is not
// ELF, is truncated or damaged, or has no such section.
bool ReadFileVersion(const QString &fileName, std::uint16_t &major, std::uint16_t &minor,
                     std::uint16_t &release, std::uint16_t &build);
