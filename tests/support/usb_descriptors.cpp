/*
 * Builds raw USB descriptor bytes for fake cameras. The result is a device descriptor followed by
 * one configuration. For each VideoFunctionSpec the configuration holds an interface association,
 * a VideoControl interface with a chain of terminals, a processing unit and extension units, and a
 * VideoStreaming interface; an optional audio function follows the first. Length and total-length
 * fields are patched after the bytes they cover are appended. ControlsWithout builds a three-byte
 * bitmap with one bit per catalogue selector.
 */
#include "support/usb_descriptors.h"

#include <initializer_list>

#include "protocol/camera_protocol.h"

namespace torvane::fakes {

namespace {

// Little-endian: the low byte goes first.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Append(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes);
}

void AppendVideoFunction(std::vector<std::uint8_t>& out, const VideoFunctionSpec& f) {
  const std::uint8_t vc = f.controlInterface;
  // Each video function uses two interface numbers, control then streaming.
  const auto vs = static_cast<std::uint8_t>(vc + 1);
  Append(out, {0x08, 0x0B, vc, 0x02, 0x0E, 0x03, 0x00, 0x00});  // interface association
  Append(out, {0x09, 0x04, vc, 0x00, 0x01, 0x0E, 0x01, 0x00, 0x00});
  std::vector<std::uint8_t> cs;
  Append(cs, {0x0D, 0x24, 0x01});
  Put16(cs, f.bcdUvc);
  // The class-specific total length is written as 0 here and patched once the output terminal is
  // appended.
  const std::size_t totalAt = cs.size();
  Put16(cs, 0);
  Append(cs, {0x00, 0x6C, 0xDC, 0x02, 0x01, vs});  // 48 MHz, one streaming interface
  // Camera terminal 1.
  Append(cs, {0x12, 0x24, 0x02, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
              0x03, 0x0E, 0x00, 0x00});
  // Processing unit 2 (UVC 1.1 and later add bmVideoStandards).
  const bool uvc11 = f.bcdUvc >= 0x0110;
  // The length byte grows by one for bcdUvc 0x0110 and later to cover the byte pushed below:
  // 0x0100 gives 11 bytes, 0x0110 gives 12.
  Append(cs, {static_cast<std::uint8_t>(uvc11 ? 0x0C : 0x0B), 0x24, 0x05, 0x02, 0x01, 0x00, 0x40,
              0x02, 0x7F, 0x15, 0x00});
  if (uvc11) cs.push_back(0x00);
  // The units form a chain: each one's source is the previous unit, starting from processing unit
  // 2. The output terminal takes the last unit, or 2 when there are none.
  std::uint8_t source = 2;
  for (const ExtensionUnitSpec& unit : f.units) {
    const auto bytes = unit.guid.Bytes();
    std::vector<std::uint8_t> xu = {0x00, 0x24, 0x06, unit.unitId};
    xu.insert(xu.end(), bytes.begin(), bytes.end());
    std::uint8_t count = 0;
    // The control count is the number of set bits across bmControls: {0xFF, 0x03, 0x00} gives 10.
    for (std::uint8_t b : unit.bmControls) count = static_cast<std::uint8_t>(count + __builtin_popcount(b));
    Append(xu, {count, 0x01, source, static_cast<std::uint8_t>(unit.bmControls.size())});
    xu.insert(xu.end(), unit.bmControls.begin(), unit.bmControls.end());
    xu.push_back(0x00);
    // The length byte starts as 0 and is set once the GUID, control bytes and trailing byte are
    // in.
    xu[0] = static_cast<std::uint8_t>(xu.size());
    cs.insert(cs.end(), xu.begin(), xu.end());
    source = unit.unitId;
  }
  Append(cs, {0x09, 0x24, 0x03, 0x04, 0x01, 0x01, 0x00, source, 0x00});  // output terminal 4
  // The total runs from the VideoControl header through the output terminal, and leaves out the
  // endpoint descriptors that follow.
  cs[totalAt] = static_cast<std::uint8_t>(cs.size());
  cs[totalAt + 1] = static_cast<std::uint8_t>(cs.size() >> 8);
  out.insert(out.end(), cs.begin(), cs.end());
  Append(out, {0x07, 0x05, 0x83, 0x03, 0x10, 0x00, 0x06});  // interrupt endpoint
  Append(out, {0x05, 0x25, 0x03, 0x10, 0x00});
  // VideoStreaming: its input header shares subtype 1 with the VC header.
  Append(out, {0x09, 0x04, vs, 0x00, 0x01, 0x0E, 0x02, 0x00, 0x00});
  Append(out, {0x0E, 0x24, 0x01, 0x00, 0x0E, 0x00, 0x81, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00});
  Append(out, {0x07, 0x05, 0x81, 0x05, 0x00, 0x0C, 0x01});
}

// The audio function takes interface numbers first and first + 1.
void AppendAudioFunction(std::vector<std::uint8_t>& out, std::uint8_t first) {
  const auto second = static_cast<std::uint8_t>(first + 1);
  Append(out, {0x08, 0x0B, first, 0x02, 0x01, 0x01, 0x00, 0x00});
  Append(out, {0x09, 0x04, first, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00});
  // Audio class-specific descriptors: same type code, same subtypes as
  // the VideoControl header and input terminal.
  Append(out, {0x09, 0x24, 0x01, 0x00, 0x01, 0x1E, 0x00, 0x01, second});
  Append(out, {0x0C, 0x24, 0x02, 0x01, 0x01, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
  Append(out, {0x09, 0x24, 0x03, 0x03, 0x01, 0x01, 0x00, 0x01, 0x00});
  Append(out, {0x09, 0x04, second, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00});
}

}  // namespace

std::vector<std::uint8_t> ControlsWithout(const std::vector<std::uint32_t>& selectors) {
  // Selector s sets bit (s - 1) % 8 of byte (s - 1) / 8: selector 1 is byte 0 bit 0, and selector
  // 9 is byte 1 bit 0. Listed selectors stay clear, and duplicates in the list change nothing.
  std::vector<std::uint8_t> bytes(3, 0);
  for (std::uint32_t s : kCatalogueSelectors) {
    bool dropped = false;
    for (std::uint32_t d : selectors) dropped = dropped || d == s;
    if (!dropped) bytes[(s - 1) / 8] = static_cast<std::uint8_t>(bytes[(s - 1) / 8] | 1u << ((s - 1) % 8));
  }
  return bytes;
}

std::vector<std::uint8_t> CatalogueControls() { return ControlsWithout({}); }

std::vector<std::uint8_t> CameraDescriptors(const std::vector<VideoFunctionSpec>& functions,
                                            bool withAudio) {
  std::vector<std::uint8_t> out = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x34, 0x12,
                                   0x78, 0x56, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
  std::vector<std::uint8_t> config = {0x09, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x80, 0xFA};
  std::uint8_t interfaces = 0;
  // The interface count grows by two per video function and by two more for audio.
  for (std::size_t i = 0; i < functions.size(); ++i) {
    AppendVideoFunction(config, functions[i]);
    interfaces = static_cast<std::uint8_t>(interfaces + 2);
    if (i == 0 && withAudio) {
      // Audio follows the first function's two interfaces. Later functions keep the interface
      // numbers from their specs; nothing here renumbers them.
      AppendAudioFunction(config, static_cast<std::uint8_t>(functions[0].controlInterface + 2));
      interfaces = static_cast<std::uint8_t>(interfaces + 2);
    }
  }
  // wTotalLength in bytes 2 and 3 covers the whole configuration block, and bNumInterfaces goes in
  // byte 4.
  config[2] = static_cast<std::uint8_t>(config.size());
  config[3] = static_cast<std::uint8_t>(config.size() >> 8);
  config[4] = interfaces;
  out.insert(out.end(), config.begin(), config.end());
  return out;
}

}  // namespace torvane::fakes
