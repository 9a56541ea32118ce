/*
 * Reads both keys out of the same text with the profile reader, hands the values and the raw text
 * to the parsers, and traps if either value comes back as long as its room or longer.
 */
#include <sstream>
#include <string>

#include "app/settings.h"
#include "flash/flash_readback.h"
#include "harnesses.h"
#include "platform/profile.h"

namespace torvane::fuzz {

int SettingsText(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Each key gets its own stream because a read consumes the stream.
  std::istringstream gpioFile(text);
  const std::string gpio =
      ReadProfileString(kSettingsSection, kGpioKey, kGpioDefault, kGpioRoom, gpioFile);
  std::istringstream projectFile(text);
  const std::string project =
      ReadProfileString(kSettingsSection, kProjectKey, kProjectDefault, kProjectRoom, projectFile);
  // The values as their users take them; the parsers see the raw text too.
  volatile unsigned sink = static_cast<unsigned>(ParseSettingInteger(gpio)) + ProjectCodeFor(project);
  sink = sink + static_cast<unsigned>(ParseSettingInteger(text)) + ProjectCodeFor(text);
  (void)sink;
  if (gpio.size() >= kGpioRoom || project.size() >= kProjectRoom) __builtin_trap();
  return 0;
}

}  // namespace torvane::fuzz
