// The operating system's video capture devices, as a DeviceEnvironment.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/device_enumeration.h"
#include "platform/device_lock.h"
#include "platform/diagnostics.h"

namespace torvane {

struct SystemDeviceOptions {
  // Open the devices for reading only: enough to identify and read a
  // camera, never enough to update it.
  bool readOnly = false;
  // How each device is locked while it is bound: exclusively by whatever
  // may write its flash, shared by readers.
  LockMode lockMode = LockMode::Exclusive;
  // How long a writer waits for readers of the camera to finish.
  unsigned readerWaitMs = kReaderWaitMs;
  // The selectors a camera's extension unit must announce to be bound.
  std::vector<std::uint32_t> requiredSelectors;
  // Takes notes for the trace and problems for the user; may be null.
  DiagnosticSink* diagnostics = nullptr;
};

std::unique_ptr<DeviceEnvironment> CreateSystemDeviceEnvironment(
    const SystemDeviceOptions& options = {});

}  // namespace torvane
