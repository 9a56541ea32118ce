// torvane-usb-camera: the emulated camera of --simulate, plugged into the
// kernel's virtual USB host controller, so that the real uvcvideo driver and
// any program on top of it see a USB camera.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "emulator/camera_spec.h"
#include "emulator/usbip/usbip_server.h"
#include "emulator/usbip/vhci.h"

namespace {

using namespace torvane::emulator;
using namespace torvane::emulator::usbip;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
// Ports taken by someone else between reading the status and attaching.
constexpr int kAttachAttempts = 4;

const char kUsage[] =
    "Usage: torvane-usb-camera [--verbose] [--vhci DIR] [--port N] [SPEC]\n"
    "       torvane-usb-camera --detach PORT [--vhci DIR]\n"
    "\n"
    "Plugs an emulated camera into the virtual USB host controller (module\n"
    "vhci-hcd; root needed) and serves it until it is detached, the program\n"
    "gets SIGINT or SIGTERM, or unplug= or powercut= takes it off the bus. --detach\n"
    "unplugs the device on a port. --port picks the high-speed port (default:\n"
    "the first free one); --vhci the controller's sysfs directory (default\n"
    "/sys/devices/platform/vhci_hcd.0); --verbose prints every control\n"
    "transfer on stderr.\n"
    "\n"
    "SPEC as for torvane-cli --simulate; binding= is xu, xu-b or none (a\n"
    "camera without our extension unit). fail=N stalls and unplug=N detaches\n"
    "at the Nth extension-unit request the camera receives, the driver's own\n"
    "GET_LEN and GET_INFO included; powercut=N detaches there too, within the\n"
    "flash operation that request starts or finds running, and image= keeps\n"
    "the flash as the cut left it.\n\n";

struct Options {
  std::string vhci = kDefaultVhciDirectory;
  int port = -1;
  int detachPort = -1;
  std::string spec;
  bool specGiven = false;
  bool verbose = false;
};

bool ParsePort(const std::string& text, int* port) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *port);
  return ec == std::errc() && end == text.data() + text.size() && *port >= 0;
}

// 0 to go on, otherwise the exit status.
int ParseArguments(int argc, char** argv, Options* options) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << torvane::emulator::SimulateSpecHelp();
      return -1;
    } else if (arg == "--verbose") {
      options->verbose = true;
    } else if (arg == "--vhci") {
      if (!value(&options->vhci)) return kExitUsage;
    } else if (arg == "--port" || arg == "--detach") {
      if (!value(&text) || !ParsePort(text, arg == "--port" ? &options->port : &options->detachPort)) {
        std::cerr << "torvane-usb-camera: " << arg << " needs a port number\n";
        return kExitUsage;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "torvane-usb-camera: unknown option '" << arg << "'\n";
      return kExitUsage;
    } else if (!options->specGiven) {
      options->spec = arg;
      options->specGiven = true;
    } else {
      std::cerr << "torvane-usb-camera: one SPEC only\n";
      return kExitUsage;
    }
  }
  return kExitOk;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

const char* EndText(ServeEnd end) {
  switch (end) {
    case ServeEnd::PeerClosed: return "detached by the host";
    case ServeEnd::Stopped: return "stopped by a signal";
    case ServeEnd::Unplugged: return "unplugged itself (unplug= or powercut=)";
    case ServeEnd::ProtocolError: return "protocol error";
  }
  return "";
}

int Run(const Options& options) {
  const VhciController vhci(options.vhci);
  std::string error;
  if (options.detachPort >= 0) {
    if (!vhci.Detach(options.detachPort, &error)) {
      std::cerr << "torvane-usb-camera: " << error << "\n";
      return kExitFailure;
    }
    return kExitOk;
  }

  SimulatedDeviceSpec spec;
  if (!ParseSimulateSpec(options.spec, &spec, &error)) {
    std::cerr << "torvane-usb-camera: " << error << "\n";
    return kExitUsage;
  }
  if (!HasUsbForm(spec.binding) || spec.bindFails) {
    std::cerr << "torvane-usb-camera: --simulate: binding=tunnel, binding=both and bind=fail "
                 "have no USB form\n";
    return kExitUsage;
  }
  auto camera = MakeSpecCamera(spec);
  if (!LoadSpecImage(spec, *camera, &error)) {
    std::cerr << "torvane-usb-camera: " << error << "\n";
    return kExitFailure;
  }
  UsbCameraOptions usbOptions;
  usbOptions.binding = spec.binding;
  usbOptions.functions = static_cast<std::uint8_t>(spec.interfaces);
  if (spec.fail || spec.unplug || spec.powerCut) {
    usbOptions.faults = std::make_shared<FaultPlan>();
    usbOptions.faults->failAt = spec.fail;
    usbOptions.faults->unplugFrom = spec.unplug;
    usbOptions.faults->powerCutAt = spec.powerCut;
    usbOptions.faults->powerCutSeed = spec.seed;
    usbOptions.faults->powerTarget = camera;
  }
  UsbCamera usb(camera, usbOptions);

  // Signals arrive as readable data, so that serving stops between two
  // transfers and the port is released.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  Fd stop{signalfd(-1, &signals, SFD_CLOEXEC)};
  if (stop.fd < 0) {
    std::cerr << "torvane-usb-camera: signalfd: " << std::strerror(errno) << "\n";
    return kExitFailure;
  }

  Fd ours;
  Fd kernels;
  int port = options.port;
  bool attached = false;
  for (int attempt = 0; attempt < kAttachAttempts && !attached; ++attempt) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      std::cerr << "torvane-usb-camera: socketpair: " << std::strerror(errno) << "\n";
      return kExitFailure;
    }
    ours.Reset();
    kernels.Reset();
    ours.fd = pair[0];
    kernels.fd = pair[1];
    if (options.port < 0) {
      const auto free = vhci.FreePort(&error);
      if (!free) break;
      port = *free;
    }
    const std::uint32_t devid = 1u << 16 | static_cast<std::uint32_t>(port + 2);
    attached = vhci.Attach(port, kernels.fd, devid, kSpeedHigh, &error);
    if (options.port >= 0) break;
  }
  if (!attached) {
    std::cerr << "torvane-usb-camera: " << error << "\n";
    return kExitFailure;
  }
  // The kernel holds its own reference to its end now.
  kernels.Reset();
  std::cout << "torvane-usb-camera: attached on vhci port " << port << std::endl;

  UsbIpServer server(ours.fd, stop.fd, usb);
  server.OnTransfer([&](const SetupPacket& setup, std::int32_t result, std::size_t bytes) {
    if (options.verbose) {
      char line[96];
      std::snprintf(line, sizeof line, "%02x %02x %04x %04x %5u -> %d, %zu bytes",
                    setup.requestType, setup.request, setup.value, setup.index, setup.length,
                    result, bytes);
      std::cerr << "torvane-usb-camera: " << line << "\n";
    }
    for (const std::string& line : camera->rejections()) {
      std::cerr << "torvane-usb-camera: camera refused: " << line << "\n";
    }
    camera->ClearRejections();
    camera->ClearLog();
  });
  const ServeEnd end = server.Serve();
  if (end != ServeEnd::PeerClosed && !vhci.Detach(port, &error)) {
    std::cerr << "torvane-usb-camera: " << error << "\n";
  }
  ours.Reset();

  int status = end == ServeEnd::ProtocolError ? kExitFailure : kExitOk;
  std::string saveError;
  if (!spec.image.empty() && !camera->SaveFlashFile(spec.image, &saveError)) {
    std::cerr << "torvane-usb-camera: flash image: " << saveError << "\n";
    status = kExitFailure;
  }
  std::cout << "torvane-usb-camera: " << EndText(end)
            << (server.reason().empty() ? "" : ": " + server.reason()) << "; "
            << usb.unitRequests() << " extension-unit requests" << std::endl;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseArguments(argc, argv, &options);
  if (parsed < 0) return kExitOk;
  if (parsed != kExitOk) {
    std::cerr << kUsage;
    return parsed;
  }
  return Run(options);
}
