/*
 * Serves the emulated device list through system device enumeration: the enumerator asks a listing
 * callback for a count and a factory, the factory makes one moniker per index, and each moniker
 * either binds to a new capture filter or reports the device's details. The device list and the
 * ledger are shared pointers copied into every callback and moniker, so objects already handed out
 * keep working after the environment is destroyed. A device with a fault plan has its moniker
 * wrapped in a faulting moniker that uses that plan.
 */
#include "emulator/device_environment.h"

#include <utility>

#include "platform/moniker_list.h"

namespace torvane::emulator {

namespace {

using DeviceList = std::shared_ptr<const std::vector<EmulatedDevice>>;

class DeviceMoniker final : public ComObject<DeviceMoniker, IMoniker> {
 public:
  DeviceMoniker(DeviceList devices, std::size_t index, std::shared_ptr<RefLedger> ledger)
      : ComObject(std::move(ledger)), devices_(std::move(devices)), index_(index) {}


  // *out is cleared before any failure, so callers see null with E_FAIL. A busy or bind-failing
  // device never builds a filter. Otherwise each call builds a new filter from the device's fields
  // and returns whatever interface that filter answers for iid.
  HRESULT BindToObject(const Guid& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    const EmulatedDevice& device = (*devices_)[index_];
    if (device.bindFails || !device.busy.empty()) return E_FAIL;
    CaptureFilterConfig config;
    config.unit = device.device;
    config.binding = device.binding;
    config.nodeCount = device.nodeCount;
    config.extensionUnitNode = device.extensionUnitNode;
    const Ref<IBaseFilter> filter = CreateCaptureFilter(std::move(config), ledger());
    return filter->QueryInterface(iid, out);
  }

  std::string FriendlyName() override { return (*devices_)[index_].name; }

  DeviceDetails Details() override {
    DeviceDetails details;
    const EmulatedDevice& device = (*devices_)[index_];
    details.physicalDevice = device.physicalDevice;
    details.usbId = device.usbId;
    details.serial = device.serial;
    if (!device.busy.empty()) {
      details.busy = true;
      details.unavailable = device.busy;
    }
    return details;
  }

 private:
  friend class ComObject<DeviceMoniker, IMoniker>;
  ~DeviceMoniker() = default;

  DeviceList devices_;
  std::size_t index_;
};

}  // namespace

EmulatedDeviceEnvironment::EmulatedDeviceEnvironment(std::vector<EmulatedDevice> devices)
    : devices_(std::make_shared<const std::vector<EmulatedDevice>>(std::move(devices))),
      ledger_(std::make_shared<RefLedger>()) {}

EmulatedDeviceEnvironment::~EmulatedDeviceEnvironment() = default;

HRESULT EmulatedDeviceEnvironment::CoInitialize() { return S_OK; }

HRESULT EmulatedDeviceEnvironment::CreateSystemDeviceEnum(Ref<ICreateDevEnum>* out) {
  if (!out) return E_POINTER;
  *out = DeviceListEnum::Create(
      [devices = devices_, ledger = ledger_] {
        DeviceListEnum::Listing listing;
        listing.count = devices->size();
        listing.make = [devices, ledger](std::size_t index) {
          // The enumerator gets a new moniker each time it asks for an index. When the device has
          // a fault plan, the moniker is passed to FaultingMoniker::Create to be wrapped;
          // otherwise it is returned as it is.
          auto moniker = Ref<IMoniker>::Adopt(new DeviceMoniker(devices, index, ledger));
          const auto& faults = (*devices)[index].faults;
          return faults ? FaultingMoniker::Create(std::move(moniker), faults, ledger) : moniker;
        };
        return listing;
      },
      ledger_);
  return S_OK;
}

}  // namespace torvane::emulator
