/*
 * Reads the GPIO and PROJ settings from an INI-style file, locating and reading the file anew at
 * each call. SettingsFilePath uses the directory given at construction, or else the executable's
 * folder with per-user and system fallbacks through LocateSettingsFile. Each read passes a problem
 * text to the profile reader, and Report forwards every distinct problem once to the notes sink.
 * ParseSettingInteger turns the GPIO text into an int as atoi would, without overflowing.
 */
#include "app/settings.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/executable_path.h"
#include "platform/profile.h"

namespace torvane {

std::string DirectoryOfModule(std::string_view moduleFileName) {
  const auto separator = moduleFileName.find_last_of(kPathSeparator);
  // A bare name such as "updater" comes back whole, so the caller gets the name itself rather than
  // an empty directory.
  if (separator == std::string_view::npos) return std::string(moduleFileName);
  return std::string(moduleFileName.substr(0, separator));
}

std::size_t ModuleDirectory(char* buffer, std::size_t size) {
  if (!buffer || size == 0) return 0;
  const std::string name = ExecutablePath();
  // One byte is kept for the terminator. For example, with size 8 and "/opt/a/b.exe", 7 bytes
  // "/opt/a/" are copied, the last separator sits at index 6, the buffer becomes "/opt/a" and 6 is
  // returned.
  const std::size_t kept = std::min(name.size(), size - 1);
  std::copy_n(name.data(), kept, buffer);
  buffer[kept] = '\0';
  const std::string_view held(buffer, kept);
  const auto separator = held.find_last_of(kPathSeparator);
  // A name whose only separator is at index 0, such as "/x", also returns 0, leaving an empty
  // string in the buffer.
  if (separator == std::string_view::npos) return 0;
  buffer[separator] = '\0';
  return separator;
}

int ParseSettingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Capping at INT_MAX + 1 keeps the long long from overflowing on long digit runs and lets
    // "-2147483648" reach INT_MIN. For example, "99999999999" stops at 2147483648 and then clamps
    // to INT_MAX.
    value = std::min<long long>(value * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

std::vector<std::string> FallbackSettingsDirectories(const char* xdgConfigHome, const char* home) {
#ifdef _WIN32
  (void)xdgConfigHome;
  (void)home;
  return {};
#else
  std::vector<std::string> directories;
  // A relative XDG_CONFIG_HOME is ignored, and HOME is then used instead.
  if (xdgConfigHome && xdgConfigHome[0] == '/') {
    directories.push_back(std::string(xdgConfigHome) + "/torvane");
  } else if (home && *home) {
    directories.push_back(std::string(home) + "/.config/torvane");
  }
  directories.push_back("/etc/torvane");
  return directories;
#endif
}

std::string LocateSettingsFile(const std::string& primary,
                               const std::vector<std::string>& fallbacks) {
  const std::string first = primary + kPathSeparator + kSettingsFileName;
  std::error_code error;
  // The primary path only has to exist, while fallbacks must be regular files. The error_code
  // overloads do not throw, and a failed check counts as absent.
  if (std::filesystem::exists(first, error)) return first;
  for (const std::string& directory : fallbacks) {
    const std::string candidate = directory + kPathSeparator + kSettingsFileName;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  // When nothing is found, the primary path is returned, so the reader meets a missing file and
  // the defaults apply.
  return first;
}

std::string IniSettings::SettingsFilePath() const {
  // The executable's whole path is used, never a cut-off copy: a path cut
  // inside a directory name would point at another directory's file.
  if (directory_) {
    if (directory_->empty()) return {};
    return *directory_ + kPathSeparator + kSettingsFileName;
  }
  const std::string module = ExecutablePath();
  if (module.empty()) return {};
  return LocateSettingsFile(DirectoryOfModule(module),
                            FallbackSettingsDirectories(std::getenv("XDG_CONFIG_HOME"),
                                                        std::getenv("HOME")));
}

void IniSettings::Report(const std::string& problem) const {
  // The duplicate check runs under mutex_, and the sink is called only after the lock is released.
  if (problem.empty() || !notes_) return;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (std::find(reported_.begin(), reported_.end(), problem) != reported_.end()) return;
    reported_.push_back(problem);
  }
  notes_->Problem(std::string(kSettingsFileName) + ": " + problem +
                  "; it is not used: GPIO and PROJ keep their defaults (GPIO off, PROJ \"" +
                  kProjectDefault + "\")");
}

int IniSettings::ReadGpioSetting() const {
  std::string problem;
  // The default "0" and room 10 reach the reader; a missing key or file therefore parses to 0.
  const int value = ParseSettingInteger(ReadProfileString(
      kSettingsSection, kGpioKey, kGpioDefault, kGpioRoom, SettingsFilePath(), &problem));
  Report(problem);
  return value;
}

std::string IniSettings::ReadProjectSetting() const {
  std::string problem;
  std::string value = ReadProfileString(kSettingsSection, kProjectKey, kProjectDefault,
                                        kProjectRoom, SettingsFilePath(), &problem);
  Report(problem);
  return value;
}

}  // namespace torvane
