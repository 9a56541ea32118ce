#include "app/simulation.h"

#include <cstdio>

#include <filesystem>

namespace torvane {

namespace {

// One flash file is one camera, however it is named.
std::string ImageKey(const std::string& image) {
  std::error_code error;
  auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(image, error), error);
  if (error) path = std::filesystem::path(image).lexically_normal();
  return "image-" + path.string();
}

}  // namespace

Simulation::Simulation(const std::vector<SimulatedDeviceSpec>& specs,
                       const SimulationLocking& locking)
    : specs_(specs) {
  std::vector<emulator::EmulatedDevice> devices;
  const std::string lockDirectory =
      locking.directory.empty() ? DefaultLockDirectory() : locking.directory;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const SimulatedDeviceSpec& spec = specs_[i];
    auto camera = emulator::MakeSpecCamera(spec);
    emulator::EmulatedDevice device;
    device.name = "Emulated camera " + std::to_string(i + 1);
    // The lock comes before the file is read, so that a camera another
    // process is writing is neither read half-written nor written back.
    std::string busy;
    if (locking.enabled && !spec.image.empty()) {
      DeviceLock lock;
      long holder = 0;
      if (TakeDeviceLock(lockDirectory, ImageKey(spec.image), locking.mode, &lock, &holder,
                         kReaderWaitMs) == kLockBusy) {
        busy = DeviceLockRefusal(device.name + " (image '" + spec.image + "')", locking.mode,
                                 holder);
        refusals_.push_back(busy);
      }
      locks_.push_back(std::move(lock));
    }
    std::string loadError;
    const bool unloadable = !busy.empty() || !emulator::LoadSpecImage(spec, *camera, &loadError);
    if (unloadable && busy.empty()) loadErrors_.push_back(loadError);
    device.busy = busy;
    device.device = camera;
    device.binding = spec.binding;
    device.bindFails = spec.bindFails;
    if (spec.fail || spec.unplug || spec.powerCut) {
      device.faults = std::make_shared<emulator::FaultPlan>();
      device.faults->failAt = spec.fail;
      device.faults->unplugFrom = spec.unplug;
      device.faults->powerCutAt = spec.powerCut;
      device.faults->powerCutSeed = spec.seed;
      device.faults->powerTarget = camera;
    }
    // Further VideoControl interfaces of the same camera: more devices in
    // the list, one flash behind them.
    if (spec.interfaces > 1) device.physicalDevice = "emulated-" + std::to_string(i + 1);
    // As the emulated USB camera names itself: the test IDs, a serial per camera.
    device.usbId = "1209:0001";
    char serial[32];
    std::snprintf(serial, sizeof serial, "TVEMU%04zu", i + 1);
    device.serial = serial;
    const std::size_t first = devices.size();
    devices.push_back(std::move(device));
    for (std::uint32_t extra = 1; extra < spec.interfaces; ++extra) {
      emulator::EmulatedDevice sibling = devices[first];
      sibling.name += " (interface " + std::to_string(extra + 1) + ")";
      devices.push_back(std::move(sibling));
    }
    cameras_.push_back(std::move(camera));
    unloadable_.push_back(unloadable);
  }
  devices_ = std::make_unique<emulator::EmulatedDeviceEnvironment>(std::move(devices));
}

bool Simulation::SaveImages(std::string* error) const {
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    if (specs_[i].image.empty() || unloadable_[i]) continue;
    std::string why;
    if (!cameras_[i]->SaveFlashFile(specs_[i].image, &why)) {
      if (error) *error = "flash image: " + why + " (the file is as it was)";
      return false;
    }
  }
  return true;
}

}  // namespace torvane
