// The camera a SPEC describes, on the USB side: the emulated camera with its
// image= flash, its USB form and its faults, serving USB/IP connections.
// torvane-usb-camera builds one whether it plugs itself into the local
// virtual host controller or serves a controller on another machine.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "emulator/camera_spec.h"
#include "emulator/usbip/usb_camera.h"
#include "emulator/usbip/usbip_server.h"

namespace torvane::emulator::usbip {

// The USB side of a parsed spec: its binding, its video functions and the
// faults it asks for (a power cut goes to camera).
UsbCameraOptions UsbOptionsFor(const SimulatedDeviceSpec& spec,
                               const std::shared_ptr<EmulatedCamera>& camera);

class SpecCamera {
 public:
  enum class Made { Ok, Usage, Failure };

  // The camera of a parsed spec with its image= file loaded; Usage for a
  // spec that has no USB form, Failure for a flash file that cannot be
  // loaded (it is then not ours to overwrite).
  static Made Create(const SimulatedDeviceSpec& spec, std::unique_ptr<SpecCamera>* out,
                     std::string* error);

  // Serves one connection (fd borrowed) until it ends; stopFd as for
  // UsbIpServer. With verbose every control transfer goes to log, and the
  // camera's refusals always do.
  ServeEnd Serve(int fd, int stopFd, bool verbose, std::ostream& log);
  // Why the last Serve ended, for its end line.
  const std::string& reason() const { return reason_; }
  // The flash back to image=, when the camera's SPEC names one.
  bool SaveFlash(std::string* error) const;
  // "<how it ended>[: reason]; N extension-unit requests".
  std::string EndLine(ServeEnd end) const;

 private:
  SpecCamera(const SimulatedDeviceSpec& spec, std::shared_ptr<EmulatedCamera> camera);

  SimulatedDeviceSpec spec_;
  std::shared_ptr<EmulatedCamera> camera_;
  std::unique_ptr<UsbCamera> usb_;
  std::string reason_;
};

}  // namespace torvane::emulator::usbip
