// The kernel's virtual USB host controller (vhci_hcd), driven through its
// sysfs files: a device is plugged into a port by handing the kernel one end
// of a connected stream socket, and unplugged by naming the port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::emulator::usbip {

inline constexpr const char* kDefaultVhciDirectory = "/sys/devices/platform/vhci_hcd.0";

// The first free high-speed port listed in the text of a vhci status file
// ("hub port sta spd dev sockfd local_busid" lines; sta 4 is free).
std::optional<int> FirstFreeHighSpeedPort(std::string_view statusText);

class VhciController {
 public:
  explicit VhciController(std::string directory = kDefaultVhciDirectory);

  // A free high-speed port, or none with a reason.
  std::optional<int> FreePort(std::string* error) const;
  // Plugs the device served on the peer of sockfd into port. devid is the
  // bus and device number the kernel tags commands with.
  bool Attach(int port, int sockfd, std::uint32_t devid, int speed, std::string* error) const;
  bool Detach(int port, std::string* error) const;

  const std::string& directory() const { return directory_; }

 private:
  bool WriteFile(const std::string& name, const std::string& text, std::string* error) const;
  std::string directory_;
};

}  // namespace torvane::emulator::usbip
