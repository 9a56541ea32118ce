// The operating system's video capture devices through DirectShow: the
// system device enumerator, the video input category, device monikers bound
// to capture filters, and the kernel-streaming interfaces of a filter. Each
// system interface is held by an adapter that presents it as this system's
// interface of the same name; an adapter's references are released with it.

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "platform/com_object.h"
#include "platform/device_enumeration.h"
#include "platform/device_lock.h"
#include "platform/kernel_streaming.h"
#include "platform/system_devices.h"
#include "platform/usb_identity.h"

// After the portable headers: windows.h turns the status names into macros.
#include "platform/windows/sdk_interfaces.h"

namespace torvane {

namespace {

namespace ds = directshow;

GUID ToSdk(const Guid& guid) {
  GUID out{};
  out.Data1 = guid.data1;
  out.Data2 = guid.data2;
  out.Data3 = guid.data3;
  std::copy(guid.data4.begin(), guid.data4.end(), out.Data4);
  return out;
}

Guid FromSdk(const GUID& guid) {
  Guid out;
  out.data1 = guid.Data1;
  out.data2 = guid.Data2;
  out.data3 = guid.Data3;
  std::copy(std::begin(guid.Data4), std::end(guid.Data4), out.data4.begin());
  return out;
}

HRESULT Status(::HRESULT status) { return static_cast<HRESULT>(status); }

std::string Utf8(const wchar_t* text) {
  if (!text || !*text) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

class TopologyAdapter final : public ComObject<TopologyAdapter, IKsTopologyInfo> {
 public:
  explicit TopologyAdapter(ds::SdkRef<ds::IKsTopologyInfo> topology)
      : topology_(std::move(topology)) {}

  HRESULT get_NumNodes(std::uint32_t* count) override {
    if (!count) return E_POINTER;
    DWORD nodes = 0;
    const HRESULT status = Status(topology_->get_NumNodes(&nodes));
    if (Succeeded(status)) *count = nodes;
    return status;
  }

  HRESULT get_NodeType(std::uint32_t nodeIndex, Guid* nodeType) override {
    if (!nodeType) return E_POINTER;
    GUID type{};
    const HRESULT status = Status(topology_->get_NodeType(nodeIndex, &type));
    if (Succeeded(status)) *nodeType = FromSdk(type);
    return status;
  }

 private:
  friend class ComObject<TopologyAdapter, IKsTopologyInfo>;
  ~TopologyAdapter() = default;

  ds::SdkRef<ds::IKsTopologyInfo> topology_;
};

// A capture filter with the interfaces the channel borrows: like the system's
// filter, which is the one object behind them, it keeps them usable for as
// long as it lives, so it asks for them once, when it is made, and offers
// those the system's filter has. The topology is handed out as an object of
// its own, so that its system reference goes as soon as discovery releases
// it.
class FilterAdapter final
    : public ComObject<FilterAdapter, IBaseFilter, IKsControl, IVendorTunnel> {
 public:
  FilterAdapter(ds::SdkRef<::IBaseFilter> filter, DeviceLock lock)
      : lock_(std::move(lock)), filter_(std::move(filter)) {
    Query(IID_IKsControl, control_.PutVoid());
    Query(IID_IVendorTunnel, tunnel_.PutVoid());
  }

  HRESULT KsProperty(const KSP_NODE* property, std::uint32_t propertyLength, void* data,
                     std::uint32_t dataLength, std::uint32_t* bytesReturned) override {
    if (!property) return E_POINTER;
    // The system's header is aligned to 8; the bytes are the same.
    ::KSP_NODE header{};
    header.Property.Set = ToSdk(property->Property.Set);
    header.Property.Id = property->Property.Id;
    header.Property.Flags = property->Property.Flags;
    header.NodeId = property->NodeId;
    header.Reserved = property->Reserved;
    const ULONG headerLength = std::min<ULONG>(propertyLength, sizeof header);
    ULONG returned = 0;
    const HRESULT status = Status(control_->KsProperty(reinterpret_cast<PKSPROPERTY>(&header),
                                                       headerLength, data, dataLength, &returned));
    if (bytesReturned) *bytesReturned = returned;
    return status;
  }

  // Never called; the system's method is not exercised either.
  HRESULT Reserved() override { return E_NOTIMPL; }

  HRESULT Receive(std::uint32_t code, std::uint8_t* buffer, std::uint32_t /*bufferSize*/) override {
    return Status(tunnel_->Receive(code, buffer));
  }

  HRESULT Send(std::uint32_t code, std::uint8_t* buffer, std::uint32_t /*bufferSize*/) override {
    return Status(tunnel_->Send(code, buffer));
  }

 private:
  friend class ComObject<FilterAdapter, IBaseFilter, IKsControl, IVendorTunnel>;
  ~FilterAdapter() = default;

  bool Offers(const Guid& iid) const {
    if (iid == IID_IKsControl) return static_cast<bool>(control_);
    if (iid == IID_IVendorTunnel) return static_cast<bool>(tunnel_);
    return true;
  }

  HRESULT QueryOther(const Guid& iid, void** out) {
    if (!(iid == IID_IKsTopologyInfo)) return NoInterface(out);
    ds::SdkRef<ds::IKsTopologyInfo> topology;
    Query(IID_IKsTopologyInfo, topology.PutVoid());
    if (!topology) return NoInterface(out);
    IKsTopologyInfo* adapter = new TopologyAdapter(std::move(topology));
    *out = adapter;
    return S_OK;
  }

  void Query(const Guid& iid, void** out) {
    const GUID sdkIid = ToSdk(iid);
    if (FAILED(filter_->QueryInterface(sdkIid, out))) *out = nullptr;
  }

  // Held while the camera is bound; let go after the filter's references.
  DeviceLock lock_;
  ds::SdkRef<::IBaseFilter> filter_;
  ds::SdkRef<::IKsControl> control_;
  ds::SdkRef<ds::IVendorTunnel> tunnel_;
};

// The camera behind a capture device's path: the interfaces of one
// composite USB device ("...#vid_1234&pid_5678&mi_02#7&2f0b3b0c&0&0002#...")
// share everything but the interface number and its instance suffix.
std::string PhysicalDeviceOf(std::string path) {
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto first = path.find('#');
  const auto second = first == std::string::npos ? first : path.find('#', first + 1);
  const auto third = second == std::string::npos ? second : path.find('#', second + 1);
  if (third == std::string::npos) return path;
  std::string hardware = path.substr(first + 1, second - first - 1);
  std::string instance = path.substr(second + 1, third - second - 1);
  const auto mi = hardware.find("&mi_");
  if (mi != std::string::npos) {
    hardware.erase(mi, 6);
    const auto last = instance.rfind('&');
    if (last != std::string::npos) instance.erase(last);
  }
  return hardware + "#" + instance;
}

class MonikerAdapter final : public ComObject<MonikerAdapter, IMoniker> {
 public:
  MonikerAdapter(ds::SdkRef<::IMoniker> moniker, const SystemDeviceOptions& options)
      : moniker_(std::move(moniker)), options_(options) {}

  HRESULT BindToObject(const Guid& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    busy_.clear();
    // The camera's lock before anything reaches it. A camera whose lock is
    // not taken, for whatever reason, is left alone: without the lock
    // another process may be writing it.
    DeviceLock lock;
    const std::string path = DevicePath();
    // Named as earlier versions name it, so that they exclude each other.
    std::string key;
    if (!path.empty()) {
      key = "win-";
      key += PhysicalDeviceOf(path);
    }
    std::string error;
    const int locked = TakeDeviceLock(key, options_.lockMode, &lock, nullptr, 0, &error);
    if (locked != kLockTaken) {
      std::string device = FriendlyName();
      if (!path.empty()) {
        device += " (";
        device += path;
        device += ')';
      }
      if (locked == kLockBusy) {
        busy_ = DeviceLockRefusal(device, options_.lockMode, 0);
      } else {
        busy_ = device;
        busy_ += " cannot be locked: ";
        busy_ += error.empty() ? std::string("no reason given") : error;
      }
      if (options_.diagnostics) options_.diagnostics->Refusal(busy_);
      return E_FAIL;
    }
    ds::SdkRef<::IBaseFilter> filter;
    const GUID filterIid = ToSdk(IID_IBaseFilter);
    const HRESULT status =
        Status(moniker_->BindToObject(nullptr, nullptr, filterIid, filter.PutVoid()));
    if (Failed(status)) return status;
    if (!filter) return E_FAIL;
    const auto adapter =
        Ref<IBaseFilter>::Adopt(new FilterAdapter(std::move(filter), std::move(lock)));
    return adapter->QueryInterface(iid, out);
  }

  std::string FriendlyName() override { return Property(L"FriendlyName"); }
  std::string DevicePath() override { return Property(L"DevicePath"); }

  DeviceDetails Details() override {
    DeviceDetails details;
    const std::string path = DevicePath();
    if (!path.empty()) {
      details.physicalDevice = PhysicalDeviceOf(path);
      const UsbIdentity identity = UsbIdentityFromDevicePath(path);
      details.usbId = identity.usbId;
      details.serial = identity.serial;
    }
    details.busy = !busy_.empty();
    details.unavailable = busy_;
    return details;
  }

 private:
  friend class ComObject<MonikerAdapter, IMoniker>;
  ~MonikerAdapter() = default;

  std::string Property(const wchar_t* key) {
    ds::SdkRef<::IPropertyBag> bag;
    if (FAILED(moniker_->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid())) ||
        !bag) {
      return {};
    }
    VARIANT value;
    ::VariantInit(&value);
    std::string name;
    if (SUCCEEDED(bag->Read(key, &value, nullptr)) && value.vt == VT_BSTR) {
      name = Utf8(value.bstrVal);
    }
    ::VariantClear(&value);
    return name;
  }

  ds::SdkRef<::IMoniker> moniker_;
  SystemDeviceOptions options_;
  std::string busy_;  // why the last bind was refused: the lock was not taken
};

class EnumAdapter final : public ComObject<EnumAdapter, IEnumMoniker> {
 public:
  EnumAdapter(ds::SdkRef<::IEnumMoniker> monikers, const SystemDeviceOptions& options)
      : monikers_(std::move(monikers)), options_(options) {}

  HRESULT Reset() override { return Status(monikers_->Reset()); }

  HRESULT Next(Ref<IMoniker>* out) override {
    if (!out) return E_POINTER;
    out->Reset();
    ds::SdkRef<::IMoniker> moniker;
    ULONG fetched = 0;
    const HRESULT status = Status(monikers_->Next(1, moniker.Put(), &fetched));
    if (status != S_OK || fetched != 1 || !moniker) return Failed(status) ? status : S_FALSE;
    *out = Ref<IMoniker>::Adopt(new MonikerAdapter(std::move(moniker), options_));
    return S_OK;
  }

 private:
  friend class ComObject<EnumAdapter, IEnumMoniker>;
  ~EnumAdapter() = default;

  ds::SdkRef<::IEnumMoniker> monikers_;
  SystemDeviceOptions options_;
};

class DevEnumAdapter final : public ComObject<DevEnumAdapter, ICreateDevEnum> {
 public:
  DevEnumAdapter(ds::SdkRef<::ICreateDevEnum> devices, const SystemDeviceOptions& options)
      : devices_(std::move(devices)), options_(options) {}

  // S_FALSE without an enumerator for an empty category, as the system says.
  HRESULT CreateClassEnumerator(const Guid& category, Ref<IEnumMoniker>* out,
                                std::uint32_t flags) override {
    if (!out) return E_POINTER;
    out->Reset();
    ds::SdkRef<::IEnumMoniker> monikers;
    const GUID sdkCategory = ToSdk(category);
    const HRESULT status =
        Status(devices_->CreateClassEnumerator(sdkCategory, monikers.Put(), flags));
    if (status != S_OK) return status;
    if (!monikers) return S_FALSE;
    *out = Ref<IEnumMoniker>::Adopt(new EnumAdapter(std::move(monikers), options_));
    return S_OK;
  }

 private:
  friend class ComObject<DevEnumAdapter, ICreateDevEnum>;
  ~DevEnumAdapter() = default;

  ds::SdkRef<::ICreateDevEnum> devices_;
  SystemDeviceOptions options_;
};

class DirectShowEnvironment final : public DeviceEnvironment {
 public:
  explicit DirectShowEnvironment(const SystemDeviceOptions& options) : options_(options) {}

  // A single-threaded apartment on the calling thread, never uninitialised.
  HRESULT CoInitialize() override { return Status(::CoInitialize(nullptr)); }

  HRESULT CreateSystemDeviceEnum(Ref<ICreateDevEnum>* out) override {
    if (!out) return E_POINTER;
    out->Reset();
    ds::SdkRef<::ICreateDevEnum> devices;
    const GUID clsid = ToSdk(CLSID_SystemDeviceEnum);
    const GUID iid = ToSdk(IID_ICreateDevEnum);
    const HRESULT status = Status(
        ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, devices.PutVoid()));
    if (Failed(status)) return status;
    if (!devices) return E_FAIL;
    *out = Ref<ICreateDevEnum>::Adopt(new DevEnumAdapter(std::move(devices), options_));
    return S_OK;
  }

 private:
  SystemDeviceOptions options_;
};

}  // namespace

// DirectShow hands out no per-node open mode or selector map: kernel
// streaming checks access and selectors itself; of the options only the lock
// mode and where refusals go count.
std::unique_ptr<DeviceEnvironment> CreateSystemDeviceEnvironment(
    const SystemDeviceOptions& options) {
  return std::make_unique<DirectShowEnvironment>(options);
}

}  // namespace torvane
