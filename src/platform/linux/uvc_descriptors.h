// The VideoControl topology of a USB camera, read from its raw descriptors
// (the "descriptors" file sysfs keeps for every USB device: the device
// descriptor followed by the configuration descriptors). The bytes come from
// the device and are treated as hostile: nothing is read past the buffer or
// past a descriptor's own length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/guid.h"

namespace torvane::linux_devices {

enum class UvcNodeKind : std::uint8_t {
  InputTerminal,
  OutputTerminal,
  SelectorUnit,
  ProcessingUnit,
  ExtensionUnit,
  EncodingUnit,
};

// "input-terminal", "extension-unit", ...
const char* UvcNodeKindName(UvcNodeKind kind);

struct UvcNode {
  UvcNodeKind kind;
  std::uint8_t id;  // bTerminalID or bUnitID
  // Extension units only.
  Guid guid;
  std::vector<std::uint8_t> bmControls;
};

struct VideoControlInterface {
  std::uint8_t number = 0;  // bInterfaceNumber
  std::uint16_t bcdUvc = 0;  // from the header; 0 when there is none
  std::vector<UvcNode> nodes;  // in descriptor order
};

// The selectors an extension unit enables, ascending: bit i of bmControls
// (byte i / 8, least significant bit first) enables selector i + 1.
std::vector<std::uint32_t> EnabledSelectors(const UvcNode& node);

// "1.00", "1.10": bcdUVC as major.minor in hex.
std::string UvcVersionText(std::uint16_t bcdUvc);

// Every VideoControl interface of the first configuration, in descriptor
// order; nullopt when the bytes do not start with a device descriptor. A
// descriptor whose length runs past the data ends the walk; a class-specific
// descriptor too short for its fields ends its interface with the nodes read
// before it. truncated, when given, tells whether the data end inside a
// descriptor or holds one whose length (0 or 1) cannot be, which ends the
// walk too: the set was cut short, and cutShort, when given, says where and
// why.
std::optional<std::vector<VideoControlInterface>> ParseVideoControlInterfaces(
    std::span<const std::uint8_t> descriptors, bool* truncated = nullptr,
    std::string* cutShort = nullptr);

// The VideoControl interface numbered number, if the descriptors hold it.
std::optional<VideoControlInterface> FindVideoControlInterface(
    std::span<const std::uint8_t> descriptors, std::uint8_t number);

// The first extension unit among nodes that answers to one of the property
// sets of the camera's unit (known by its GUID, whatever the device's USB
// IDs); null when there is none.
const UvcNode* FindOurExtensionUnit(const std::vector<UvcNode>& nodes);

}  // namespace torvane::linux_devices
