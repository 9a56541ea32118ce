#include "platform/profile.h"

#include <string>
#include <vector>

#include <windows.h>

namespace torvane {

// The system's own private-profile reader, so that the file reads as
// Windows users expect (UTF-16 files included).
std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, std::size_t room,
                              const std::string& path, std::string* problem) {
  const std::string defaultText(defaultValue);
  if (room == 0) return {};
  if (path.empty()) return defaultText.substr(0, room - 1);
  // A file that is there but is no settings file, or cannot be read, leaves
  // the defaults, and is said; a missing file is no problem.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    std::string why;
    const unsigned long long size =
        (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      why = "'" + path + "' is a folder";
    } else if (size > kProfileSizeLimit) {
      why = "'" + path + "' is too large (more than " + std::to_string(kProfileSizeLimit) +
            " bytes)";
    } else {
      HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        why = "'" + path + "' cannot be read (error " + std::to_string(::GetLastError()) + ")";
      } else {
        ::CloseHandle(file);
      }
    }
    if (!why.empty()) {
      if (problem) *problem = why;
      return defaultText.substr(0, room - 1);
    }
  }
  const std::string sectionText(section);
  const std::string keyText(key);
  std::vector<char> buffer(room, '\0');
  const DWORD n = ::GetPrivateProfileStringA(sectionText.c_str(), keyText.c_str(),
                                             defaultText.c_str(), buffer.data(),
                                             static_cast<DWORD>(room), path.c_str());
  return std::string(buffer.data(), n < room ? n : room - 1);
}

}  // namespace torvane
