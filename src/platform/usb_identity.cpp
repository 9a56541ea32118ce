#include "platform/usb_identity.h"

#include <algorithm>
#include <cctype>

namespace torvane {

namespace {

bool IsHex4(const std::string& text) {
  return text.size() == 4 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The four characters after key in hardware, or empty.
std::string FieldAfter(const std::string& hardware, const std::string& key) {
  const auto at = hardware.find(key);
  if (at == std::string::npos || at + key.size() + 4 > hardware.size()) return {};
  return hardware.substr(at + key.size(), 4);
}

}  // namespace

std::string UsbIdText(const std::string& vendor, const std::string& product) {
  if (!IsHex4(vendor) || !IsHex4(product)) return {};
  return Lower(vendor) + ":" + Lower(product);
}

UsbIdentity UsbIdentityFromDevicePath(const std::string& path) {
  UsbIdentity identity;
  const auto first = path.find('#');
  const auto second = first == std::string::npos ? first : path.find('#', first + 1);
  if (second == std::string::npos) return identity;
  const std::string hardware = Lower(path.substr(first + 1, second - first - 1));
  identity.usbId = UsbIdText(FieldAfter(hardware, "vid_"), FieldAfter(hardware, "pid_"));
  const auto third = path.find('#', second + 1);
  const std::string instance =
      path.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
  // The system makes up an instance with '&' in it for a device without a
  // serial and for each interface of a composite device.
  if (!identity.usbId.empty() && hardware.find("&mi_") == std::string::npos && !instance.empty() &&
      instance.find('&') == std::string::npos) {
    identity.serial = instance;
  }
  return identity;
}

}  // namespace torvane
