// The one road to the camera: set, get and size the extension unit's
// selectors, through the kernel-streaming property binding or the camera
// driver's tunnel.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "channel/chip_family.h"
#include "platform/kernel_streaming.h"
#include "protocol/camera_protocol.h"

namespace torvane {

enum class ChannelMode : std::int32_t { Tunnel = 0, ExtensionUnit = 1, None = 2 };

enum class RequestOp { Set, Get, Length };

// One request as the channel made it: for Set the bytes sent, for Get the
// bytes received (null when nothing was), for Length the length reported.
struct RequestRecord {
  RequestOp op;
  std::uint32_t selector;
  std::uint32_t length;
  std::span<const std::uint8_t> data;
  bool lengthWritten;
  HRESULT status;
  // False for a request the channel refused itself (too long for a tunnel
  // frame, no interface): it never reached the camera.
  bool sent = true;
};

// Sees every request after it has been made (traces, counters).
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void OnRequest(const RequestRecord& record) = 0;
  // Why the layers above gave up without a request (for the trace).
  virtual void OnNote(const std::string& /*text*/) {}
};

class ControlChannel {
 public:
  HRESULT SetSelector(std::uint32_t selector, std::uint32_t length, const std::uint8_t* data);
  HRESULT GetSelector(std::uint32_t selector, std::uint32_t length, std::uint8_t* data);
  HRESULT GetSelectorLength(std::uint32_t selector, std::uint32_t* length);

  // Takes control for the extension-unit requests and searches the
  // topology for the unit's node, probing set A, then set B. 0 found, 1 not
  // found (node and set as they were), or the negative status of
  // get_NumNodes.
  std::int32_t FindExtensionUnitNode(IKsTopologyInfo* topology, IKsControl* control);
  // The extension unit at a known node and property set.
  void UseExtensionUnit(IKsControl* control, std::uint32_t nodeId, const Guid& propertySet);
  // Another control for the same node.
  void UseControl(IKsControl* control) { ksControl_ = control; }
  std::int32_t AttachTunnel(IVendorTunnel* tunnel);
  // Forgets both interfaces, before their owner lets them go.
  void Detach();

  void SetObserver(RequestObserver* observer) { observer_ = observer; }
  void Note(const std::string& text) const {
    if (observer_) observer_->OnNote(text);
  }

  // Requests that have failed on this channel, for callers whose design
  // does not examine each status but must not trust an answer built from a
  // failed one.
  std::uint32_t failedRequests() const { return failedRequests_; }

  // Whether an extension unit was found or given, so that requests can go
  // through it even while the tunnel is the binding.
  bool extensionUnitFound() const { return ksControl_ && extensionUnitFound_; }

  IKsControl* control() const { return ksControl_; }
  IVendorTunnel* tunnel() const { return vendorTunnel_; }
  std::uint32_t nodeId() const { return nodeId_; }
  const KSP_NODE& nodeProperty() const { return nodeProperty_; }
  const Guid& propertySet() const { return nodeProperty_.Property.Set; }

  // Which binding requests take, and the family of the chip behind it; set
  // by discovery.
  ChannelMode mode = ChannelMode::None;
  ChipFamily chipFamily = FamilyUnknown;
  // The ExtensionUnit binding's driver takes each selector only at the
  // length the camera announced (IAnnouncedLengths).
  bool announcedLengthsOnly = false;

 private:
  HRESULT KsRequest(std::uint32_t selector, std::uint32_t flags, void* data, std::uint32_t length,
                    std::uint32_t* bytesReturned);
  void Notify(const RequestRecord& record) {
    if (Failed(record.status)) ++failedRequests_;
    if (observer_) observer_->OnRequest(record);
  }

  // Both borrowed: the CameraConnection that owns this channel holds a
  // reference to each (camera_discovery.h).
  IKsControl* ksControl_ = nullptr;
  IVendorTunnel* vendorTunnel_ = nullptr;
  std::uint32_t nodeId_ = 0;
  KSP_NODE nodeProperty_{};
  RequestObserver* observer_ = nullptr;
  std::uint32_t failedRequests_ = 0;
  bool extensionUnitFound_ = false;
};

}  // namespace torvane
