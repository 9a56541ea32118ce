// Emulated cameras on demand: the --simulate SPEC strings and the device
// list they build.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/camera_spec.h"
#include "emulator/device_environment.h"
#include "emulator/emulated_camera.h"
#include "platform/device_lock.h"

namespace torvane {

// SPEC texts and their parser live with the emulated camera, which
// torvane-usb-camera builds from the same text.
using emulator::ParseSimulateSpec;
using emulator::SimulatedDeviceSpec;
using emulator::SimulateSpecHelp;

// Whether emulated cameras with a flash file are locked, as the system's
// cameras are: two processes on one image= file work on one camera.
struct SimulationLocking {
  bool enabled = false;
  LockMode mode = LockMode::Exclusive;
};

// The emulated devices of one run. Flash images named with image= are loaded
// at construction (when the file exists) and written back by SaveImages.
class Simulation {
 public:
  explicit Simulation(const std::vector<SimulatedDeviceSpec>& specs,
                      const SimulationLocking& locking = {});
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  emulator::EmulatedDeviceEnvironment& devices() { return *devices_; }
  // The camera of the i-th spec.
  emulator::EmulatedCamera& camera(std::size_t i) { return *cameras_[i]; }
  // Writes every image= file back, except one that could not be loaded: that
  // file is not ours to overwrite. False with a message when one cannot be
  // written.
  bool SaveImages(std::string* error) const;
  // A file named with image= that exists but cannot be loaded (wrong size).
  const std::vector<std::string>& loadErrors() const { return loadErrors_; }
  // Cameras another process holds, one text each; they neither bind nor
  // have their image= file loaded or written.
  const std::vector<std::string>& refusals() const { return refusals_; }

 private:
  std::vector<SimulatedDeviceSpec> specs_;
  std::vector<std::shared_ptr<emulator::EmulatedCamera>> cameras_;
  std::unique_ptr<emulator::EmulatedDeviceEnvironment> devices_;
  std::vector<std::string> loadErrors_;
  std::vector<bool> unloadable_;  // per device: its image file exists but was refused
  // Per camera: its flash as loaded from an existing file, else empty.
  std::vector<std::vector<std::uint8_t>> loaded_;
  std::vector<std::string> refusals_;
  // Held until the images are written back, when the simulation ends.
  std::vector<DeviceLock> locks_;
};

}  // namespace torvane
