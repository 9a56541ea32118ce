// Video capture device enumeration: a system device enumerator hands out a
// class enumerator over the devices of a category, in the system's order;
// each device moniker binds to its capture filter.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com.h"
#include "platform/kernel_streaming.h"

namespace torvane {

// What a device is, for listings and bug reports; empty fields where the
// system does not say.
struct DeviceDetails {
  std::string node;    // e.g. "/dev/video0"
  std::string driver;  // e.g. "uvcvideo"
  // Why the device offers no extension unit of ours (for instance
  // "selectors missing: 20"); empty when it does or when unknown.
  std::string unavailable;
  // The physical device the node belongs to (on Linux the USB bus and port
  // chain, "1-2.3"); every capture node of one camera names the same one.
  // Empty where unknown.
  std::string physicalDevice;
  // The USB vendor and product IDs ("1209:0001") and serial number; empty
  // where unknown.
  std::string usbId;
  std::string serial;
  // Another process holds the camera's lock (unavailable says who).
  bool busy = false;
};

class IMoniker : public IUnknown {
 public:
  // The device's capture filter, or a negative status when binding fails.
  virtual HRESULT BindToObject(const Guid& iid, void** out) = 0;
  // A name for people (the device's friendly name), or empty.
  virtual std::string FriendlyName() = 0;
  // Where the system keeps the device (a node such as /dev/video2), or
  // empty where devices are known by name only.
  virtual std::string DevicePath() { return {}; }
  // Taken after a bind, so that it can tell why that bind failed.
  virtual DeviceDetails Details() { return {}; }

 protected:
  ~IMoniker() = default;
};

class IEnumMoniker : public IUnknown {
 public:
  virtual HRESULT Reset() = 0;
  // S_OK with one moniker in *out, S_FALSE at the end.
  virtual HRESULT Next(Ref<IMoniker>* out) = 0;

 protected:
  ~IEnumMoniker() = default;
};

class ICreateDevEnum : public IUnknown {
 public:
  static constexpr const Guid& Iid() { return IID_ICreateDevEnum; }
  // S_OK with an enumerator, S_FALSE (no enumerator) for an empty category.
  virtual HRESULT CreateClassEnumerator(const Guid& category, Ref<IEnumMoniker>* out,
                                        std::uint32_t flags) = 0;

 protected:
  ~ICreateDevEnum() = default;
};

// What the system offers for device discovery: the apartment set-up and the
// system device enumerator. One implementation per backend (the operating
// system's devices, or the emulated ones).
class DeviceEnvironment {
 public:
  virtual ~DeviceEnvironment() = default;
  // Initialises the calling thread's apartment where the system has one.
  virtual HRESULT CoInitialize() = 0;
  virtual HRESULT CreateSystemDeviceEnum(Ref<ICreateDevEnum>* out) = 0;
};

}  // namespace torvane
