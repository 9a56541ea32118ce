// Finding the camera among the video capture devices and binding the
// control channel to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/control_channel.h"
#include "platform/device_enumeration.h"

namespace torvane {

// A bound camera, and the one owner of everything binding it: the capture
// filter, the filter's property control and its tunnel, each held by a
// reference of its own, and the control channel, which borrows the control
// and the tunnel from here. Nothing relies on the filter to keep an
// interface alive.
// What the system says of the device a search bound, for naming the camera
// to people; nothing here is read from the camera itself.
struct BoundDevice {
  std::string name;  // friendly name
  std::string path;  // node path, or empty where devices have names only
  DeviceDetails details;
  std::uint8_t chipId = 0xFF;  // as read when the camera was chosen
};

class CameraConnection {
 public:
  CameraConnection() = default;
  // A channel bound by other means, holding no references of its own (tests
  // of the layers above, which bind the channel to a double themselves).
  explicit CameraConnection(std::unique_ptr<ControlChannel> channel);
  CameraConnection(CameraConnection&&) = default;
  CameraConnection& operator=(CameraConnection&&) = default;
  ~CameraConnection();

  // The channel to the camera; null before a search and after a failed one.
  ControlChannel* channel() const { return channel_.get(); }
  bool HasFilter() const { return static_cast<bool>(filter_); }
  bool HasControl() const { return static_cast<bool>(control_); }
  bool HasTunnel() const { return static_cast<bool>(tunnel_); }

  // Drops the camera: the channel and every reference.
  void Reset();
  // The device the last successful search bound; empty otherwise.
  const BoundDevice& bound() const { return bound_; }

 private:
  friend std::int32_t DiscoverCamera(DeviceEnvironment&, std::uint8_t, CameraConnection&,
                                     RequestObserver*);
  friend struct DeviceSurvey;

  struct Probe {
    bool extensionUnit = false;
    bool tunnel = false;
    // The node search found a unit that answers on the set it settled on.
    bool unitFound = false;
    std::uint8_t chipId = 0xFF;
  };

  // Creates the channel when there is none; a new one gets the observer.
  void EnsureChannel(RequestObserver* observer);
  // Takes the device's capture filter; false when it does not bind.
  bool BindFilter(IMoniker& moniker);
  // Binds the channel through the filter: first the extension unit's
  // property control, then, when offered, the driver tunnel, which wins.
  // The chip ID is read through each binding made.
  Probe ProbeFilter();
  // Lets a passed-over device go; the channel keeps no pointers into it.
  void PassOver();

  std::unique_ptr<ControlChannel> channel_;
  Ref<IBaseFilter> filter_;
  Ref<IKsControl> control_;
  Ref<IVendorTunnel> tunnel_;
  BoundDevice bound_;
};

// Walks the devices in the system's order and keeps the first whose chip
// belongs to a family the filter admits; its channel then holds mode and
// chipFamily. 0 found, 1 none (or enumeration failed), 160 bad filter. The
// connection's channel is reused when there is one; after a failed search
// the connection is empty. observer, when given, is attached to a newly
// created channel.
std::int32_t DiscoverCamera(DeviceEnvironment& devices, std::uint8_t familyFilter,
                            CameraConnection& connection, RequestObserver* observer);

// What one video capture device offers, for listings.
struct DeviceSummary {
  std::string name;
  std::string path;  // empty where the system names devices only
  bool bindFailed = false;
  bool extensionUnit = false;
  bool propertySetB = false;
  bool tunnel = false;
  std::uint8_t chipId = 0xFF;  // read through the binding that wins
  std::optional<ChipFamily> family;
  DeviceDetails details;  // node, driver, why no extension unit of ours
};

// Every video capture device in the system's order, probed as the search
// probes them (a device that fails to bind is listed and skipped).
std::vector<DeviceSummary> ListDevices(DeviceEnvironment& devices, RequestObserver* observer);

// The class enumerator over the system's video capture devices, or null.
Ref<IEnumMoniker> VideoInputDevices(DeviceEnvironment& devices);

// The entries of a listing that are one camera: a camera with several
// VideoControl interfaces (RGB and IR) has a capture node for each, and one
// flash behind them all.
struct CameraGroup {
  // The entry that stands for the camera: the first whose chip belongs to a
  // family, else the first.
  std::size_t index = 0;
  std::vector<std::size_t> members;  // every entry of it, in listing order
};

// The entries grouped by their physical device, in the order of each
// group's first entry; entries without one are groups of their own.
std::vector<CameraGroup> GroupByPhysicalDevice(const std::vector<DeviceSummary>& list);

// The chip ID read through the channel in its current mode; 0xFF when the
// read fails.
std::uint8_t ReadChipId(ControlChannel& channel);

}  // namespace torvane
