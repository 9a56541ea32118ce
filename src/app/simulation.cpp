#include "app/simulation.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <filesystem>

namespace torvane {

namespace {

// The folder of an emulated camera's flash file, absolute.
std::string ImageFolder(const std::string& image) {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(image, error);
  if (error) return ".";
  const std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

bool ImageExists(const std::string& image) {
  std::error_code error;
  return std::filesystem::exists(image, error);
}

}  // namespace

Simulation::Simulation(const std::vector<SimulatedDeviceSpec>& specs,
                       const SimulationLocking& locking)
    : specs_(specs) {
  std::vector<emulator::EmulatedDevice> devices;
  // The camera whose flash is a file is locked by that file, so that every
  // name of it (a link, a hard link, another spelling) is one camera, and
  // by the file's folder, shared: a run that would create a flash file not
  // there yet holds the folder alone, so that the file cannot come or go
  // under another run's lock. One lock per folder and file for the whole
  // run, taken before any file is read, so that a camera another process
  // writes is neither read half-written nor written back.
  std::map<std::string, LockMode> folders;
  if (locking.enabled) {
    for (const SimulatedDeviceSpec& spec : specs_) {
      if (spec.image.empty()) continue;
      LockMode& mode = folders.try_emplace(ImageFolder(spec.image), LockMode::Shared).first->second;
      if (!ImageExists(spec.image)) mode = LockMode::Exclusive;
    }
  }
  std::map<std::string, std::string> refused;  // lock key -> why
  std::set<std::string> taken;
  const auto lockOnce = [&](const std::string& key, LockMode mode, const std::string& named) {
    if (taken.contains(key)) return std::string();
    if (const auto it = refused.find(key); it != refused.end()) return it->second;
    DeviceLock lock;
    long holder = 0;
    std::string error;
    const int locked = TakeDeviceLock(key, mode, &lock, &holder, kReaderWaitMs, &error);
    if (locked == kLockTaken) {
      taken.insert(key);
      locks_.push_back(std::move(lock));
      return std::string();
    }
    const std::string why = locked == kLockBusy ? DeviceLockRefusal(named, mode, holder)
                                                : named + " cannot be locked: " + error;
    refused[key] = why;
    return why;
  };
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const SimulatedDeviceSpec& spec = specs_[i];
    auto camera = emulator::MakeSpecCamera(spec);
    emulator::EmulatedDevice device;
    device.name = "Emulated camera " + std::to_string(i + 1);
    std::string busy;
    if (locking.enabled && !spec.image.empty()) {
      const std::string named = device.name + " (image '" + spec.image + "')";
      const std::string folder = ImageFolder(spec.image);
      busy = lockOnce(folder, folders[folder], named);
      if (busy.empty() && ImageExists(spec.image)) {
        std::error_code error;
        const std::string file = std::filesystem::absolute(spec.image, error).string();
        busy = lockOnce(error ? spec.image : file, locking.mode, named);
      }
      if (!busy.empty()) refusals_.push_back(busy);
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
