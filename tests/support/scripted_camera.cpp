/*
 * Implements the recording doubles and the scripted camera. RecordingKsControl and RecordingTunnel
 * each take one scripted answer per call, falling back to their defaults, and log every call with
 * the bytes seen. ScriptedCamera::KsProperty classifies a call as Set, Get or Length and asks the
 * failure hooks. Serve then applies the call to the registers, the latched register address and
 * the flash read position. Every call with a property header is logged, failed or not, and
 * RegisterAccesses rebuilds register accesses from that log.
 */
#include "support/scripted_camera.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "protocol/camera_protocol.h"

namespace torvane::fakes {

namespace {

// Only the SET flag counts; every other call, including one with no flags, takes the read path.
bool IsSet(const KSP_NODE& property) {
  return (property.Property.Flags & KSPROPERTY_TYPE_SET) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------

HRESULT RecordingKsControl::KsProperty(const KSP_NODE* property, std::uint32_t propertyLength,
                                       void* data, std::uint32_t dataLength,
                                       std::uint32_t* bytesReturned) {
  // One queued answer is used per call, whether or not the call passes a buffer.
  KsAnswer answer = defaultAnswer;
  if (!answers_.empty()) {
    answer = std::move(answers_.front());
    answers_.pop_front();
  }
  KsCall call{};
  if (property) call.property = *property;
  call.propertyLength = propertyLength;
  call.dataPresent = data != nullptr;
  call.dataLength = dataLength;
  call.bytesReturnedPresent = bytesReturned != nullptr;
  call.status = answer.status;
  auto* bytes = static_cast<std::uint8_t*>(data);
  // A SET records the caller's bytes and leaves them unchanged. Any other call copies in at most
  // dataLength bytes of the answer: a 4-byte answer into a 2-byte buffer writes 2 bytes, and a
  // short answer leaves the rest of the buffer as it was.
  if (property && IsSet(*property)) {
    if (bytes) call.sent.assign(bytes, bytes + dataLength);
  } else if (bytes) {
    std::copy_n(answer.data.begin(), std::min<std::size_t>(answer.data.size(), dataLength), bytes);
  }
  // This is written whatever the status, so a failing answer can still report a count.
  if (bytesReturned) *bytesReturned = answer.bytesReturned;
  calls_.push_back(std::move(call));
  return answer.status;
}

// ---------------------------------------------------------------------------

HRESULT RecordingTunnel::Send(std::uint32_t code, std::uint8_t* buffer, std::uint32_t bufferSize) {
  HRESULT status = defaultSendStatus;
  if (!sendStatuses_.empty()) {
    status = sendStatuses_.front();
    sendStatuses_.pop_front();
  }
  TunnelCall call{TunnelCall::Kind::Send, code, bufferSize, {}, status};
  // A null buffer is logged as an empty frame, while bufferSize is still recorded.
  if (buffer) call.buffer.assign(buffer, buffer + bufferSize);
  calls_.push_back(std::move(call));
  return status;
}

HRESULT RecordingTunnel::Receive(std::uint32_t code, std::uint8_t* buffer,
                                 std::uint32_t bufferSize) {
  TunnelReply reply = defaultReply;
  if (!replies_.empty()) {
    reply = std::move(replies_.front());
    replies_.pop_front();
  }
  TunnelCall call{TunnelCall::Kind::Receive, code, bufferSize, {}, reply.status};
  if (buffer) {
    std::copy_n(reply.bytes.begin(), std::min<std::size_t>(reply.bytes.size(), bufferSize),
                buffer);
    // The buffer is recorded after the reply is written, so bytes past the reply keep what the
    // caller had there.
    call.buffer.assign(buffer, buffer + bufferSize);
  }
  calls_.push_back(std::move(call));
  return reply.status;
}

// ---------------------------------------------------------------------------

HRESULT ScriptedTopology::get_NumNodes(std::uint32_t* count) {
  if (!count) return E_POINTER;
  // A failing status returns with *count untouched; a success code is returned as given after the
  // size is written.
  if (Failed(numNodesStatus)) return numNodesStatus;
  *count = static_cast<std::uint32_t>(nodes.size());
  return numNodesStatus;
}

HRESULT ScriptedTopology::get_NodeType(std::uint32_t nodeIndex, Guid* nodeType) {
  // The count is taken before any check, so calls with a null output or a bad index count too.
  ++nodeTypeQueries;
  if (!nodeType) return E_POINTER;
  if (nodeIndex >= nodes.size()) return E_INVALIDARG;
  if (Failed(nodes[nodeIndex].status)) return nodes[nodeIndex].status;
  *nodeType = nodes[nodeIndex].type;
  return S_OK;
}

// ---------------------------------------------------------------------------

std::string Describe(const RegisterAccess& access) {
  char text[48];
  // The address is printed as four hex digits and the value as two: a write of 0x5A to 0x0123
  // gives "W 0123 5A".
  std::snprintf(text, sizeof text, "%s %04X %02X", access.write ? "W" : "R", access.address,
                access.value);
  return text;
}

void PrintTo(const RegisterAccess& access, std::ostream* os) { *os << Describe(access); }

ScriptedCamera::ScriptedCamera() : flash(0x10000) {
  // A pattern that differs between neighbouring bytes and 256-byte pages.
  for (std::size_t i = 0; i < flash.size(); ++i) {
    // For example, byte 0x0101 is 0x707 ^ 0x01 = 0x706, stored as 0x06.
    flash[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 8));
  }
}

std::uint8_t ScriptedCamera::Register(std::uint16_t address) const {
  const auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second;
}

void ScriptedCamera::ScriptReads(std::uint16_t address, std::vector<std::uint8_t> values) {
  auto& queue = scriptedReads_[address];
  // Values are appended, so repeated calls extend the queue rather than replace it.
  queue.insert(queue.end(), values.begin(), values.end());
}

void ScriptedCamera::ScriptLengths(std::uint32_t selector, std::vector<std::uint32_t> lengths) {
  auto& queue = scriptedLengths_[selector];
  queue.insert(queue.end(), lengths.begin(), lengths.end());
}

void ScriptedCamera::QueueGetReply(std::uint32_t selector, std::vector<std::uint8_t> bytes) {
  getReplies_[selector].push_back(std::move(bytes));
}

std::uint8_t ScriptedCamera::ReadRegisterValue(std::uint16_t address) {
  std::uint8_t value = Register(address);
  auto queue = scriptedReads_.find(address);
  // The scripted value is used up even when the register is stuck; the stuck value then overrides
  // it.
  if (queue != scriptedReads_.end() && !queue->second.empty()) {
    value = queue->second.front();
    queue->second.pop_front();
  }
  const auto stuck = stuck_.find(address);
  return stuck == stuck_.end() ? value : stuck->second;
}

std::vector<RegisterAccess> ScriptedCamera::RegisterAccesses() const {
  std::vector<RegisterAccess> accesses;
  std::uint16_t address = 0;
  // A SEL_REG_ADDRESS Set with at least two bytes sets a little-endian address (bytes 34 12 give
  // 0x1234), used by every later value request until the next one. Failed requests are replayed
  // too. After ClearLog the address starts at 0.
  for (const RecordedRequest& request : requests_) {
    if (request.selector == SEL_REG_ADDRESS && request.op == RequestOp::Set &&
        request.data.size() >= 2) {
      address = static_cast<std::uint16_t>(request.data[0] | (request.data[1] << 8));
    } else if (request.selector == SEL_REG_VALUE && request.op != RequestOp::Length) {
      // A value request with no data, such as a failed or zero-length Get, is listed with value 0.
      const std::uint8_t value = request.data.empty() ? 0 : request.data[0];
      accesses.push_back({request.op == RequestOp::Set, address, value, request.status});
    }
  }
  return accesses;
}

HRESULT ScriptedCamera::KsProperty(const KSP_NODE* property, std::uint32_t /*propertyLength*/,
                                   void* data, std::uint32_t dataLength,
                                   std::uint32_t* bytesReturned) {
  // Returns before logging, so a null header leaves no trace in Requests().
  if (!property) return E_POINTER;
  auto* bytes = static_cast<std::uint8_t*>(data);
  RecordedRequest request{};
  request.selector = property->Property.Id;
  request.length = dataLength;
  if (IsSet(*property)) {
    request.op = RequestOp::Set;
    if (bytes) request.data.assign(bytes, bytes + dataLength);
  } else {
    // Only a call with neither buffer nor length is a size query; a null buffer with a non-zero
    // length is still a Get.
    request.op = (bytes == nullptr && dataLength == 0) ? RequestOp::Length : RequestOp::Get;
  }
  // Cleared so that the log shows the length Serve answers, not the 0 passed in.
  if (request.op == RequestOp::Length) request.length = 0;

  HRESULT status = S_OK;
  // The index is the position this request will take in the log.
  if (failRequest) status = failRequest(request, requests_.size());
  // Asked only when failRequest let the request through. For a Get the value is 0, since no data
  // has been served yet.
  if (Succeeded(status) && failRegister && request.selector == SEL_REG_VALUE &&
      request.op != RequestOp::Length) {
    status = failRegister({request.op == RequestOp::Set, latchedAddress_,
                           request.data.empty() ? std::uint8_t{0} : request.data[0], S_OK});
  }
  // A failed request skips Serve, so registers, the latch and the flash position stay as they
  // were.
  if (Succeeded(status)) status = Serve(request, bytes);
  request.status = status;
  // The logged status stays the success code; only the caller sees STATUS_MORE_DATA.
  if (request.op == RequestOp::Length && Succeeded(status)) {
    // The kernel-streaming way of answering a size query.
    if (bytesReturned) *bytesReturned = request.length;
    status = STATUS_MORE_DATA;
  }
  requests_.push_back(std::move(request));
  return status;
}

HRESULT ScriptedCamera::Serve(RecordedRequest& request, std::uint8_t* data) {
  switch (request.op) {
    case RequestOp::Length: {
      // The set length is the fallback and queued lengths come first: with length 16 set and {4}
      // scripted, the answers are 4, then 16.
      std::uint32_t length = lengths_.count(request.selector) ? lengths_[request.selector] : 0;
      auto queue = scriptedLengths_.find(request.selector);
      if (queue != scriptedLengths_.end() && !queue->second.empty()) {
        length = queue->second.front();
        queue->second.pop_front();
      }
      request.length = length;
      return S_OK;
    }
    case RequestOp::Set:
      // Sets of other selectors, or with too few bytes, are accepted and have no effect.
      if (request.selector == SEL_REG_ADDRESS && request.data.size() >= 2) {
        latchedAddress_ = static_cast<std::uint16_t>(request.data[0] | (request.data[1] << 8));
      } else if (request.selector == SEL_REG_VALUE && !request.data.empty()) {
        registers_[latchedAddress_] = request.data[0];
      } else if (request.selector == SEL_FLASH_ADDRESS && request.data.size() >= 4) {
        // Little-endian; byte 3 is widened before the shift so that the top bit lands in an
        // unsigned value.
        const std::uint32_t address = request.data[0] | (request.data[1] << 8) |
                                      (request.data[2] << 16) |
                                      (static_cast<std::uint32_t>(request.data[3]) << 24);
        // With the 64 KiB image, address 0x00012345 gives position 0x2345.
        flashPosition_ = static_cast<std::uint32_t>(address % flash.size());
      }
      return S_OK;
    case RequestOp::Get: {
      // The answer is exactly the requested length and zero-filled, so a short queued reply leaves
      // trailing zeros and a long one is cut.
      request.data.assign(request.length, 0);
      auto replies = getReplies_.find(request.selector);
      // A queued reply wins over registers and flash, even for SEL_REG_VALUE or SEL_FLASH_DATA;
      // such a reply does not move the flash position.
      if (replies != getReplies_.end() && !replies->second.empty()) {
        const auto& reply = replies->second.front();
        std::copy_n(reply.begin(), std::min<std::size_t>(reply.size(), request.length),
                    request.data.begin());
        replies->second.pop_front();
      } else if (request.selector == SEL_REG_VALUE && request.length >= 1) {
        request.data[0] = ReadRegisterValue(latchedAddress_);
      } else if (request.selector == SEL_FLASH_DATA && !flash.empty()) {
        // Reads wrap at the end of the image: position 0xFFFE with length 4 reads FFFE, FFFF, 0000
        // and 0001, then leaves the position at 2.
        for (std::uint32_t i = 0; i < request.length; ++i) {
          request.data[i] = flash[(flashPosition_ + i) % flash.size()];
        }
        flashPosition_ = static_cast<std::uint32_t>((flashPosition_ + request.length) % flash.size());
      }
      if (data) std::copy(request.data.begin(), request.data.end(), data);
      return S_OK;
    }
  }
  // Reached only for an op value outside the three cases.
  return E_FAIL;
}

// ---------------------------------------------------------------------------

std::unique_ptr<ControlChannel> MakeExtensionUnitChannel(IKsControl* control, ChipFamily family) {
  auto channel = std::make_unique<ControlChannel>();
  channel->mode = ChannelMode::ExtensionUnit;
  channel->UseExtensionUnit(control, 0, XU_PROPERTY_SET_A);
  channel->chipFamily = family;
  return channel;
}

void AttachCamera(FlashEngine& engine, ScriptedCamera& camera, ChipFamily family) {
  engine.connection = CameraConnection(MakeExtensionUnitChannel(&camera, family));
  // With FamilyUnknown the engine keeps whatever chip select level it already had.
  if (family != FamilyUnknown) engine.chipSelectLevel = ChipSelectLevelFor(family);
}

}  // namespace torvane::fakes
