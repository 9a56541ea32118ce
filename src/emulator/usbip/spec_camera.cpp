/*
 * Turns a parsed simulate spec into an emulated camera behind a UsbCamera, serves it over one
 * USB/IP stream, and reports how the serving ended. Create refuses specs with no USB form, builds
 * the camera and loads its image; the constructor then wraps it with options from UsbOptionsFor,
 * including a fault plan. Serve stores the server's reason, which EndLine reads afterwards, so
 * EndLine and SaveFlash are used after Serve returns. Both main's Run and the host's ServeCamera
 * use it in that order.
 */
#include "emulator/usbip/spec_camera.h"

#include <cstdio>

namespace torvane::emulator::usbip {

namespace {

const char* EndText(ServeEnd end) {
  switch (end) {
    case ServeEnd::PeerClosed: return "detached by the host";
    case ServeEnd::Stopped: return "stopped by a signal";
    case ServeEnd::Unplugged: return "unplugged itself (unplug= or powercut=)";
    case ServeEnd::ProtocolError: return "protocol error";
  }
  return "";
}

}  // namespace

// Usage marks a spec that cannot be a USB camera at all; Failure marks an image that would not
// load.
SpecCamera::Made SpecCamera::Create(const SimulatedDeviceSpec& spec,
                                    std::unique_ptr<SpecCamera>* out, std::string* error) {
  if (!HasUsbForm(spec.binding) || spec.bindFails) {
    *error = "--simulate: binding=tunnel, binding=both and bind=fail have no USB form";
    return Made::Usage;
  }
  auto camera = MakeSpecCamera(spec);
  if (!LoadSpecImage(spec, *camera, error)) return Made::Failure;
  out->reset(new SpecCamera(spec, std::move(camera)));
  return Made::Ok;
}

UsbCameraOptions UsbOptionsFor(const SimulatedDeviceSpec& spec,
                               const std::shared_ptr<EmulatedCamera>& camera) {
  UsbCameraOptions options;
  options.binding = spec.binding;
  options.functions = static_cast<std::uint8_t>(spec.interfaces);
  // The fault plan exists only when fail=, unplug= or powercut= is set. The power cut also gets
  // the seed and the camera it acts on.
  if (spec.fail || spec.unplug || spec.powerCut) {
    options.faults = std::make_shared<FaultPlan>();
    options.faults->failAt = spec.fail;
    options.faults->unplugFrom = spec.unplug;
    options.faults->powerCutAt = spec.powerCut;
    options.faults->powerCutSeed = spec.seed;
    options.faults->powerTarget = camera;
  }
  return options;
}

SpecCamera::SpecCamera(const SimulatedDeviceSpec& spec, std::shared_ptr<EmulatedCamera> camera)
    : spec_(spec), camera_(std::move(camera)) {
  // Built from camera_, since the parameter has already been moved from.
  usb_ = std::make_unique<UsbCamera>(camera_, UsbOptionsFor(spec_, camera_));
}

ServeEnd SpecCamera::Serve(int fd, int stopFd, bool verbose, std::ostream& log) {
  UsbIpServer server(fd, stopFd, *usb_);
  server.OnTransfer([&](const SetupPacket& setup, std::int32_t result, std::size_t bytes) {
    if (verbose) {
      char line[96];
      // Fields a1, 85, 0100, 0300, length 2, result 0 and 2 bytes print as "a1 85 0100 0300     2
      // -> 0, 2 bytes"; the length is padded to five columns.
      std::snprintf(line, sizeof line, "%02x %02x %04x %04x %5u -> %d, %zu bytes",
                    setup.requestType, setup.request, setup.value, setup.index, setup.length,
                    result, bytes);
      log << "torvane-usb-camera: " << line << "\n";
    }
    // Refusals are logged after every transfer, verbose or not. They and the camera's log are then
    // cleared, so they do not build up over a session.
    for (const std::string& line : camera_->rejections()) {
      log << "torvane-usb-camera: camera refused: " << line << "\n";
    }
    camera_->ClearRejections();
    camera_->ClearLog();
  });
  const ServeEnd end = server.Serve();
  reason_ = server.reason();
  return end;
}

bool SpecCamera::SaveFlash(std::string* error) const {
  return spec_.image.empty() || camera_->SaveFlashFile(spec_.image, error);
}

std::string SpecCamera::EndLine(ServeEnd end) const {
  // Gives, for example, "protocol error: REASON; 12 extension-unit requests", or "detached by the
  // host; 3 extension-unit requests" when no reason was set.
  return std::string(EndText(end)) + (reason_.empty() ? "" : ": " + reason_) + "; " +
         std::to_string(usb_->unitRequests()) + " extension-unit requests";
}

}  // namespace torvane::emulator::usbip
