/*
 * Carries the extension unit's set, get and length requests through whichever binding mode names.
 * That is either a kernel-streaming property on the node that FindExtensionUnitNode found or
 * UseExtensionUnit gave, or a framed request through the vendor tunnel. The node id and property
 * set live in nodeProperty_, which every property request shares, so the node must be set before
 * requests in ExtensionUnit mode. Each request ends in Notify, which counts failed statuses and
 * passes a RequestRecord to the observer; requests the channel refuses itself are recorded with
 * sent false. In mode None the request methods return at once and notify nothing.
 */
#include "channel/control_channel.h"

#include <algorithm>
#include <array>
#include <vector>

#include "protocol/camera_protocol.h"

namespace torvane {

namespace {

// Both flag sets carry KSPROPERTY_TYPE_TOPOLOGY, which addresses the property to a topology node
// through KSP_NODE.
constexpr std::uint32_t kFlagsSet = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
constexpr std::uint32_t kFlagsGet = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;

}  // namespace

HRESULT ControlChannel::KsRequest(std::uint32_t selector, std::uint32_t flags, void* data,
                                  std::uint32_t length, std::uint32_t* bytesReturned) {
  // The shared KSP_NODE is rewritten on every call, but only Id, Flags and NodeId change. The
  // property set stays as discovery or UseExtensionUnit left it.
  nodeProperty_.Property.Id = selector;
  nodeProperty_.Property.Flags = flags;
  nodeProperty_.NodeId = nodeId_;
  if (!ksControl_) return E_POINTER;
  return ksControl_->KsProperty(&nodeProperty_, sizeof(KSP_NODE), data, length, bytesReturned);
}

HRESULT ControlChannel::SetSelector(std::uint32_t selector, std::uint32_t length,
                                    const std::uint8_t* data) {
  HRESULT status = 1;
  bool sent = true;
  switch (mode) {
    case ChannelMode::ExtensionUnit: {
      std::uint32_t scratch = 0;
      sent = ksControl_ != nullptr;
      status = KsRequest(selector, kFlagsSet, const_cast<std::uint8_t*>(data), length, &scratch);
      break;
    }
    case ChannelMode::Tunnel: {
      // A frame holds 68 data bytes; a larger request is refused unsent
      // rather than cut short or read past.
      if (length > kTunnelMaxSetData || (length && !data)) {
        status = E_INVALIDARG;
        sent = false;
        break;
      }
      // The frame holds the request word in its first four bytes, followed by the data. It is
      // value-initialised, so the bytes past length are sent as zeros.
      std::array<std::uint8_t, kTunnelSmallFrame> frame{};
      PutLe32(frame.data(), TunnelRequestWord(UVC_SET_CUR, selector, length));
      if (length) std::copy_n(data, length, frame.begin() + 4);
      sent = vendorTunnel_ != nullptr;
      // Without a tunnel the request is recorded as unsent with E_POINTER.
      status = vendorTunnel_ ? vendorTunnel_->Send(TUNNEL_COMMAND_CODE, frame.data(), kTunnelSmallFrame)
                            : E_POINTER;
      break;
    }
    case ChannelMode::None:
      return 1;
  }
  // data is recorded as an empty span when the caller passed none, so the observer never receives
  // a null pointer with a length.
  Notify({RequestOp::Set, selector, length,
          data ? std::span<const std::uint8_t>(data, length) : std::span<const std::uint8_t>(),
          false, status, sent});
  return status;
}

HRESULT ControlChannel::GetSelector(std::uint32_t selector, std::uint32_t length,
                                    std::uint8_t* data) {
  HRESULT status = 0;
  bool delivered = false;
  bool sent = true;
  switch (mode) {
    case ChannelMode::ExtensionUnit: {
      std::uint32_t scratch = 0;
      sent = ksControl_ != nullptr;
      status = KsRequest(selector, kFlagsGet, data, length, &scratch);
      // Only a successful property get has filled data, so only then does the record show the
      // bytes.
      delivered = Succeeded(status);
      break;
    }
    case ChannelMode::Tunnel: {
      if (length > kTunnelMaxGetData || (length && !data)) {
        status = E_INVALIDARG;
        sent = false;
        break;
      }
      if (!vendorTunnel_) {
        status = E_POINTER;
        sent = false;
        break;
      }
      // The GET goes out in a large frame, and the reply is read into a separate buffer of the
      // same size. Only the first length bytes of that reply reach the caller.
      std::vector<std::uint8_t> request(kTunnelLargeFrame, 0);
      PutLe32(request.data(), TunnelRequestWord(UVC_GET_CUR, selector, length));
      // A failed send shows only through the receive that follows.
      vendorTunnel_->Send(TUNNEL_COMMAND_CODE, request.data(), kTunnelLargeFrame);
      std::vector<std::uint8_t> reply(kTunnelLargeFrame, 0);
      status = vendorTunnel_->Receive(TUNNEL_COMMAND_CODE, reply.data(), kTunnelLargeFrame);
      if (length) std::copy_n(reply.begin(), length, data);
      delivered = true;
      break;
    }
    case ChannelMode::None:
      return 0;
  }
  Notify({RequestOp::Get, selector, length,
          delivered && data ? std::span<const std::uint8_t>(data, length)
                            : std::span<const std::uint8_t>(),
          false, status, sent});
  return status;
}

HRESULT ControlChannel::GetSelectorLength(std::uint32_t selector, std::uint32_t* length) {
  if (!length) return E_POINTER;
  HRESULT status = 0;
  bool written = false;
  bool sent = true;
  switch (mode) {
    case ChannelMode::ExtensionUnit: {
      std::uint32_t returned = 0;
      sent = ksControl_ != nullptr;
      // A property get with no buffer asks for the size. STATUS_MORE_DATA, with the size in
      // bytesReturned, is the answer rather than an error, so it becomes 0. Any other status
      // leaves *length untouched.
      status = KsRequest(selector, kFlagsGet, nullptr, 0, &returned);
      if (status == STATUS_MORE_DATA) {
        *length = returned;
        written = true;
        status = 0;
      }
      break;
    }
    case ChannelMode::Tunnel: {
      if (!vendorTunnel_) {
        status = E_POINTER;
        sent = false;
        break;
      }
      std::array<std::uint8_t, kTunnelSmallFrame> frame{};
      // The request word announces a two-byte answer. The length is then read as a little-endian
      // 32-bit value from the first four bytes, which Receive writes over the request frame.
      PutLe32(frame.data(), TunnelRequestWord(UVC_GET_LEN, selector, 2));
      vendorTunnel_->Send(TUNNEL_COMMAND_CODE, frame.data(), kTunnelSmallFrame);
      status = vendorTunnel_->Receive(TUNNEL_COMMAND_CODE, frame.data(), kTunnelSmallFrame);
      *length = GetLe32(frame.data());
      written = true;
      break;
    }
    case ChannelMode::None:
      return 0;
  }
  // The record shows 0 when nothing was written, so a failed query does not report the caller's
  // old value.
  Notify({RequestOp::Length, selector, written ? *length : 0, {}, written, status, sent});
  return status;
}

std::int32_t ControlChannel::FindExtensionUnitNode(IKsTopologyInfo* topology,
                                                   IKsControl* control) {
  // The control is stored before the topology is checked, so it is kept even when the search
  // fails.
  ksControl_ = control;
  extensionUnitFound_ = false;
  if (!topology) return E_POINTER;
  std::uint32_t count = 0;
  const HRESULT numStatus = topology->get_NumNodes(&count);
  if (Failed(numStatus)) return numStatus;
  for (std::uint32_t i = 0; i < count; ++i) {
    Guid type;
    // Only device-specific nodes can be the extension unit. A node whose type cannot be read is
    // skipped.
    if (Failed(topology->get_NodeType(i, &type)) || !(type == KSNODETYPE_DEV_SPECIFIC)) continue;
    nodeProperty_.Property.Set = XU_PROPERTY_SET_A;
    nodeId_ = i;
    std::array<std::uint8_t, 2> scratch{};
    // The probe is a two-byte get of the register-address selector through GetSelector, so the
    // observer sees it like any other request.
    HRESULT probe = GetSelector(SEL_REG_ADDRESS, 2, scratch.data());
    // STATUS_SET_NOT_FOUND means this node does not answer set A, so set B is tried on the same
    // node. Any other failed status moves on to the next node.
    if (probe == STATUS_SET_NOT_FOUND) {
      nodeProperty_.Property.Set = XU_PROPERTY_SET_B;
      probe = GetSelector(SEL_REG_ADDRESS, 2, scratch.data());
    }
    if (probe == 0) {
      extensionUnitFound_ = true;
      return 0;
    }
  }
  // When no node answers, nodeId_ and the property set keep the values of the last device-specific
  // node probed, if there was one.
  return 1;
}

void ControlChannel::UseExtensionUnit(IKsControl* control, std::uint32_t nodeId,
                                      const Guid& propertySet) {
  ksControl_ = control;
  nodeId_ = nodeId;
  nodeProperty_.Property.Set = propertySet;
  // The unit is marked found without being probed.
  extensionUnitFound_ = true;
}

std::int32_t ControlChannel::AttachTunnel(IVendorTunnel* tunnel) {
  vendorTunnel_ = tunnel;
  return 0;
}

void ControlChannel::Detach() {
  ksControl_ = nullptr;
  vendorTunnel_ = nullptr;
  // announcedLengthsOnly is reset as well, but mode, chipFamily, nodeId_ and the failure count
  // keep their values.
  announcedLengthsOnly = false;
  extensionUnitFound_ = false;
}

}  // namespace torvane
