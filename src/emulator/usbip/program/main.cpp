// torvane-usb-camera: the emulated camera of --simulate, plugged into the
// kernel's virtual USB host controller, so that the real uvcvideo driver and
// any program on top of it see a USB camera.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/camera_spec.h"
#include "emulator/usbip/remote.h"
#include "emulator/usbip/spec_camera.h"
#include "emulator/usbip/usbip_server.h"
#include "emulator/usbip/vhci.h"

namespace {

using namespace torvane::emulator;
using namespace torvane::emulator::usbip;

// Exit statuses shared by all three modes; main returns them directly. A status the host reports
// back for a remote camera is passed through unchanged.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
// Ports taken by someone else between reading the status and attaching.
constexpr int kAttachAttempts = 4;

// Printed on standard output for --help and on standard error after any parse failure. A
// concatenation of adjacent literals, so the sizes are fixed at compile time.
const char kUsage[] =
    "Usage: torvane-usb-camera [--verbose] [--vhci DIR] [--port N] [--remote A.B.C.D:PORT] [SPEC]\n"
    "       torvane-usb-camera --detach PORT [--vhci DIR]\n"
    "       torvane-usb-camera --serve-guest DIR\n"
    "\n"
    "Plugs an emulated camera into the virtual USB host controller (module\n"
    "vhci-hcd; root needed) and serves it until it is detached, the program\n"
    "gets SIGINT or SIGTERM, or unplug= or powercut= takes it off the bus. --detach\n"
    "unplugs the device on a port. --port picks the high-speed port (default:\n"
    "the first free one); --vhci the controller's sysfs directory (default\n"
    "/sys/devices/platform/vhci_hcd.0); --verbose prints every control\n"
    "transfer on stderr.\n"
    "\n"
    "--remote plugs in a camera that another machine serves (a VM's host, with\n"
    "--serve-guest): the camera runs there, this machine carries only its USB\n"
    "traffic; image= names a file here, sent there at the start and written\n"
    "back at the end. --serve-guest serves one such request on standard input\n"
    "(a stream socket, as qemu's guestfwd=...-cmd: gives it), keeping the\n"
    "sessions' files in DIR.\n"
    "\n"
    "SPEC as for torvane-cli --simulate; binding= is xu, xu-b or none (a\n"
    "camera without our extension unit). fail=N stalls and unplug=N detaches\n"
    "at the Nth extension-unit request the camera receives, the driver's own\n"
    "GET_LEN and GET_INFO included; powercut=N detaches there too, within the\n"
    "flash operation that request starts or finds running, and image= keeps\n"
    "the flash as the cut left it.\n\n";

// port and detachPort use -1 for "not given": port -1 means the first free port, and detachPort -1
// means serve rather than detach. remote and serveGuest are empty when not given. specGiven lets
// an empty SPEC argument count as the one allowed SPEC.
struct Options {
  std::string vhci = kDefaultVhciDirectory;
  int port = -1;
  int detachPort = -1;
  std::string remote;
  std::string serveGuest;
  std::string spec;
  bool specGiven = false;
  bool verbose = false;
};

// from_chars takes no leading spaces or '+', and the end check rejects trailing text such as "3x".
// The final test rejects "-1". *port may be written even when the result is false.
bool ParsePort(const std::string& text, int* port) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *port);
  return ec == std::errc() && end == text.data() + text.size() && *port >= 0;
}

// 0 to go on, otherwise the exit status.
int ParseArguments(int argc, char** argv, Options* options) {
  // The program name is dropped, so index 0 is the first real argument.
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the option's value by advancing the shared index i, so the value is not seen again as
    // an argument. It returns false when the option is the last word, which the callers turn into
    // the usage status. Repeating an option overwrites its earlier value.
    const auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string text;
    // -1 is neither 0 nor a usage status: main reads it as "help shown" and exits with success
    // without running anything.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << torvane::emulator::SimulateSpecHelp();
      return -1;
    } else if (arg == "--verbose") {
      options->verbose = true;
    } else if (arg == "--vhci") {
      if (!value(&options->vhci)) return kExitUsage;
    } else if (arg == "--remote") {
      if (!value(&options->remote)) return kExitUsage;
    } else if (arg == "--serve-guest") {
      if (!value(&options->serveGuest)) return kExitUsage;
    } else if (arg == "--port" || arg == "--detach") {
      // One branch serves both options; the ternary picks which field receives the number. "--port
      // 2" sets port and "--detach 2" sets detachPort.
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

// Owns one descriptor and closes it when it leaves scope. Reset closes early and marks the Fd
// empty, so the destructor does not close the descriptor again.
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

// Signals arrive as readable data, so that serving stops between two
// transfers and the port is released.
int StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocking the signals keeps their default action from ending the process. They stay pending
  // until the signalfd reports them, which is what lets Serve notice them between transfers.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (fd < 0) std::cerr << "torvane-usb-camera: signalfd: " << std::strerror(errno) << "\n";
  return fd;
}

// Plugs the device served on the peer of fd into options.port, or into the
// first free port (another program may take it between the look and the
// attach). The port, or -1 with the reason printed.
int Attach(const VhciController& vhci, const Options& options, int fd) {
  std::string error;
  // With --port given, the loop makes one attempt (see the break below). Otherwise it asks for a
  // free port again each time, up to kAttachAttempts. A failing FreePort ends the loop with its
  // own error text.
  for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
    int port = options.port;
    if (port < 0) {
      const auto free = vhci.FreePort(&error);
      if (!free) break;
      port = *free;
    }
    // Port 3 gives devid 0x10000 | 5 = 0x00010005. The low half is the port plus two.
    const std::uint32_t devid = 1u << 16 | static_cast<std::uint32_t>(port + 2);
    if (vhci.Attach(port, fd, devid, kSpeedHigh, &error)) return port;
    if (options.port >= 0) break;
  }
  // error holds the text of the last failed step only.
  std::cerr << "torvane-usb-camera: " << error << "\n";
  return -1;
}

int Run(const Options& options) {
  const VhciController vhci(options.vhci);
  std::string error;
  // Detach mode needs no SPEC and creates no camera; it only unplugs the given port.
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
  std::unique_ptr<SpecCamera> camera;
  // Create's three outcomes become exit statuses: a spec with no USB form is a usage error, and
  // failing to load its image is a plain failure.
  switch (SpecCamera::Create(spec, &camera, &error)) {
    case SpecCamera::Made::Ok: break;
    case SpecCamera::Made::Usage:
      std::cerr << "torvane-usb-camera: " << error << "\n";
      return kExitUsage;
    case SpecCamera::Made::Failure:
      std::cerr << "torvane-usb-camera: " << error << "\n";
      return kExitFailure;
  }

  // The stop descriptor exists before attaching, so a signal that arrives while the device is on
  // the bus is queued rather than fatal.
  Fd stop{StopSignals()};
  if (stop.fd < 0) return kExitFailure;
  int pair[2];
  // A local stream pair stands in for the network connection: one end goes to the kernel and the
  // other is served here.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::cerr << "torvane-usb-camera: socketpair: " << std::strerror(errno) << "\n";
    return kExitFailure;
  }
  Fd ours{pair[0]};
  Fd kernels{pair[1]};
  const int port = Attach(vhci, options, kernels.fd);
  if (port < 0) return kExitFailure;
  // The kernel holds its own reference to its end now.
  kernels.Reset();
  std::cout << "torvane-usb-camera: attached on vhci port " << port << std::endl;

  const ServeEnd end = camera->Serve(ours.fd, stop.fd, options.verbose, std::cerr);
  // PeerClosed means the host already took the device off the port, so no detach is needed. A
  // stop, a self-unplug or a protocol error leaves the port attached, so it is detached here. A
  // failed detach is only reported.
  if (end != ServeEnd::PeerClosed && !vhci.Detach(port, &error)) {
    std::cerr << "torvane-usb-camera: " << error << "\n";
  }
  ours.Reset();

  // Signals and unplug= endings count as success; only a protocol error or a failed flash save
  // makes the status 1.
  int status = end == ServeEnd::ProtocolError ? kExitFailure : kExitOk;
  if (!camera->SaveFlash(&error)) {
    std::cerr << "torvane-usb-camera: flash image: " << error << "\n";
    status = kExitFailure;
  }
  std::cout << "torvane-usb-camera: " << camera->EndLine(end) << std::endl;
  return status;
}

// The camera served elsewhere: this side hands the connection to the
// kernel and waits for the camera to leave the bus, then fetches its
// outcome and flash file.
int RunRemote(const Options& options) {
  const VhciController vhci(options.vhci);
  std::string error;
  SimulatedDeviceSpec spec;
  if (!ParseSimulateSpec(options.spec, &spec, &error)) {
    std::cerr << "torvane-usb-camera: " << error << "\n";
    return kExitUsage;
  }
  std::optional<std::vector<std::uint8_t>> flash;
  // A missing or unopenable image file is not an error here: flash stays empty and the request
  // says "-" instead of a byte count.
  if (!spec.image.empty()) {
    std::ifstream in(spec.image, std::ios::binary);
    if (in) {
      flash.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }

  Fd stop{StopSignals()};
  if (stop.fd < 0) return kExitFailure;
  // The first connection carries the camera request, and afterwards the USB/IP traffic itself.
  Fd connection{ConnectTcp(options.remote, &error)};
  std::string key;
  if (connection.fd < 0 ||
      !RequestRemoteCamera(connection.fd, options.verbose, options.spec, flash, &key, &error)) {
    std::cerr << "torvane-usb-camera: " << error << "\n";
    return kExitFailure;
  }
  // The same socket is handed to the kernel. ReadLine stopped right after the answer's newline, so
  // the next byte on the stream is USB/IP.
  const int port = Attach(vhci, options, connection.fd);
  if (port < 0) return kExitFailure;
  std::cout << "torvane-usb-camera: attached on vhci port " << port << std::endl;

  // Our copy of the socket only watches it: the kernel reads and writes it,
  // and shuts it down when the port is detached or the host closes it.
  for (;;) {
    // Any event on the connection (hang-up, error or POLLRDHUP) ends the wait. A signal detaches
    // the port first. A poll failure other than EINTR also ends the wait and goes on to fetch the
    // result.
    pollfd fds[2] = {{connection.fd, POLLRDHUP, 0}, {stop.fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::cerr << "torvane-usb-camera: poll: " << std::strerror(errno) << "\n";
      break;
    }
    if (fds[1].revents & POLLIN) {
      if (!vhci.Detach(port, &error)) std::cerr << "torvane-usb-camera: " << error << "\n";
      break;
    }
    if (fds[0].revents != 0) break;
  }
  // Our copy is closed before the result is asked for, so this process no longer holds the
  // camera's connection open.
  connection.Reset();

  // The result needs a second connection; the host holds its answer until the camera's session has
  // written its outcome.
  Fd answer{ConnectTcp(options.remote, &error)};
  RemoteResult result;
  if (answer.fd < 0 || !FetchRemoteResult(answer.fd, key, &result, &error)) {
    std::cerr << "torvane-usb-camera: " << error << "\n";
    return kExitFailure;
  }
  // The camera's log was written on the host and is replayed here on standard output.
  std::cout << result.log << std::flush;
  // The file is overwritten only when the host returned a flash and image= named a file. With "-"
  // the local file is left as it was.
  if (result.flash && !spec.image.empty()) {
    std::ofstream out(spec.image, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(result.flash->data()),
              static_cast<std::streamsize>(result.flash->size()));
    if (!out.flush()) {
      std::cerr << "torvane-usb-camera: flash image: cannot write " << spec.image << "\n";
      return kExitFailure;
    }
  }
  // The host's status, between 0 and 255, becomes this program's exit status.
  return result.status;
}

// One guest's request on standard input. Standard output and error are that
// connection too: the program's own messages go to DIR/host.log instead.
int ServeGuest(const Options& options) {
  // O_APPEND lets several guest requests, each its own process, add to the same host.log. The
  // descriptor is closed once it has been duplicated onto standard output and error.
  const int log = open((options.serveGuest + "/host.log").c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0 || dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0) return kExitFailure;
  close(log);
  Fd stop{StopSignals()};
  if (stop.fd < 0) return kExitFailure;
  const int one = 1;
  // A loopback TCP socket where qemu gives one: answers leave at once.
  setsockopt(STDIN_FILENO, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return ServeGuestConnection(STDIN_FILENO, stop.fd, options.serveGuest);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // A negative value means --help was printed.
  const int parsed = ParseArguments(argc, argv, &options);
  if (parsed < 0) return kExitOk;
  if (parsed != kExitOk) {
    std::cerr << kUsage;
    return parsed;
  }
  // --serve-guest takes precedence over every other mode. --remote together with --detach falls
  // through to Run, which detaches on this machine.
  if (!options.serveGuest.empty()) return ServeGuest(options);
  if (!options.remote.empty() && options.detachPort < 0) return RunRemote(options);
  return Run(options);
}
