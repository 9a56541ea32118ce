/*
 * Wraps a device environment so that its video capture category lists only the device the user
 * chose, and numbers cameras the way listings do. SelectDevice returns a SelectedEnvironment that
 * passes CoInitialize straight through. Its CreateSystemDeviceEnum takes the inner system
 * enumerator and hands out a DeviceListEnum whose listing function walks the inner category and
 * keeps either the first device matching the name or every capture node with the chosen camera
 * number. CountCameras uses the same CameraNumbers numbering over the full listing.
 */
#include "platform/device_selection.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/moniker_list.h"

namespace torvane {

namespace {

// Empty names never match, and equal strings match without touching the file system. Otherwise,
// two names for one file (a link and its target) match, while a name that cannot be looked up
// gives an error and so no match.
bool SameNode(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  std::error_code error;
  const bool same = std::filesystem::equivalent(a, b, error);
  return !error && same;
}

}  // namespace

bool DeviceNameMatches(const std::string& path, const std::string& friendlyName,
                       const std::string& name) {
  return path == name || friendlyName == name || SameNode(path, name);
}

// An empty name matches nothing, so empty fields (bus path, serial) can never match it. Only name
// is lowered: a stored usbId of "1209:abcd" matches "1209:ABCD", but a stored upper-case usbId
// matches no name.
bool DeviceIdentityMatches(const DeviceDetails& details, const std::string& name) {
  if (name.empty()) return false;
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  return (!details.usbId.empty() && details.usbId == lower(name)) ||
         details.physicalDevice == name || details.serial == name;
}

namespace {

// Path and friendly name are tried first; Details is asked for only when neither matches.
bool Matches(const Ref<IMoniker>& moniker, const std::string& name) {
  return DeviceNameMatches(moniker->DevicePath(), moniker->FriendlyName(), name) ||
         DeviceIdentityMatches(moniker->Details(), name);
}

class SelectedEnvironment final : public DeviceEnvironment {
 public:
  SelectedEnvironment(DeviceEnvironment& inner, DeviceChoice choice)
      : inner_(inner), choice_(std::move(choice)) {}

  HRESULT CoInitialize() override { return inner_.CoInitialize(); }

  HRESULT CreateSystemDeviceEnum(Ref<ICreateDevEnum>* out) override {
    if (!out) return E_POINTER;
    Ref<ICreateDevEnum> system;
    const HRESULT status = inner_.CreateSystemDeviceEnum(&system);
    // An inner error status is passed on as it is; a success that brings no enumerator becomes
    // E_FAIL.
    if (status < 0 || !system) return status < 0 ? status : E_FAIL;
    *out = DeviceListEnum::Create([system, choice = choice_] {
      DeviceListEnum::Listing listing;
      Ref<IEnumMoniker> devices;
      // A category that is empty (S_FALSE) or fails gives a listing with count 0, which discovery
      // treats as no camera.
      if (system->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &devices, 0) != S_OK ||
          !devices) {
        return listing;
      }
      devices->Reset();
      std::vector<Ref<IMoniker>> chosen;
      Ref<IMoniker> moniker;
      if (!choice.name.empty()) {
        // A name, where there is one, outlasts the numbers: they shift
        // when a camera before this one is unplugged.
        while (devices->Next(&moniker) == S_OK && moniker) {
          if (Matches(moniker, choice.name)) {
            chosen.push_back(std::move(moniker));
            break;
          }
        }
      } else {
        // Every capture node of the camera with that number.
        std::vector<Ref<IMoniker>> all;
        std::vector<std::string> physical;
        // Every moniker is gathered first, since a device's number depends on the bus paths of all
        // devices before it.
        while (devices->Next(&moniker) == S_OK && moniker) {
          physical.push_back(moniker->Details().physicalDevice);
          all.push_back(std::move(moniker));
        }
        const std::vector<std::size_t> numbers = CameraNumbers(physical);
        for (std::size_t i = 0; i < all.size(); ++i) {
          // For physical {"1-2", "1-2", "", "1-3"} the numbers are 1, 1, 2, 3; choice.number 1
          // keeps the first two nodes. Number 0 keeps nothing, because numbering starts at 1.
          if (numbers[i] == choice.number) chosen.push_back(all[i]);
        }
      }
      listing.count = chosen.size();
      // make copies chosen into the function, so the monikers stay reachable after this lambda
      // returns; index must be below count.
      listing.make = [chosen](std::size_t index) { return chosen[index]; };
      return listing;
    });
    return S_OK;
  }

 private:
  DeviceEnvironment& inner_;
  DeviceChoice choice_;
};

}  // namespace

// Each device takes the number of the first earlier device with the same non-empty bus path, or
// else the next unused number. Devices with an empty path never share. For {"a", "", "a", ""} the
// steps give 1, 2, 1, 3.
std::vector<std::size_t> CameraNumbers(const std::vector<std::string>& physicalDevices) {
  std::vector<std::size_t> numbers(physicalDevices.size(), 0);
  std::size_t next = 1;
  for (std::size_t i = 0; i < physicalDevices.size(); ++i) {
    const std::string& key = physicalDevices[i];
    for (std::size_t k = 0; k < i && !key.empty(); ++k) {
      if (physicalDevices[k] == key) {
        numbers[i] = numbers[k];
        break;
      }
    }
    if (numbers[i] == 0) numbers[i] = next++;
  }
  return numbers;
}

std::size_t CountCameras(DeviceEnvironment& devices) {
  Ref<ICreateDevEnum> system;
  if (devices.CreateSystemDeviceEnum(&system) < 0 || !system) return 0;
  Ref<IEnumMoniker> monikers;
  if (system->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) != S_OK ||
      !monikers) {
    return 0;
  }
  monikers->Reset();
  std::vector<std::string> physical;
  Ref<IMoniker> moniker;
  while (monikers->Next(&moniker) == S_OK && moniker) {
    physical.push_back(moniker->Details().physicalDevice);
  }
  const std::vector<std::size_t> numbers = CameraNumbers(physical);
  // Numbers run from 1 without gaps, so the largest is the number of cameras; an empty listing
  // gives 0.
  return numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end());
}

std::unique_ptr<DeviceEnvironment> SelectDevice(DeviceEnvironment& inner, DeviceChoice choice) {
  return std::make_unique<SelectedEnvironment>(inner, std::move(choice));
}

}  // namespace torvane
