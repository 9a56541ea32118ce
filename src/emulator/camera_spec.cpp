/*
 * Turns the --simulate option's comma-separated key=value text into a SimulatedDeviceSpec and
 * builds an emulated camera from it. ParseSimulateSpec resets the spec to its defaults, then
 * rejects malformed items, unknown or repeated keys and out-of-range values, leaving a message in
 * error. MakeSpecCamera maps the spec into a CameraConfig and loads a factory flash only when
 * byte0 or version was given. LoadSpecImage loads the named flash file into a camera when that
 * file exists. SimulateSpecHelp holds the help text describing each key.
 */
#include "emulator/camera_spec.h"

#include <charconv>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <vector>

namespace torvane::emulator {

namespace {

// Decimal, or hexadecimal with 0x.
bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t* value) {
  // An empty string fails rather than parsing as 0.
  if (text.empty()) return false;
  int base = 10;
  std::string_view digits = text;
  // The size > 2 test keeps a bare "0x" decimal. from_chars then stops at the x, so the whole-text
  // check below fails it.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t parsed = 0;
  // from_chars accepts no sign or second prefix for an unsigned value, so "-1", "+5" and "0x0x1"
  // fail. "0x1F" parses to 31.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed, base);
  // The whole text must be consumed and the value must not exceed max, so "300" fails against a
  // max of 0xFF.
  if (ec != std::errc() || end != digits.data() + digits.size() || parsed > max) return false;
  *value = parsed;
  return true;
}

// getline yields no trailing empty part, so "a=1," splits into one item. "a=1,,b=2" gives an empty
// middle item, which the caller then rejects as not key=value.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

bool IsTunnelBound(BindingKind binding) {
  return binding == BindingKind::Tunnel || binding == BindingKind::Both;
}

}  // namespace

bool ParseSimulateSpec(const std::string& text, SimulatedDeviceSpec* spec, std::string* error) {
  *spec = SimulatedDeviceSpec{};
  if (text.empty()) return true;
  std::vector<std::string> seen;
  for (const std::string& item : Split(text, ',')) {
    // Only the first '=' splits, so "image=a=b" names the file "a=b". An empty key, as in "=5",
    // reaches the unknown-key error.
    const auto eq = item.find('=');
    if (eq == std::string::npos) {
      *error = "--simulate: '" + item + "' is not key=value";
      return false;
    }
    const std::string key = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    // The last of two values would win silently; say so instead.
    for (const std::string& earlier : seen) {
      if (earlier == key) {
        *error = "--simulate: key '" + key + "' is given more than once";
        return false;
      }
    }
    seen.push_back(key);
    // The lambda writes the message and returns false, so each check can end the parse with return
    // bad().
    const auto bad = [&] {
      *error = "--simulate: bad value '" + value + "' for key '" + key + "'";
      return false;
    };
    std::uint64_t number = 0;
    if (key == "chip") {
      if (!ParseNumber(value, 0xFF, &number)) return bad();
      spec->chip = static_cast<std::uint8_t>(number);
    } else if (key == "part") {
      // The part code must lie from 0x78 through 0x81, so 0x80 passes and 0x82 fails.
      if (!ParseNumber(value, 0xFF, &number) || number < 0x78 || number > 0x81) return bad();
      spec->part = static_cast<std::uint8_t>(number);
    } else if (key == "binding") {
      if (value == "xu") spec->binding = BindingKind::ExtensionUnit;
      else if (value == "xu-b") spec->binding = BindingKind::ExtensionUnitSetB;
      else if (value == "tunnel") spec->binding = BindingKind::Tunnel;
      else if (value == "both") spec->binding = BindingKind::Both;
      else if (value == "none") spec->binding = BindingKind::None;
      else return bad();
    } else if (key == "block") {
      // Block sizes may go up to 0x10000 (65,536).
      if (!ParseNumber(value, 0x10000, &number)) return bad();
      spec->block = static_cast<std::uint32_t>(number);
    } else if (key == "readblock") {
      if (!ParseNumber(value, 0x10000, &number)) return bad();
      spec->readBlock = static_cast<std::uint32_t>(number);
    } else if (key == "byte0") {
      if (!ParseNumber(value, 0xFF, &number)) return bad();
      spec->byte0 = static_cast<std::uint8_t>(number);
    } else if (key == "version") {
      // The version allows 24 bits: 0x123456 passes and 0x1000000 fails.
      if (!ParseNumber(value, 0xFFFFFF, &number)) return bad();
      spec->version = static_cast<std::uint32_t>(number);
    } else if (key == "image") {
      if (value.empty()) return bad();
      spec->image = value;
    } else if (key == "fail") {
      // Zero is refused because these counts start from 1, as the help text says.
      if (!ParseNumber(value, 0xFFFFFFFF, &number) || number == 0) return bad();
      spec->fail = static_cast<std::uint32_t>(number);
    } else if (key == "unplug") {
      if (!ParseNumber(value, 0xFFFFFFFF, &number) || number == 0) return bad();
      spec->unplug = static_cast<std::uint32_t>(number);
    } else if (key == "powercut") {
      if (!ParseNumber(value, 0xFFFFFFFF, &number) || number == 0) return bad();
      spec->powerCut = static_cast<std::uint32_t>(number);
    } else if (key == "seed") {
      // The seed may take any 64-bit value.
      if (!ParseNumber(value, ~std::uint64_t{0}, &number)) return bad();
      spec->seed = number;
    } else if (key == "stuck") {
      // Because of the duplicate-key check, stuck can be given only once, so busy and wip cannot
      // both be set from one spec.
      if (value == "busy") spec->stuckBusy = true;
      else if (value == "wip") spec->stuckWip = true;
      else return bad();
    } else if (key == "interfaces") {
      // The max of 2 and the zero check together leave only 1 and 2.
      if (!ParseNumber(value, 2, &number) || number == 0) return bad();
      spec->interfaces = static_cast<std::uint32_t>(number);
    } else if (key == "bind") {
      if (value != "fail") return bad();
      spec->bindFails = true;
    } else if (key == "flash") {
      if (value != "slow") return bad();
      spec->slowFlash = true;
    } else {
      *error = "--simulate: unknown key '" + key + "'";
      return false;
    }
  }
  return true;
}

std::string SimulateSpecHelp() {
  return "SPEC is comma-separated key=value (numbers in decimal or 0x hex):\n"
         "  chip=ID         chip ID (default 0xa3)\n"
         "  part=CODE       flash part 0x79..0x81, or 0x78 for an unrecognised one (default 0x79)\n"
         "  binding=KIND    xu, xu-b (property set B), tunnel, both, none (default xu)\n"
         "  block=N         download block size (default 4096, 64 through the tunnel)\n"
         "  readblock=N     flash data block length (default 4096)\n"
         "  byte0=B         flash byte 0 (default: one that takes the update where the family can)\n"
         "  version=V       version as the family's probe reads it (default: one that qualifies)\n"
         "  image=FILE      the 65,536-byte flash: loaded when it exists, written back at the end\n"
         "  fail=N          the Nth control request fails (counted from 1, as traced)\n"
         "  unplug=N        every request from the Nth on fails\n"
         "  powercut=N      power lost within the flash operation the Nth request starts or finds\n"
         "                  running (or at it); the flash keeps what it left, the camera is gone\n"
         "  seed=S          draws the instant of the power cut and the bits it leaves (default 0)\n"
         "  stuck=busy|wip  the SPI bridge or the flash never becomes ready\n"
         "  bind=fail       the device fails to bind\n"
         "  flash=slow      the slowest part in the field: erases and programs take their time\n"
         "  interfaces=N    1, or 2: two VideoControl interfaces (RGB and IR), one flash\n";
}

std::shared_ptr<EmulatedCamera> MakeSpecCamera(const SimulatedDeviceSpec& spec) {
  CameraConfig config;
  config.chipId = spec.chip;
  config.flashPart = spec.part;
  // An explicit block wins. Otherwise tunnel and both bindings get 64 and the others get 4096,
  // matching the defaults in the help text.
  config.downloadBlockSize = spec.block.value_or(IsTunnelBound(spec.binding) ? 64 : 4096);
  config.flashDataBlockLength = spec.readBlock;
  config.stuckBusy = spec.stuckBusy;
  config.stuckWip = spec.stuckWip;
  config.slowFlash = spec.slowFlash;
  auto camera = std::make_shared<EmulatedCamera>(config);
  // A factory flash is built only when byte0 or version was given. The one left out takes the
  // chip's default, and the flash-type byte follows the part.
  if (spec.byte0 || spec.version) {
    camera->LoadFlash(FactoryFlash(spec.chip, spec.byte0.value_or(DefaultByte0(spec.chip)),
                                   spec.version.value_or(DefaultVersion(spec.chip)),
                                   FirmwareFlashTypeByte(spec.part)));
  }
  return camera;
}

bool LoadSpecImage(const SimulatedDeviceSpec& spec, EmulatedCamera& camera, std::string* error) {
  std::error_code ec;
  // No image name, or a file that does not exist yet, is not an error; the help says the image is
  // written back at the end. With the error_code overload a failed existence check does not throw,
  // and the file is then treated as absent.
  if (spec.image.empty()) return true;
  if (!std::filesystem::exists(spec.image, ec)) return true;
  std::string why;
  if (camera.LoadFlashFile(spec.image, &why)) return true;
  *error = "cannot load flash image: " + why + " (it must hold exactly 65536 bytes)";
  return false;
}

}  // namespace torvane::emulator
