/*
 * Walks a USB device's raw descriptor bytes and records, for each VideoControl interface of the
 * first configuration, its UVC version and its terminals and units. ParseVideoControlInterfaces
 * steps through the bytes one descriptor at a time. Each new VideoControl interface descriptor
 * opens an entry, and the class-specific descriptors that follow are handed to
 * ReadVideoControlDescriptor while that entry stays current. FindVideoControlInterface and
 * FindOurExtensionUnit search that result.
 */
#include "platform/linux/uvc_descriptors.h"

#include <cstdio>

namespace torvane::linux_devices {

namespace {

constexpr std::uint8_t kTypeDevice = 0x01;
constexpr std::uint8_t kTypeConfiguration = 0x02;
constexpr std::uint8_t kTypeInterface = 0x04;
constexpr std::uint8_t kTypeCsInterface = 0x24;
constexpr std::size_t kDeviceDescriptorLength = 18;
constexpr std::size_t kInterfaceDescriptorLength = 9;
constexpr std::uint8_t kClassVideo = 0x0E;
constexpr std::uint8_t kSubclassVideoControl = 0x01;

// VideoControl descriptor subtypes.
constexpr std::uint8_t kVcHeader = 0x01;
constexpr std::uint8_t kVcInputTerminal = 0x02;
constexpr std::uint8_t kVcOutputTerminal = 0x03;
constexpr std::uint8_t kVcSelectorUnit = 0x04;
constexpr std::uint8_t kVcProcessingUnit = 0x05;
constexpr std::uint8_t kVcExtensionUnit = 0x06;
constexpr std::uint8_t kVcEncodingUnit = 0x07;

// Offsets in an extension unit descriptor before its variable parts.
constexpr std::size_t kXuGuid = 4;
constexpr std::size_t kXuNrInPins = 21;
constexpr std::size_t kXuSources = 22;

// Continue goes on to the next descriptor; EndInterface makes the caller stop filling this
// interface, while the walk itself goes on.
enum class Step { Continue, EndInterface };

// Adds the node one class-specific descriptor describes; EndInterface when
// the descriptor is too short for what it claims.
Step ReadVideoControlDescriptor(std::span<const std::uint8_t> d, VideoControlInterface& vc) {
  // Bytes 0 to 2 are length, type and subtype; a shorter descriptor cannot say what it is.
  if (d.size() < 3) return Step::EndInterface;
  const std::uint8_t subtype = d[2];
  if (subtype == kVcHeader) {
    if (d.size() < 5) return Step::EndInterface;
    // bcdUVC is little-endian: bytes 0x10, 0x01 give 0x0110.
    vc.bcdUvc = static_cast<std::uint16_t>(d[3] | d[4] << 8);
    return Step::Continue;
  }
  UvcNode node{};
  switch (subtype) {
    case kVcInputTerminal: node.kind = UvcNodeKind::InputTerminal; break;
    case kVcOutputTerminal: node.kind = UvcNodeKind::OutputTerminal; break;
    case kVcSelectorUnit: node.kind = UvcNodeKind::SelectorUnit; break;
    case kVcProcessingUnit: node.kind = UvcNodeKind::ProcessingUnit; break;
    case kVcExtensionUnit: node.kind = UvcNodeKind::ExtensionUnit; break;
    case kVcEncodingUnit: node.kind = UvcNodeKind::EncodingUnit; break;
    default: return Step::Continue;  // not a node of the topology
  }
  if (d.size() < 4) return Step::EndInterface;
  node.id = d[3];
  if (node.kind == UvcNodeKind::ExtensionUnit) {
    // The fixed part runs through bNrInPins at byte 21, which also covers the 16-byte GUID at
    // bytes 4 to 19. With one input pin, the source list takes byte 22 and bControlSize sits at
    // byte 23. If bControlSize reads 3, bmControls are bytes 24 to 26, so the descriptor needs at
    // least 27 bytes.
    if (d.size() <= kXuNrInPins) return Step::EndInterface;
    const std::size_t controlSizeAt = kXuSources + d[kXuNrInPins];
    if (d.size() <= controlSizeAt) return Step::EndInterface;
    const std::size_t controlSize = d[controlSizeAt];
    // The subtraction cannot wrap, since the check before it ensured d.size() > controlSizeAt.
    if (d.size() - (controlSizeAt + 1) < controlSize) return Step::EndInterface;
    node.guid = Guid::FromBytes(d.data() + kXuGuid);
    node.bmControls.assign(d.begin() + static_cast<std::ptrdiff_t>(controlSizeAt + 1),
                           d.begin() + static_cast<std::ptrdiff_t>(controlSizeAt + 1 + controlSize));
  }
  vc.nodes.push_back(std::move(node));
  return Step::Continue;
}

}  // namespace

const char* UvcNodeKindName(UvcNodeKind kind) {
  switch (kind) {
    case UvcNodeKind::InputTerminal: return "input-terminal";
    case UvcNodeKind::OutputTerminal: return "output-terminal";
    case UvcNodeKind::SelectorUnit: return "selector-unit";
    case UvcNodeKind::ProcessingUnit: return "processing-unit";
    case UvcNodeKind::ExtensionUnit: return "extension-unit";
    case UvcNodeKind::EncodingUnit: return "encoding-unit";
  }
  return "unknown";
}

// Example: bmControls {0x05, 0x01} sets bits 0 and 2 of byte 0 and bit 0 of byte 1, giving
// selectors 1, 3 and 9; an empty bmControls gives none.
std::vector<std::uint32_t> EnabledSelectors(const UvcNode& node) {
  std::vector<std::uint32_t> selectors;
  for (std::size_t byte = 0; byte < node.bmControls.size(); ++byte) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (node.bmControls[byte] & (1u << bit)) {
        selectors.push_back(static_cast<std::uint32_t>(byte * 8 + bit + 1));
      }
    }
  }
  return selectors;
}

// Eight bytes fit the longest output, "ff.ff", plus its terminator; 0x0110 prints as 1.10.
std::string UvcVersionText(std::uint16_t bcdUvc) {
  char text[8];
  std::snprintf(text, sizeof text, "%x.%02x", static_cast<unsigned>(bcdUvc >> 8),
                static_cast<unsigned>(bcdUvc & 0xFF));
  return text;
}

std::optional<std::vector<VideoControlInterface>> ParseVideoControlInterfaces(
    std::span<const std::uint8_t> descriptors, bool* truncated, std::string* cutShort) {
  if (truncated) *truncated = false;
  const auto cut = [&](const std::string& why) {
    if (truncated) *truncated = true;
    if (cutShort) *cutShort = why;
  };
  // The first descriptor must be a device descriptor of exactly 18 bytes, otherwise the result is
  // nullopt. A valid device with no VideoControl interface gives an empty vector instead.
  if (descriptors.size() < kDeviceDescriptorLength || descriptors[0] != kDeviceDescriptorLength ||
      descriptors[1] != kTypeDevice) {
    return std::nullopt;
  }
  std::vector<VideoControlInterface> interfaces;
  // The interface whose class-specific descriptors are being read; null
  // outside a VideoControl interface or after its descriptors went bad.
  VideoControlInterface* current = nullptr;
  int configurations = 0;
  std::size_t at = 0;
  // Each pass needs the length and type bytes. A second configuration descriptor also ends the
  // walk early.
  while (descriptors.size() - at >= 2) {
    const std::size_t length = descriptors[at];
    // A length below two would never advance; one past the end is cut.
    if (length < 2) {
      cut("the descriptor at byte " + std::to_string(at) + " gives its length as " +
          std::to_string(length) + ", so nothing after it can be read");
      break;
    }
    if (length > descriptors.size() - at) {
      cut("it ends inside the descriptor at byte " + std::to_string(at));
      break;
    }
    // Every read of this descriptor goes through d, so none passes its own length.
    const auto d = descriptors.subspan(at, length);
    at += length;
    const std::uint8_t type = d[1];
    if (type == kTypeConfiguration) {
      // Only the first configuration: a second would repeat the interfaces.
      if (++configurations > 1) return interfaces;
      current = nullptr;
    } else if (type == kTypeInterface) {
      current = nullptr;
      // A length of at least 9 guarantees that bytes 5 and 6 (class and subclass) exist. Any other
      // interface leaves current null, so its class-specific descriptors are skipped.
      if (length < kInterfaceDescriptorLength || d[5] != kClassVideo ||
          d[6] != kSubclassVideoControl) {
        continue;
      }
      bool seen = false;
      for (const auto& vc : interfaces) seen = seen || vc.number == d[2];
      if (seen) continue;  // another alternate setting of the same interface
      // current was cleared above before this push_back, so no pointer into the vector is held
      // while the push may move its elements. bcdUvc stays 0 until a header arrives.
      interfaces.push_back(VideoControlInterface{d[2], 0, {}});
      current = &interfaces.back();
    } else if (type == kTypeCsInterface && current) {
      // Class-specific descriptors seen with no current interface are ignored, such as those of
      // other interfaces or of an interface whose descriptors went bad.
      if (ReadVideoControlDescriptor(d, *current) == Step::EndInterface) current = nullptr;
    }
  }
  // One byte left over is the start of a descriptor that did not fit.
  if (descriptors.size() - at == 1) cut("it ends inside the descriptor at byte " + std::to_string(at));
  // After a cut, the interfaces and nodes read before it are still returned.
  return interfaces;
}

std::optional<VideoControlInterface> FindVideoControlInterface(
    std::span<const std::uint8_t> descriptors, std::uint8_t number) {
  // Truncated bytes still yield the interfaces read before the cut. Only a missing device
  // descriptor or no interface with that number gives nullopt.
  auto interfaces = ParseVideoControlInterfaces(descriptors);
  if (!interfaces) return std::nullopt;
  for (auto& vc : *interfaces) {
    if (vc.number == number) return std::move(vc);
  }
  return std::nullopt;
}

// Nodes are searched in descriptor order; the pointer is into nodes and valid only while that
// vector is unchanged.
const UvcNode* FindOurExtensionUnit(const std::vector<UvcNode>& nodes) {
  for (const UvcNode& n : nodes) {
    if (n.kind == UvcNodeKind::ExtensionUnit &&
        (n.guid == XU_PROPERTY_SET_A || n.guid == XU_PROPERTY_SET_B)) {
      return &n;
    }
  }
  return nullptr;
}

}  // namespace torvane::linux_devices
