#include "platform/linux/dbus_wire.h"

#include <cstring>

namespace torvane::dbus {

namespace {

enum FieldCode : std::uint8_t {
  kFieldPath = 1,
  kFieldInterface = 2,
  kFieldMember = 3,
  kFieldErrorName = 4,
  kFieldReplySerial = 5,
  kFieldDestination = 6,
  kFieldSender = 7,
  kFieldSignature = 8,
  kFieldUnixFds = 9,
};

constexpr std::uint8_t kProtocolVersion = 1;
constexpr std::size_t kFixedHeaderLength = 16;

std::uint32_t LoadUint32(const std::uint8_t* p, bool bigEndian) {
  if (bigEndian) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// A bounded walk over bytes [position, end).
class Cursor {
 public:
  Cursor(std::span<const std::uint8_t> bytes, bool bigEndian, std::size_t position, std::size_t end)
      : bytes_(bytes), bigEndian_(bigEndian), position_(position), end_(end) {}

  std::size_t position() const { return position_; }

  bool Align(std::size_t boundary) {
    const std::size_t aligned = (position_ + boundary - 1) / boundary * boundary;
    if (aligned > end_) return false;
    position_ = aligned;
    return true;
  }
  bool Skip(std::size_t count) {
    if (count > end_ - position_) return false;
    position_ += count;
    return true;
  }
  bool Byte(std::uint8_t* value) {
    if (position_ >= end_) return false;
    *value = bytes_[position_++];
    return true;
  }
  bool Uint32(std::uint32_t* value) {
    if (!Align(4) || end_ - position_ < 4) return false;
    *value = LoadUint32(bytes_.data() + position_, bigEndian_);
    position_ += 4;
    return true;
  }
  // A string or object path: length, bytes, and a terminating NUL, with no
  // NUL inside.
  bool String(std::string* value) {
    std::uint32_t length = 0;
    if (!Uint32(&length)) return false;
    return Text(length, value);
  }
  bool Signature(std::string* value) {
    std::uint8_t length = 0;
    if (!Byte(&length)) return false;
    return Text(length, value);
  }
  // Skips one value of a basic type; containers never come in the header
  // fields the bus sends.
  bool SkipBasic(const std::string& type) {
    if (type.size() != 1) return false;
    std::string ignored;
    switch (type[0]) {
      case 'y':
        return Skip(1);
      case 'n':
      case 'q':
        return Align(2) && Skip(2);
      case 'b':
      case 'i':
      case 'u':
      case 'h':
        return Align(4) && Skip(4);
      case 'x':
      case 't':
      case 'd':
        return Align(8) && Skip(8);
      case 's':
      case 'o':
        return String(&ignored);
      case 'g':
        return Signature(&ignored);
      default:
        return false;
    }
  }

 private:
  bool Text(std::size_t length, std::string* value) {
    if (end_ - position_ < length + 1) return false;
    const std::uint8_t* start = bytes_.data() + position_;
    if (start[length] != 0 || std::memchr(start, 0, length) != nullptr) return false;
    value->assign(reinterpret_cast<const char*>(start), length);
    position_ += length + 1;
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  bool bigEndian_;
  std::size_t position_;
  std::size_t end_;
};

// One header field: its code, the variant's signature, and the value,
// which must have the type the field is defined with.
bool ReadField(Cursor& cursor, Header* header) {
  std::uint8_t code = 0;
  std::string type;
  if (!cursor.Align(8) || !cursor.Byte(&code) || !cursor.Signature(&type)) return false;
  auto text = [&](const char* expected, std::string* into) {
    return type == expected && cursor.String(into);
  };
  std::uint32_t number = 0;
  switch (code) {
    case kFieldPath:
      return text("o", &header->path);
    case kFieldInterface:
      return text("s", &header->interface);
    case kFieldMember:
      return text("s", &header->member);
    case kFieldErrorName:
      return text("s", &header->errorName);
    case kFieldDestination:
      return text("s", &header->destination);
    case kFieldSender:
      return text("s", &header->sender);
    case kFieldSignature:
      return type == "g" && cursor.Signature(&header->signature);
    case kFieldReplySerial:
      if (type != "u" || !cursor.Uint32(&number)) return false;
      header->replySerial = number;
      return true;
    case kFieldUnixFds:
      return type == "u" && cursor.Uint32(&header->unixFds);
    default:
      return cursor.SkipBasic(type);
  }
}

void WriteTextField(Writer& w, std::uint8_t code, const char* type, const std::string& value) {
  if (value.empty()) return;
  w.Align(8);
  w.Byte(code);
  w.Signature(type);
  if (type[0] == 'g') {
    w.Signature(value);
  } else {
    w.String(value);
  }
}

void WriteNumberField(Writer& w, std::uint8_t code, std::uint32_t value) {
  w.Align(8);
  w.Byte(code);
  w.Signature("u");
  w.Uint32(value);
}

}  // namespace

void Writer::Uint32(std::uint32_t value) {
  Align(4);
  for (int i = 0; i < 4; ++i) {
    const int shift = bigEndian_ ? 8 * (3 - i) : 8 * i;
    bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void Writer::String(const std::string& value) {
  Uint32(static_cast<std::uint32_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  bytes_.push_back(0);
}

void Writer::Signature(const std::string& value) {
  bytes_.push_back(static_cast<std::uint8_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  bytes_.push_back(0);
}

void Writer::Align(std::size_t boundary) {
  while (bytes_.size() % boundary != 0) bytes_.push_back(0);
}

std::vector<std::uint8_t> EncodeMessage(const Header& header, const Writer& body) {
  Writer w(body.bigEndian());
  w.Byte(body.bigEndian() ? 'B' : 'l');
  w.Byte(static_cast<std::uint8_t>(header.type));
  w.Byte(header.flags);
  w.Byte(kProtocolVersion);
  const std::vector<std::uint8_t>& bodyBytes = body.bytes();
  w.Uint32(static_cast<std::uint32_t>(bodyBytes.size()));
  w.Uint32(header.serial);
  w.Uint32(0);  // the fields' length, filled in below
  const std::size_t fieldsStart = w.bytes().size();
  WriteTextField(w, kFieldPath, "o", header.path);
  WriteTextField(w, kFieldInterface, "s", header.interface);
  WriteTextField(w, kFieldMember, "s", header.member);
  WriteTextField(w, kFieldErrorName, "s", header.errorName);
  if (header.replySerial) WriteNumberField(w, kFieldReplySerial, *header.replySerial);
  WriteTextField(w, kFieldDestination, "s", header.destination);
  WriteTextField(w, kFieldSender, "s", header.sender);
  WriteTextField(w, kFieldSignature, "g", header.signature);
  if (header.unixFds != 0) WriteNumberField(w, kFieldUnixFds, header.unixFds);
  const std::uint32_t fieldsLength = static_cast<std::uint32_t>(w.bytes().size() - fieldsStart);
  Writer length(body.bigEndian());
  length.Uint32(fieldsLength);
  std::memcpy(w.bytes().data() + 12, length.bytes().data(), 4);
  w.Align(8);
  w.bytes().insert(w.bytes().end(), bodyBytes.begin(), bodyBytes.end());
  return std::move(w.bytes());
}

std::vector<std::uint8_t> EncodeMessage(const Header& header) {
  return EncodeMessage(header, Writer());
}

std::optional<std::size_t> MessageLength(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFixedHeaderLength) return 0;
  if (bytes[0] != 'l' && bytes[0] != 'B') return std::nullopt;
  const bool bigEndian = bytes[0] == 'B';
  if (bytes[1] < 1 || bytes[1] > 4 || bytes[3] != kProtocolVersion) return std::nullopt;
  const std::uint64_t bodyLength = LoadUint32(bytes.data() + 4, bigEndian);
  const std::uint64_t fieldsLength = LoadUint32(bytes.data() + 12, bigEndian);
  const std::uint64_t bodyOffset = (kFixedHeaderLength + fieldsLength + 7) / 8 * 8;
  const std::uint64_t total = bodyOffset + bodyLength;
  if (total > kMaxMessageLength) return std::nullopt;
  return static_cast<std::size_t>(total);
}

bool ParseMessage(std::span<const std::uint8_t> bytes, Message* message) {
  const std::optional<std::size_t> length = MessageLength(bytes);
  if (!length || *length == 0 || *length != bytes.size()) return false;
  Message parsed;
  parsed.bigEndian = bytes[0] == 'B';
  parsed.header.type = static_cast<MessageType>(bytes[1]);
  parsed.header.flags = bytes[2];
  parsed.header.serial = LoadUint32(bytes.data() + 8, parsed.bigEndian);
  if (parsed.header.serial == 0) return false;
  const std::size_t fieldsEnd = kFixedHeaderLength + LoadUint32(bytes.data() + 12, parsed.bigEndian);
  Cursor fields(bytes, parsed.bigEndian, kFixedHeaderLength, fieldsEnd);
  while (fields.position() < fieldsEnd) {
    if (!ReadField(fields, &parsed.header)) return false;
  }
  parsed.bodyOffset = (fieldsEnd + 7) / 8 * 8;
  // A message with a body says what the body holds.
  if (parsed.bodyOffset != bytes.size() && parsed.header.signature.empty()) return false;
  parsed.bytes.assign(bytes.begin(), bytes.end());
  *message = std::move(parsed);
  return true;
}

bool BodyReader::Uint32(std::uint32_t* value) {
  Cursor cursor(bytes_, bigEndian_, position_, bytes_.size());
  if (!cursor.Uint32(value)) return false;
  position_ = cursor.position();
  return true;
}

bool BodyReader::String(std::string* value) {
  Cursor cursor(bytes_, bigEndian_, position_, bytes_.size());
  if (!cursor.String(value)) return false;
  position_ = cursor.position();
  return true;
}

}  // namespace torvane::dbus
