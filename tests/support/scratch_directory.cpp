/*
 * Creates a uniquely named directory under TORVANE_TEST_TMP or the system temporary directory, and
 * deletes it and its contents when the object is destroyed. WriteFile and FileText write and read
 * whole files in it as raw bytes.
 */
#include "support/scratch_directory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace torvane::fakes {

ScratchDirectory::ScratchDirectory() {
  std::filesystem::path base;
  if (const char* configured = std::getenv("TORVANE_TEST_TMP"); configured && *configured) {
    base = configured;
  } else {
    base = std::filesystem::temp_directory_path();
  }
  // This overload takes no error_code, so it throws if the base cannot be made.
  std::filesystem::create_directories(base);
  // create_directory refuses an existing name, so tests may run side by
  // side; the random name keeps them from meeting at all.
  std::random_device seed;
  // Two 32-bit draws form the 64-bit seed; only the low 48 bits of each draw are used, printed as
  // 12 hex digits.
  std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "torvane-%012llx",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    std::error_code error;
    // The error_code overload returns false when the name already exists, so a collision only
    // moves on to the next random name; after 100 failures the constructor throws.
    if (std::filesystem::create_directory(base / name, error)) {
      path_ = base / name;
      return;
    }
  }
  throw std::runtime_error("cannot create a directory in " + base.string());
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // Errors are ignored because a destructor must not throw.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDirectory::WriteFile(std::string_view name,
                                                  std::string_view content) const {
  const std::filesystem::path file = path_ / std::filesystem::path(name);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open or write leaves the stream failed, so both are caught here.
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace torvane::fakes
