/*
 * Finds a free high-speed port by parsing the vhci status text, and plugs or unplugs a device by
 * writing space-separated numbers to the attach and detach files under the controller's directory.
 * FreePort reads the whole status file and hands it to FirstFreeHighSpeedPort; Attach and Detach
 * format their arguments and pass them through WriteFile, which puts any failure's reason in
 * error.
 */
#include "emulator/usbip/vhci.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace torvane::emulator::usbip {

namespace {
constexpr int kPortFree = 4;  // VDEV_ST_NULL
}

std::optional<int> FirstFreeHighSpeedPort(std::string_view statusText) {
  std::istringstream lines{std::string(statusText)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string hub;
    int port = -1;
    int state = -1;
    // Lines that do not parse as a word and two integers are skipped, such as the header line
    // whose second field is not a number, as is every hub other than "hs".
    if (!(fields >> hub >> port >> state) || hub != "hs") continue;
    // The first free line in file order wins; for example, "hs 1 4 ..." returns port 1.
    if (state == kPortFree && port >= 0) return port;
  }
  return std::nullopt;
}

VhciController::VhciController(std::string directory) : directory_(std::move(directory)) {}

std::optional<int> VhciController::FreePort(std::string* error) const {
  std::ifstream status(directory_ + "/status");
  if (!status) {
    *error = "cannot read " + directory_ + "/status (is the vhci-hcd module loaded?)";
    return std::nullopt;
  }
  std::ostringstream text;
  text << status.rdbuf();
  const auto port = FirstFreeHighSpeedPort(text.str());
  if (!port) *error = "no free high-speed port on " + directory_;
  return port;
}

bool VhciController::WriteFile(const std::string& name, const std::string& text,
                               std::string* error) const {
  const std::string path = directory_ + "/" + name;
  // One write() call: sysfs takes the whole text at once or refuses it.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const ssize_t written = write(fd, text.data(), text.size());
  // errno is saved before close, which may overwrite it.
  const int writeErrno = errno;
  close(fd);
  // A nonnegative count below the text size is reported as a short write, since errno carries no
  // reason then.
  if (written != static_cast<ssize_t>(text.size())) {
    *error = "writing '" + text + "' to " + path + " failed: " +
             (written < 0 ? std::strerror(writeErrno) : "short write");
    return false;
  }
  return true;
}

bool VhciController::Attach(int port, int sockfd, std::uint32_t devid, int speed,
                            std::string* error) const {
  return WriteFile("attach",
                   std::to_string(port) + " " + std::to_string(sockfd) + " " +
                       std::to_string(devid) + " " + std::to_string(speed),
                   error);
}

bool VhciController::Detach(int port, std::string* error) const {
  return WriteFile("detach", std::to_string(port), error);
}

}  // namespace torvane::emulator::usbip
