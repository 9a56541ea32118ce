/*
 * Implements both ends of the one-line request protocol over blocking stream descriptors. On the
 * host, ServeGuestConnection reads the first line and dispatches: ServeCamera creates a session
 * folder under the directory (lock, pid, flash.bin, log, status), answers with the folder's key
 * and serves USB/IP on the same descriptor; ServeResult later uses that key to send the status,
 * log and flash, then deletes the folder. An exclusive flock on the session's lock file orders the
 * two: the camera process holds it until its status is written, and a result request blocks on it.
 * On the guest, RequestRemoteCamera and FetchRemoteResult build lines with CameraRequestLine and
 * ResultRequestLine and read the answers with the same ReadLine, ReadExact and WriteAll.
 * ConnectTcp opens each guest connection.
 */
#include "emulator/usbip/remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "emulator/camera_spec.h"
#include "emulator/usbip/spec_camera.h"

namespace torvane::emulator::usbip {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;

// Not copyable, so each descriptor has exactly one owner that closes it.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Splits on single spaces into at most `most` words; the last word keeps the rest of the text,
// spaces included. Words("camera 1 - binding=xu fail=3", 4) gives "camera", "1", "-", "binding=xu
// fail=3". Two spaces in a row give an empty word, an empty text gives no words, and a trailing
// space adds no empty word: "camera 0 - " gives three words.
std::vector<std::string_view> Words(std::string_view text, std::size_t most) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    if (words.size() + 1 == most) {
      words.push_back(text);
      break;
    }
    const std::size_t space = text.find(' ');
    words.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return words;
}

// The whole text must be digits with no sign or spaces, and the value must be at most limit. An
// empty text fails.
bool ParseCount(std::string_view text, std::size_t limit, std::size_t* value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && *value <= limit;
}

// "-" or a count up to limit.
bool ParseOptionalCount(std::string_view text, std::size_t limit,
                        std::optional<std::size_t>* value) {
  // "-" stands for "none" and leaves value empty; any other text must be a count within limit.
  if (text == "-") {
    value->reset();
    return true;
  }
  std::size_t count = 0;
  if (!ParseCount(text, limit, &count)) return false;
  *value = count;
  return true;
}

// Reading to the end sets eofbit, not badbit, so a readable file, even an empty one, gives true.
// Only an unopenable file or a read error gives false.
bool ReadWholeFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Writing to a stream that failed to open sets failbit, so this single check covers both opening
  // and writing.
  return static_cast<bool>(out.flush());
}

// Written whole or not at all: a result never reads half a status.
bool WriteStatus(const std::string& folder, int status) {
  // Status 1 becomes "1\n". ServeResult treats the trailing newline as the sign of a complete
  // status.
  const std::string text = std::to_string(status) + "\n";
  const std::string temporary = folder + "/status.new";
  if (!WriteWholeFile(temporary, std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                           text.size()))) {
    return false;
  }
  // rename replaces status in one step within the folder, so a reader finds either no status or a
  // complete one.
  return std::rename(temporary.c_str(), (folder + "/status").c_str()) == 0;
}

// Sends "error WHY\n". Most callers ignore whether the send worked, since they fail either way.
bool Refuse(int fd, std::string_view why) {
  return WriteAll(fd, "error " + std::string(why) + "\n");
}

int ServeCamera(int fd, int stopFd, const std::string& directory, const RemoteRequest& request) {
  // "-" gives an empty buffer, which ReadExact fills at once. The flash is read before anything
  // can be refused, because it follows the request line on the stream.
  std::vector<std::uint8_t> flash(request.flashBytes.value_or(0));
  if (!ReadExact(fd, flash)) return kExitFailure;

  std::string folder = directory + "/session-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place through the string's writable data() and creates the
  // folder.
  if (mkdtemp(folder.data()) == nullptr) {
    Refuse(fd, "cannot make a session folder under " + directory + ": " + std::strerror(errno));
    return kExitFailure;
  }
  // A folder ".../session-a1B2c3" gives the key "a1B2c3"; rfind finds the last dash, so dashes in
  // the directory itself do not matter.
  const std::string key = folder.substr(folder.rfind('-') + 1);
  // Held until this process has written the outcome: a result request
  // waits on it.
  Fd lock(open((folder + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  // Retried only on EINTR. The lock is taken before the key is sent, so a result request can never
  // get in before the outcome exists.
  while (lock.fd >= 0 && flock(lock.fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  {
    std::ofstream pid(folder + "/pid");
    pid << getpid() << "\n";
  }

  // Removing the folder on refusal means a later "result" for this key finds no lock file and is
  // answered "no camera".
  const auto refuse = [&](std::string_view why, int status) {
    Refuse(fd, why);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
  };
  if (lock.fd < 0) return refuse("cannot lock the session", kExitFailure);
  SimulatedDeviceSpec spec;
  std::string error;
  // A bad SPEC from the guest is a usage error, just as it would be locally.
  if (!ParseSimulateSpec(request.spec, &spec, &error)) return refuse(error, kExitUsage);
  if (!spec.image.empty()) {
    // The guest's file came along; the host's copy stands in for it.
    spec.image = folder + "/flash.bin";
    if (request.flashBytes && !WriteWholeFile(spec.image, flash)) {
      return refuse("cannot write " + spec.image, kExitFailure);
    }
  }
  std::unique_ptr<SpecCamera> camera;
  switch (SpecCamera::Create(spec, &camera, &error)) {
    case SpecCamera::Made::Ok: break;
    case SpecCamera::Made::Usage: return refuse(error, kExitUsage);
    case SpecCamera::Made::Failure: return refuse(error, kExitFailure);
  }
  // "ok" is sent only once the camera exists; every byte after it on fd is USB/IP.
  if (!WriteAll(fd, "ok " + key + "\n")) return refuse("the guest left", kExitFailure);

  std::ofstream log(folder + "/log");
  // Verbose transfer lines, refusals and the end line all go to the session's log file, not to the
  // guest.
  const ServeEnd end = camera->Serve(fd, stopFd, request.verbose, log);
  // Closing the connection is how a camera leaves the guest's bus.
  shutdown(fd, SHUT_RDWR);
  int status = end == ServeEnd::ProtocolError ? kExitFailure : kExitOk;
  if (!camera->SaveFlash(&error)) {
    log << "torvane-usb-camera: flash image: " << error << "\n";
    status = kExitFailure;
  }
  log << "torvane-usb-camera: " << camera->EndLine(end) << std::endl;
  // Locals are destroyed in reverse order, so log is closed before lock is released. If the status
  // cannot be written, ServeResult later reports "ended without an outcome".
  return WriteStatus(folder, status) ? status : kExitFailure;
}

int ServeResult(int fd, const std::string& directory, const std::string& key) {
  const std::string folder = directory + "/session-" + key;
  // Opened without O_CREAT, so an unknown or already fetched key has no lock file and is refused.
  Fd lock(open((folder + "/lock").c_str(), O_RDWR | O_CLOEXEC));
  if (lock.fd < 0) {
    Refuse(fd, "no camera " + key);
    return kExitFailure;
  }
  // Blocks until the camera's process has ended or written its outcome.
  while (flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      Refuse(fd, std::string("cannot lock the session: ") + std::strerror(errno));
      return kExitFailure;
    }
  }
  std::string statusText;
  std::size_t status = 0;
  // The status must be digits ending in exactly one newline and at most 255. "0\n" passes; an
  // empty or truncated file does not.
  if (!ReadWholeFile(folder + "/status", &statusText) || statusText.empty() ||
      statusText.back() != '\n' ||
      !ParseCount(std::string_view(statusText).substr(0, statusText.size() - 1), 255, &status)) {
    Refuse(fd, "the camera " + key + " ended without an outcome");
    return kExitFailure;
  }
  std::string log;
  // A missing log is sent as zero bytes.
  ReadWholeFile(folder + "/log", &log);
  std::string flash;
  // flash.bin exists only if the session wrote one; otherwise the header carries "-".
  const bool hasFlash = ReadWholeFile(folder + "/flash.bin", &flash);
  // Status 0, a 120-byte log and no flash give "result 0 120 -\n". The log and flash bytes follow
  // in that order.
  const std::string head = "result " + std::to_string(status) + " " + std::to_string(log.size()) +
                           " " + (hasFlash ? std::to_string(flash.size()) : "-") + "\n";
  const bool sent = WriteAll(fd, head) && WriteAll(fd, log) && WriteAll(fd, flash);
  std::error_code ignored;
  // The folder goes whether or not the send succeeded, so each result can be fetched once.
  std::filesystem::remove_all(folder, ignored);
  return sent ? kExitOk : kExitFailure;
}

}  // namespace

// (true, 65536, "binding=xu") gives "camera 1 65536 binding=xu\n". An empty spec gives "camera 0 -
// \n", which parses back to an empty SPEC.
std::string CameraRequestLine(bool verbose, std::optional<std::size_t> flashBytes,
                              std::string_view spec) {
  return "camera " + std::string(verbose ? "1" : "0") + " " +
         (flashBytes ? std::to_string(*flashBytes) : "-") + " " + std::string(spec) + "\n";
}

std::string ResultRequestLine(std::string_view key) { return "result " + std::string(key) + "\n"; }

// Only 1 to 32 ASCII letters and digits are accepted. That rules out '/' and '.', so "session-" +
// key cannot leave the sessions directory.
bool IsSessionKey(std::string_view key) {
  if (key.empty() || key.size() > 32) return false;
  for (const char c : key) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

bool ParseRemoteRequest(std::string_view line, RemoteRequest* request, std::string* error) {
  // Four words at most, so a SPEC keeps its inner spaces. The request is reset first, so fields
  // from an earlier parse do not survive a failure.
  const std::vector<std::string_view> words = Words(line, 4);
  *request = RemoteRequest{};
  if (!words.empty() && words[0] == "camera") {
    if (words.size() < 3 || (words[1] != "0" && words[1] != "1") ||
        !ParseOptionalCount(words[2], kMaxRemoteFlash, &request->flashBytes)) {
      *error = "expected 'camera 0|1 FLASHBYTES|- [SPEC]'";
      return false;
    }
    request->kind = RemoteRequest::Kind::Camera;
    request->verbose = words[1] == "1";
    if (words.size() == 4) request->spec = std::string(words[3]);
    return true;
  }
  // A result request must be exactly two words; "result a b" falls through to "unknown request".
  if (words.size() == 2 && words[0] == "result") {
    if (!IsSessionKey(words[1])) {
      *error = "not a camera's key: '" + std::string(words[1]) + "'";
      return false;
    }
    request->kind = RemoteRequest::Kind::Result;
    request->key = std::string(words[1]);
    return true;
  }
  *error = "unknown request";
  return false;
}

// max counts the bytes before the newline; a longer line, end-of-stream or a read error gives
// false. The text read so far is left in line.
bool ReadLine(int fd, std::size_t max, std::string* line) {
  line->clear();
  for (;;) {
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c == '\n') return true;
    if (line->size() >= max) return false;
    line->push_back(c);
  }
}

// An empty buffer succeeds without reading. End-of-stream before the buffer is full gives false.
bool ReadExact(int fd, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = read(fd, buffer.data() + done, buffer.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send requires a socket. MSG_NOSIGNAL turns a closed peer into a failed call instead of
    // SIGPIPE.
    const ssize_t sent = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

bool WriteAll(int fd, std::string_view text) {
  return WriteAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

int ServeGuestConnection(int fd, int stopFd, const std::string& directory) {
  std::string line;
  // A line that cannot be read gets no answer, since the stream is gone or out of step.
  if (!ReadLine(fd, kMaxRequestLine, &line)) return kExitFailure;
  RemoteRequest request;
  std::string error;
  if (!ParseRemoteRequest(line, &request, &error)) {
    Refuse(fd, error);
    return kExitUsage;
  }
  return request.kind == RemoteRequest::Kind::Camera ? ServeCamera(fd, stopFd, directory, request)
                                                     : ServeResult(fd, directory, request.key);
}

bool RequestRemoteCamera(int fd, bool verbose, std::string_view spec,
                         const std::optional<std::vector<std::uint8_t>>& flash, std::string* key,
                         std::string* error) {
  // The request is one line, so a newline inside SPEC would split it.
  if (spec.find('\n') != std::string_view::npos) {
    *error = "a SPEC of one line";
    return false;
  }
  if (flash && flash->size() > kMaxRemoteFlash) {
    *error = "the flash file is far larger than a flash";
    return false;
  }
  std::optional<std::size_t> bytes;
  if (flash) bytes = flash->size();
  // The flash bytes follow the line directly, as ServeCamera reads them.
  if (!WriteAll(fd, CameraRequestLine(verbose, bytes, spec)) ||
      (flash && !WriteAll(fd, std::span<const std::uint8_t>(*flash)))) {
    *error = "the camera's host closed the connection";
    return false;
  }
  std::string line;
  if (!ReadLine(fd, kMaxRequestLine, &line)) {
    *error = "no answer from the camera's host";
    return false;
  }
  // The key is checked here because the guest later sends it back inside a request line.
  if (line.starts_with("ok ") && IsSessionKey(line.substr(3))) {
    *key = line.substr(3);
    return true;
  }
  *error = line.starts_with("error ") ? line.substr(6) : "unexpected answer '" + line + "'";
  return false;
}

bool FetchRemoteResult(int fd, std::string_view key, RemoteResult* result, std::string* error) {
  std::string line;
  if (!WriteAll(fd, ResultRequestLine(key)) || !ReadLine(fd, kMaxRequestLine, &line)) {
    *error = "no answer from the camera's host";
    return false;
  }
  if (line.starts_with("error ")) {
    *error = line.substr(6);
    return false;
  }
  const std::vector<std::string_view> words = Words(line, 4);
  std::size_t status = 0;
  std::size_t logBytes = 0;
  std::optional<std::size_t> flashBytes;
  // The status must fit 0 to 255, and the log and flash sizes are each capped at kMaxRemoteFlash
  // before any buffer is allocated.
  if (words.size() != 4 || words[0] != "result" || !ParseCount(words[1], 255, &status) ||
      !ParseCount(words[2], kMaxRemoteFlash, &logBytes) ||
      !ParseOptionalCount(words[3], kMaxRemoteFlash, &flashBytes)) {
    *error = "unexpected answer '" + line + "'";
    return false;
  }
  std::vector<std::uint8_t> log(logBytes);
  std::vector<std::uint8_t> flash(flashBytes.value_or(0));
  if (!ReadExact(fd, log) || !ReadExact(fd, flash)) {
    *error = "the camera's host closed the connection mid-answer";
    return false;
  }
  result->status = static_cast<int>(status);
  result->log.assign(log.begin(), log.end());
  // Cleared first, so a reused result holds no flash from earlier when the host sent "-".
  result->flash.reset();
  if (flashBytes) result->flash = std::move(flash);
  return true;
}

int ConnectTcp(std::string_view address, std::string* error) {
  // The last colon separates the port. inet_pton accepts only a dotted IPv4 address, and the port
  // must be 1 to 65535, so "A.B.C.D:0" is rejected.
  const std::size_t colon = address.rfind(':');
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  std::size_t port = 0;
  const std::string host(address.substr(0, colon == std::string_view::npos ? 0 : colon));
  if (colon == std::string_view::npos || inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1 ||
      !ParseCount(address.substr(colon + 1), 65535, &port) || port == 0) {
    *error = "expected A.B.C.D:PORT, got '" + std::string(address) + "'";
    return -1;
  }
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    *error = "connect to " + std::string(address) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  const int on = 1;
  // The result is ignored; the connection works either way, only with Nagle left on.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace torvane::emulator::usbip
