// The D-Bus message format, as much of it as the system bus client needs:
// method calls with a body of basic types out, and any message in. Incoming
// bytes come from another process and are read as untrusted: every length
// and offset is checked against the bytes there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torvane::dbus {

enum class MessageType : std::uint8_t {
  kMethodCall = 1,
  kMethodReturn = 2,
  kError = 3,
  kSignal = 4,
};

// The header fields the client looks at; the others are skipped.
struct Header {
  MessageType type = MessageType::kMethodCall;
  std::uint8_t flags = 0;
  std::uint32_t serial = 0;
  std::string path;
  std::string interface;
  std::string member;
  std::string errorName;
  std::optional<std::uint32_t> replySerial;
  std::string destination;
  std::string sender;
  std::string signature;
  std::uint32_t unixFds = 0;
};

// Marshals values in either byte order. Offsets count from the start of
// the message; a body starts 8-aligned, so its alignment is the same.
class Writer {
 public:
  explicit Writer(bool bigEndian = false) : bigEndian_(bigEndian) {}
  void Byte(std::uint8_t value) { bytes_.push_back(value); }
  void Uint32(std::uint32_t value);
  void String(const std::string& value);  // also an object path
  void Signature(const std::string& value);
  void Align(std::size_t boundary);
  bool bigEndian() const { return bigEndian_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  bool bigEndian_;
  std::vector<std::uint8_t> bytes_;
};

// One whole message: header and body (whose byte order is the writer's
// that made the body). Fields left empty are left out.
std::vector<std::uint8_t> EncodeMessage(const Header& header, const Writer& body);
std::vector<std::uint8_t> EncodeMessage(const Header& header);

// The largest message the client takes; the bus allows more, but nothing
// it asks for comes near this.
inline constexpr std::size_t kMaxMessageLength = 1u << 20;

// How long the message at the start of bytes is, once its fixed header is
// there: 0 while fewer than 16 bytes are there, nullopt for a fixed header
// that cannot start a message (unknown byte order, version, type, or a
// message over kMaxMessageLength).
std::optional<std::size_t> MessageLength(std::span<const std::uint8_t> bytes);

// A parsed message. body() starts at bodyOffset in bytes.
struct Message {
  Header header;
  bool bigEndian = false;
  std::vector<std::uint8_t> bytes;
  std::size_t bodyOffset = 0;
};

// Parses one whole message (exactly MessageLength bytes); false for one
// that breaks the format.
bool ParseMessage(std::span<const std::uint8_t> bytes, Message* message);

// Reads a message's body in order, every value bounds checked.
class BodyReader {
 public:
  explicit BodyReader(const Message& message)
      : bytes_(message.bytes), bigEndian_(message.bigEndian), position_(message.bodyOffset) {}
  bool Uint32(std::uint32_t* value);
  bool String(std::string* value);
  bool AtEnd() const { return position_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  bool bigEndian_;
  std::size_t position_;
};

}  // namespace torvane::dbus
