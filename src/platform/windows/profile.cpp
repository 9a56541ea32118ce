#include "platform/profile.h"

#include <vector>

#include <windows.h>

namespace torvane {

// The system's own private-profile reader, so that the file reads as
// Windows users expect (UTF-16 files included).
std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, std::size_t room,
                              const std::string& path) {
  const std::string defaultText(defaultValue);
  if (room == 0) return {};
  if (path.empty()) return defaultText.substr(0, room - 1);
  const std::string sectionText(section);
  const std::string keyText(key);
  std::vector<char> buffer(room, '\0');
  const DWORD n = ::GetPrivateProfileStringA(sectionText.c_str(), keyText.c_str(),
                                             defaultText.c_str(), buffer.data(),
                                             static_cast<DWORD>(room), path.c_str());
  return std::string(buffer.data(), n < room ? n : room - 1);
}

}  // namespace torvane
