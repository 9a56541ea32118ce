// Cameras served to another machine's virtual host controller: a test VM's
// guest plugs in cameras that run on its host, so that the guest's processor
// carries only what a real machine's does. Every request is one stream
// connection that starts with one text line:
//
//   "camera VERBOSE FLASHBYTES SPEC\n", then FLASHBYTES bytes of the flash
//   file ("-" for none). Answered "ok KEY\n", after which the connection
//   carries USB/IP until either end closes it (the host closing it is the
//   camera leaving the bus), or "error TEXT\n".
//
//   "result KEY\n": waits for that camera to end, then answers
//   "result STATUS LOGBYTES FLASHBYTES\n", the camera's log and its flash
//   ("-" when it kept none), or "error TEXT\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::emulator::usbip {

// A flash file is 65,536 bytes; anything much larger is not one.
inline constexpr std::size_t kMaxRemoteFlash = 1u << 20;
inline constexpr std::size_t kMaxRequestLine = 4096;

struct RemoteRequest {
  enum class Kind { Camera, Result };
  Kind kind = Kind::Camera;
  bool verbose = false;
  std::optional<std::size_t> flashBytes;  // Camera: the flash that follows
  std::string spec;                       // Camera
  std::string key;                        // Result
};

std::string CameraRequestLine(bool verbose, std::optional<std::size_t> flashBytes,
                              std::string_view spec);
std::string ResultRequestLine(std::string_view key);
// A request line without its newline.
bool ParseRemoteRequest(std::string_view line, RemoteRequest* request, std::string* error);
// Keys are the letters and digits the host chose; nothing that walks a path.
bool IsSessionKey(std::string_view key);

struct RemoteResult {
  int status = 1;
  std::string log;
  std::optional<std::vector<std::uint8_t>> flash;
};

// Blocking stream I/O. ReadLine reads byte by byte so that nothing after the
// newline is consumed: what follows belongs to USB/IP or to the flash.
bool ReadLine(int fd, std::size_t max, std::string* line);
bool ReadExact(int fd, std::span<std::uint8_t> buffer);
bool WriteAll(int fd, std::span<const std::uint8_t> data);
bool WriteAll(int fd, std::string_view text);

// The host's side of one connection (fd borrowed); sessions keep their files
// in folders under directory. A camera request serves the camera until the
// connection ends or stopFd is readable; a result request waits for the
// camera's end (the caller bounds the process's life). Returns the exit
// status for the process.
int ServeGuestConnection(int fd, int stopFd, const std::string& directory);

// The guest's side. On a fresh connection: asks for a camera; true with its
// key when the connection now carries the camera's USB/IP.
bool RequestRemoteCamera(int fd, bool verbose, std::string_view spec,
                         const std::optional<std::vector<std::uint8_t>>& flash, std::string* key,
                         std::string* error);
// On a fresh connection, after the camera's connection ended: its outcome.
bool FetchRemoteResult(int fd, std::string_view key, RemoteResult* result, std::string* error);

// A TCP connection to "A.B.C.D:PORT" with Nagle off (every USB/IP command is
// a round trip); -1 with a message.
int ConnectTcp(std::string_view address, std::string* error);

}  // namespace torvane::emulator::usbip
