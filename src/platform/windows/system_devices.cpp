// The operating system's video capture devices through DirectShow: the
// system device enumerator, the video input category, device monikers bound
// to capture filters, and the kernel-streaming interfaces of a filter. Each
// system interface is held by an adapter that presents it as this system's
// interface of the same name; an adapter's references are released with it.

#include <algorithm>
#include <string>
#include <utility>

#include "platform/com_object.h"
#include "platform/device_enumeration.h"
#include "platform/kernel_streaming.h"
#include "platform/system_devices.h"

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
  explicit FilterAdapter(ds::SdkRef<::IBaseFilter> filter) : filter_(std::move(filter)) {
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

  ds::SdkRef<::IBaseFilter> filter_;
  ds::SdkRef<::IKsControl> control_;
  ds::SdkRef<ds::IVendorTunnel> tunnel_;
};

class MonikerAdapter final : public ComObject<MonikerAdapter, IMoniker> {
 public:
  explicit MonikerAdapter(ds::SdkRef<::IMoniker> moniker) : moniker_(std::move(moniker)) {}

  HRESULT BindToObject(const Guid& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    ds::SdkRef<::IBaseFilter> filter;
    const GUID filterIid = ToSdk(IID_IBaseFilter);
    const HRESULT status =
        Status(moniker_->BindToObject(nullptr, nullptr, filterIid, filter.PutVoid()));
    if (Failed(status)) return status;
    if (!filter) return E_FAIL;
    const auto adapter = Ref<IBaseFilter>::Adopt(new FilterAdapter(std::move(filter)));
    return adapter->QueryInterface(iid, out);
  }

  std::string FriendlyName() override {
    ds::SdkRef<::IPropertyBag> bag;
    if (FAILED(moniker_->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid())) ||
        !bag) {
      return {};
    }
    VARIANT value;
    ::VariantInit(&value);
    std::string name;
    if (SUCCEEDED(bag->Read(L"FriendlyName", &value, nullptr)) && value.vt == VT_BSTR) {
      name = Utf8(value.bstrVal);
    }
    ::VariantClear(&value);
    return name;
  }

 private:
  friend class ComObject<MonikerAdapter, IMoniker>;
  ~MonikerAdapter() = default;

  ds::SdkRef<::IMoniker> moniker_;
};

class EnumAdapter final : public ComObject<EnumAdapter, IEnumMoniker> {
 public:
  explicit EnumAdapter(ds::SdkRef<::IEnumMoniker> monikers) : monikers_(std::move(monikers)) {}

  HRESULT Reset() override { return Status(monikers_->Reset()); }

  HRESULT Next(Ref<IMoniker>* out) override {
    if (!out) return E_POINTER;
    out->Reset();
    ds::SdkRef<::IMoniker> moniker;
    ULONG fetched = 0;
    const HRESULT status = Status(monikers_->Next(1, moniker.Put(), &fetched));
    if (status != S_OK || fetched != 1 || !moniker) return Failed(status) ? status : S_FALSE;
    *out = Ref<IMoniker>::Adopt(new MonikerAdapter(std::move(moniker)));
    return S_OK;
  }

 private:
  friend class ComObject<EnumAdapter, IEnumMoniker>;
  ~EnumAdapter() = default;

  ds::SdkRef<::IEnumMoniker> monikers_;
};

class DevEnumAdapter final : public ComObject<DevEnumAdapter, ICreateDevEnum> {
 public:
  explicit DevEnumAdapter(ds::SdkRef<::ICreateDevEnum> devices) : devices_(std::move(devices)) {}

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
    *out = Ref<IEnumMoniker>::Adopt(new EnumAdapter(std::move(monikers)));
    return S_OK;
  }

 private:
  friend class ComObject<DevEnumAdapter, ICreateDevEnum>;
  ~DevEnumAdapter() = default;

  ds::SdkRef<::ICreateDevEnum> devices_;
};

class DirectShowEnvironment final : public DeviceEnvironment {
 public:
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
    *out = Ref<ICreateDevEnum>::Adopt(new DevEnumAdapter(std::move(devices)));
    return S_OK;
  }
};

}  // namespace

// DirectShow hands out no per-node open mode or selector map: kernel
// streaming checks access and selectors itself, so the options change nothing.
std::unique_ptr<DeviceEnvironment> CreateSystemDeviceEnvironment(const SystemDeviceOptions&) {
  return std::make_unique<DirectShowEnvironment>();
}

}  // namespace torvane
