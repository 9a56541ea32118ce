#include "app/simulation.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <filesystem>

namespace torvane {

namespace {

// What locks the camera whose flash is the file image: the file itself, so
// that every name of it (a link, a hard link, another spelling) is one
// camera. A file yet to be made locks its folder instead: two runs that
// would both create it are one camera too.
std::string ImageLockKey(const std::string& image) {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(image, error);
  if (error) return image;
  if (std::filesystem::exists(path, error)) return path.string();
  const std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

}  // namespace

Simulation::Simulation(const std::vector<SimulatedDeviceSpec>& specs,
                       const SimulationLocking& locking)
    : specs_(specs) {
  std::vector<emulator::EmulatedDevice> devices;
  std::set<std::string> lockedKeys;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const SimulatedDeviceSpec& spec = specs_[i];
    auto camera = emulator::MakeSpecCamera(spec);
    emulator::EmulatedDevice device;
    device.name = "Emulated camera " + std::to_string(i + 1);
    // The lock comes before the file is read, so that a camera another
    // process is writing is neither read half-written nor written back.
    std::string busy;
    if (locking.enabled && !spec.image.empty()) {
      // Cameras of this run that share a key (flash files yet to be made in
      // one folder) share its lock.
      const std::string key = ImageLockKey(spec.image);
      if (!lockedKeys.contains(key)) {
        DeviceLock lock;
        long holder = 0;
        std::string error;
        const int locked = TakeDeviceLock(key, locking.mode, &lock, &holder, kReaderWaitMs, &error);
        const std::string named = device.name + " (image '" + spec.image + "')";
        if (locked == kLockBusy) {
          busy = DeviceLockRefusal(named, locking.mode, holder);
        } else if (locked != kLockTaken) {
          busy = named + " cannot be locked: " + error;
        }
        if (busy.empty()) lockedKeys.insert(key);
        if (!busy.empty()) refusals_.push_back(busy);
        locks_.push_back(std::move(lock));
      }
    }
    std::string loadError;
    const bool unloadable = !busy.empty() || !emulator::LoadSpecImage(spec, *camera, &loadError);
    if (unloadable && busy.empty()) loadErrors_.push_back(loadError);
    std::error_code ignored;
    const bool existed = !spec.image.empty() && std::filesystem::exists(spec.image, ignored);
    loaded_.push_back(existed && !unloadable
                          ? std::vector<std::uint8_t>(camera->flash().begin(), camera->flash().end())
                          : std::vector<std::uint8_t>());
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
    // A flash nobody changed keeps its file: a reader never replaces the
    // file another reader holds its lock on.
    const auto flash = cameras_[i]->flash();
    if (!loaded_[i].empty() && std::equal(flash.begin(), flash.end(), loaded_[i].begin(),
                                          loaded_[i].end())) {
      continue;
    }
    std::string why;
    if (!cameras_[i]->SaveFlashFile(specs_[i].image, &why)) {
      if (error) *error = "flash image: " + why + " (the file is as it was)";
      return false;
    }
  }
  return true;
}

}  // namespace torvane
