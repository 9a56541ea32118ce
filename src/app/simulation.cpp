#include "app/simulation.h"

namespace torvane {

Simulation::Simulation(const std::vector<SimulatedDeviceSpec>& specs) : specs_(specs) {
  std::vector<emulator::EmulatedDevice> devices;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const SimulatedDeviceSpec& spec = specs_[i];
    auto camera = emulator::MakeSpecCamera(spec);
    std::string loadError;
    const bool unloadable = !emulator::LoadSpecImage(spec, *camera, &loadError);
    if (unloadable) loadErrors_.push_back(loadError);
    emulator::EmulatedDevice device;
    device.name = "Emulated camera " + std::to_string(i + 1);
    device.device = camera;
    device.binding = spec.binding;
    device.bindFails = spec.bindFails;
    if (spec.fail || spec.unplug) {
      device.faults = std::make_shared<emulator::FaultPlan>();
      device.faults->failAt = spec.fail;
      device.faults->unplugFrom = spec.unplug;
    }
    devices.push_back(std::move(device));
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
