#pragma once
// Firmware version texts read as lists of numbers, for the "is the Kelvo older" question only.
#include <cstdint>
#include <string_view>
#include <vector>

namespace vl::firmware {

// One dot-separated piece: an optional "+" and decimal digits within 32 bits; anything else 0.
std::uint32_t next_version_part(std::string_view piece);

// Every piece between dots, empty ones included, read with `next_version_part`.
std::vector<std::uint32_t> parse_version(std::string_view version);

// True when `device` is older than `cached`, a missing position counting as 0.
bool is_version_older(std::string_view device, std::string_view cached);

}  // namespace vl::firmware
