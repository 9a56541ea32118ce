/*
 * Parses raw descriptors into VideoControl interfaces and traps whenever the results disagree with
 * themselves: a node's selector list against the set bits of its bmControls, a version text longer
 * than five characters, or the single-interface lookup against the full walk. Any trap stops the
 * fuzzer with the input kept.
 */
#include <algorithm>
#include <bit>
#include <span>

#include "harnesses.h"
#include "platform/linux/uvc_descriptors.h"

namespace torvane::fuzz {

namespace {

// What the topology command prints of a node, checked against the bytes.
void ReadNode(const linux_devices::UvcNode& node) {
  const auto selectors = linux_devices::EnabledSelectors(node);
  std::size_t enabled = 0;
  // E.g. bmControls {0x05, 0x80} has three set bits, so exactly three sorted selectors, each from
  // 1 to 16.
  for (const std::uint8_t byte : node.bmControls) enabled += static_cast<std::size_t>(std::popcount(byte));
  if (selectors.size() != enabled) __builtin_trap();
  if (!std::is_sorted(selectors.begin(), selectors.end())) __builtin_trap();
  if (!selectors.empty() && (selectors.front() < 1 || selectors.back() > node.bmControls.size() * 8)) {
    __builtin_trap();
  }
  // volatile forces the kind name to be looked up though nothing uses it.
  volatile const char* name = linux_devices::UvcNodeKindName(node.kind);
  (void)name;
}

}  // namespace

int UvcDescriptors(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto interfaces = linux_devices::ParseVideoControlInterfaces(bytes);
  if (interfaces) {
    for (const auto& vc : *interfaces) {
      if (linux_devices::UvcVersionText(vc.bcdUvc).size() > 5) __builtin_trap();
      for (const auto& node : vc.nodes) ReadNode(node);
    }
  }
  // The lookup agrees with the walk: the first interface of that number, or
  // none.
  for (const std::uint8_t number : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{0xFF}}) {
    const auto found = linux_devices::FindVideoControlInterface(bytes, number);
    const linux_devices::VideoControlInterface* expected = nullptr;
    if (interfaces) {
      for (const auto& vc : *interfaces) {
        if (vc.number == number) {
          expected = &vc;
          break;
        }
      }
    }
    // When the whole parse fails, nothing is expected, so the lookup must find none.
    if (found.has_value() != (expected != nullptr)) __builtin_trap();
    if (found && (found->bcdUvc != expected->bcdUvc || found->nodes.size() != expected->nodes.size())) {
      __builtin_trap();
    }
  }
  return 0;
}

}  // namespace torvane::fuzz
