#include "platform/executable_path.h"

#include <vector>

#include <windows.h>

namespace torvane {

std::string ExecutablePath() {
  // Grows the buffer until the whole name fits: a cut name would point into
  // another directory.
  std::vector<char> buffer(MAX_PATH);
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD n = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 4);
  }
  return {};
}

std::string ExecutableDirectory() {
  const std::string path = ExecutablePath();
  const auto separator = path.find_last_of('\\');
  if (separator == std::string::npos) return {};
  return path.substr(0, separator);
}

}  // namespace torvane
