// SHA-256 (FIPS 180-4), for the digest printed with a flash backup.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace torvane {

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::span<const std::uint8_t> data);

}  // namespace torvane
