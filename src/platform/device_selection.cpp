#include "platform/device_selection.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/moniker_list.h"

namespace torvane {

namespace {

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
    if (status < 0 || !system) return status < 0 ? status : E_FAIL;
    *out = DeviceListEnum::Create([system, choice = choice_] {
      DeviceListEnum::Listing listing;
      Ref<IEnumMoniker> devices;
      if (system->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &devices, 0) != S_OK ||
          !devices) {
        return listing;
      }
      devices->Reset();
      Ref<IMoniker> chosen;
      Ref<IMoniker> moniker;
      for (std::size_t number = 1; devices->Next(&moniker) == S_OK && moniker; ++number) {
        // A name, where there is one, outlasts the numbers: they shift
        // when a camera before this one is unplugged.
        if (!choice.name.empty() ? Matches(moniker, choice.name) : number == choice.number) {
          chosen = std::move(moniker);
          break;
        }
      }
      if (!chosen) return listing;
      listing.count = 1;
      listing.make = [chosen](std::size_t) { return chosen; };
      return listing;
    });
    return S_OK;
  }

 private:
  DeviceEnvironment& inner_;
  DeviceChoice choice_;
};

}  // namespace

std::unique_ptr<DeviceEnvironment> SelectDevice(DeviceEnvironment& inner, DeviceChoice choice) {
  return std::make_unique<SelectedEnvironment>(inner, std::move(choice));
}

}  // namespace torvane
