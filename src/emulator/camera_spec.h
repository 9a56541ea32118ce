// One emulated camera described as text: a SPEC, as "--simulate=SPEC" and
// torvane-usb-camera take it, parsed once here for every program that builds one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "emulator/bindings.h"
#include "emulator/emulated_camera.h"

namespace torvane::emulator {

struct SimulatedDeviceSpec {
  std::uint8_t chip = 0xA3;
  std::uint8_t part = 0x79;
  BindingKind binding = BindingKind::ExtensionUnit;
  std::optional<std::uint32_t> block;  // default: 4096, or 64 through the tunnel
  std::uint32_t readBlock = 4096;
  std::optional<std::uint8_t> byte0;
  std::optional<std::uint32_t> version;
  std::string image;
  std::uint32_t fail = 0;
  std::uint32_t unplug = 0;
  // Power lost during the flash operation the Nth request starts or finds
  // running (or at that request), at an instant drawn from seed.
  std::uint32_t powerCut = 0;
  std::uint64_t seed = 0;
  bool stuckBusy = false;
  bool stuckWip = false;
  bool bindFails = false;
  bool slowFlash = false;
  // Video functions of the camera, each with its VideoControl interface
  // and capture node (an RGB and an IR sensor), all before one flash.
  std::uint32_t interfaces = 1;
};

// Parses "key=value,key=value"; an empty text gives the defaults. On error
// returns false with a message that names the key or value.
bool ParseSimulateSpec(const std::string& text, SimulatedDeviceSpec* spec, std::string* error);

// The text listing the keys and their defaults, for --help.
std::string SimulateSpecHelp();

// The camera a spec describes, with its factory flash (byte0=, version=);
// image= is not read here (LoadSpecImage).
std::shared_ptr<EmulatedCamera> MakeSpecCamera(const SimulatedDeviceSpec& spec);

// Loads a SPEC's image= file into the camera when it exists. False with a
// message when the file exists but cannot be loaded: that file is then not
// ours to overwrite.
bool LoadSpecImage(const SimulatedDeviceSpec& spec, EmulatedCamera& camera, std::string* error);

}  // namespace torvane::emulator
