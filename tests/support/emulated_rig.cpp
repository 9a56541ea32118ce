/*
 * Builds emulated devices that carry cameras and bundles them into an environment that an updater
 * can walk. Tests then read the cameras' request logs back as register writes, request counts and
 * last-set data. The rig owns the device environment, the settings, the sleeper and the request
 * log, and Environment hands out pointers to all four. The camera and fault accessors record a
 * test failure when a device lacks a camera or a fault plan.
 */
#include "support/emulated_rig.h"

#include <gtest/gtest.h>

#include <utility>

#include "protocol/camera_protocol.h"
#include "flash/flash_engine.h"

namespace torvane::fakes {

using emulator::BindingKind;
using emulator::EmulatedCamera;
using emulator::EmulatedDevice;
using emulator::LoggedOp;
using emulator::LoggedRequest;

EmulatedDevice CameraDevice(std::shared_ptr<EmulatedCamera> camera, BindingKind binding,
                            std::string name) {
  EmulatedDevice device;
  device.name = std::move(name);
  device.device = std::move(camera);
  device.binding = binding;
  return device;
}

bool UsesTunnel(BindingKind binding) {
  return binding == BindingKind::Tunnel || binding == BindingKind::Both;
}

EmulatedRig::EmulatedRig(std::vector<EmulatedDevice> devices)
    : environment_(std::make_unique<emulator::EmulatedDeviceEnvironment>(std::move(devices))) {}

EmulatedRig::EmulatedRig(const emulator::CameraConfig& config, BindingKind binding)
    : EmulatedRig([&] {
        // The single device gets its own fault plan, so tests can fail or unplug it later.
        EmulatedDevice device = CameraDevice(std::make_shared<EmulatedCamera>(config), binding);
        device.faults = std::make_shared<emulator::FaultPlan>();
        return std::vector<EmulatedDevice>{device};
      }()) {}

EmulatedCamera& EmulatedRig::camera(std::size_t device) const {
  const auto& list = environment_->devices();
  // EXPECT records the failure but lets the call continue, while at() throws for an index out of
  // range.
  EXPECT_LT(device, list.size());
  auto* camera = dynamic_cast<EmulatedCamera*>(list.at(device).device.get());
  EXPECT_NE(camera, nullptr) << "device " << device << " carries no emulated camera";
  return *camera;
}

emulator::FaultPlan& EmulatedRig::faults(std::size_t device) const {
  const auto& plan = environment_->devices().at(device).faults;
  EXPECT_TRUE(plan) << "device " << device << " has no fault plan";
  return *plan;
}

UpdaterEnvironment EmulatedRig::Environment() {
  UpdaterEnvironment environment;
  // These are pointers into the rig, so the environment is usable only while the rig lives.
  environment.devices = environment_.get();
  environment.settings = &settings;
  environment.sleeper = &sleeper;
  environment.observer = &requests;
  return environment;
}

std::vector<RegisterWrite> RegisterWrites(const std::vector<LoggedRequest>& log) {
  std::vector<RegisterWrite> writes;
  // The address carries over between value writes, so two values after one address set both go to
  // that address. A value before any address set is recorded at 0.
  std::uint16_t address = 0;
  for (const LoggedRequest& request : log) {
    if (request.op != LoggedOp::Set) continue;
    // Only 2-byte address sets and 1-byte value sets count, and other lengths are skipped.
    if (request.selector == SEL_REG_ADDRESS && request.data.size() == 2) {
      address = static_cast<std::uint16_t>(request.data[0] | request.data[1] << 8);
    } else if (request.selector == SEL_REG_VALUE && request.data.size() == 1) {
      writes.push_back({address, request.data[0]});
    }
  }
  return writes;
}

std::size_t IdentificationCommands(const std::vector<LoggedRequest>& log) {
  std::size_t count = 0;
  for (const RegisterWrite& write : RegisterWrites(log)) {
    if (write.address != REG_SPI_TX) continue;
    // Counts each TX write of one of these three values.
    if (write.value == 0x90 || write.value == 0xAB || write.value == 0x9F) ++count;
  }
  return count;
}

std::size_t CountRequests(const std::vector<LoggedRequest>& log, LoggedOp op,
                          std::uint32_t selector) {
  std::size_t count = 0;
  for (const LoggedRequest& request : log) {
    if (request.op == op && request.selector == selector) ++count;
  }
  return count;
}

std::optional<std::vector<std::uint8_t>> LastSet(const std::vector<LoggedRequest>& log,
                                                 std::uint32_t selector) {
  // Searching from the end returns the most recent matching set.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->op == LoggedOp::Set && it->selector == selector) return it->data;
  }
  return std::nullopt;
}

}  // namespace torvane::fakes
