// The bus client's message format: what it sends, byte for byte, and what
// it makes of broken messages from the other side.
#include "platform/linux/dbus_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace torvane::dbus {
namespace {

// logind's answer to Inhibit: a return for call 2 carrying descriptor 0.
Header DescriptorReply() {
  // Signature "h" is one Unix file descriptor, sent as an index into the descriptors passed with
  // the message; unixFds must count them, here one, and the body's index is 0.
  Header header;
  header.type = MessageType::kMethodReturn;
  header.serial = 7;
  header.replySerial = 2;
  header.signature = "h";
  header.unixFds = 1;
  return header;
}

std::vector<std::uint8_t> EncodedDescriptorReply() {
  Writer body;
  body.Uint32(0);
  return EncodeMessage(DescriptorReply(), body);
}

TEST(DbusWire, EncodesAReplyByteForByte) {
  // Little-endian 'l', type 2 (method return), no flags, version 1; body length 4, serial 7, then
  // 24 bytes of fields, each starting on an 8-byte boundary as code, variant signature and value.
  // The fields end at offset 40, already aligned, so the body follows with no padding, 44 bytes in
  // all.
  const std::vector<std::uint8_t> expected = {
      'l', 2, 0, 1,  4, 0, 0, 0,  7, 0, 0, 0,  24, 0, 0, 0,
      5, 1, 'u', 0,  2, 0, 0, 0,                  // REPLY_SERIAL 2
      8, 1, 'g', 0,  1, 'h', 0, 0,                // SIGNATURE "h", then padding
      9, 1, 'u', 0,  1, 0, 0, 0,                  // UNIX_FDS 1
      0, 0, 0, 0,                                 // the body: descriptor 0
  };
  EXPECT_EQ(EncodedDescriptorReply(), expected);
}

TEST(DbusWire, ReadsBackWhatItWritesInEitherByteOrder) {
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    Header call;
    call.type = MessageType::kMethodCall;
    // Four distinct bytes, so reading them in the wrong order would give a different number.
    call.serial = 0x01020304;
    call.path = "/org/freedesktop/login1";
    call.interface = "org.freedesktop.login1.Manager";
    call.member = "Inhibit";
    call.destination = "org.freedesktop.login1";
    call.sender = ":1.42";
    call.signature = "ssss";
    Writer body(bigEndian);
    // The empty string checks that a zero length with its nul reads back.
    for (const char* text : {"shutdown:sleep", "torvane", "", "block"}) body.String(text);
    const std::vector<std::uint8_t> bytes = EncodeMessage(call, body);

    // MessageLength gives the whole message's size from the fixed header's lengths, so a reader of
    // a stream can cut out exactly one message.
    ASSERT_EQ(MessageLength(bytes), bytes.size());
    Message message;
    ASSERT_TRUE(ParseMessage(bytes, &message));
    EXPECT_EQ(message.bigEndian, bigEndian);
    EXPECT_EQ(message.header.type, MessageType::kMethodCall);
    EXPECT_EQ(message.header.serial, 0x01020304u);
    EXPECT_EQ(message.header.path, call.path);
    EXPECT_EQ(message.header.interface, call.interface);
    EXPECT_EQ(message.header.member, call.member);
    EXPECT_EQ(message.header.destination, call.destination);
    EXPECT_EQ(message.header.sender, call.sender);
    EXPECT_EQ(message.header.signature, call.signature);
    EXPECT_FALSE(message.header.replySerial.has_value());
    BodyReader reader(message);
    for (const char* text : {"shutdown:sleep", "torvane", "", "block"}) {
      std::string read;
      ASSERT_TRUE(reader.String(&read));
      EXPECT_EQ(read, text);
    }
    EXPECT_TRUE(reader.AtEnd());
    std::uint32_t past = 0;
    // Nothing is left after the four strings, so any further read fails.
    EXPECT_FALSE(reader.Uint32(&past));
  }
}

TEST(DbusWire, EveryTruncationIsIncomplete) {
  const std::vector<std::uint8_t> bytes = EncodedDescriptorReply();
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    const std::span<const std::uint8_t> prefix(bytes.data(), n);
    const std::optional<std::size_t> length = MessageLength(prefix);
    ASSERT_TRUE(length.has_value());
    // A prefix never yields an error: the answer is 0 or a size beyond what is held, either of
    // which tells the caller to read more.
    EXPECT_TRUE(*length == 0 || *length > n);
    Message message;
    EXPECT_FALSE(ParseMessage(prefix, &message));
  }
}

TEST(DbusWire, SkipsHeaderFieldsItDoesNotKnow) {
  std::vector<std::uint8_t> bytes = EncodedDescriptorReply();
  // Offset 32 is the code byte of the third field; the parser still steps over its variant and
  // value, leaving unixFds at 0 while the field before it still counts.
  bytes[32] = 200;  // UNIX_FDS becomes a field of a code with no meaning yet
  Message message;
  ASSERT_TRUE(ParseMessage(bytes, &message));
  EXPECT_EQ(message.header.unixFds, 0u);
  EXPECT_EQ(message.header.replySerial, 2u);
}

struct Corruption {
  const char* name;
  std::size_t offset;
  std::uint8_t value;
  bool lengthKnown;  // whether the fixed header still gives a length
};

class DbusWireCorruption : public ::testing::TestWithParam<Corruption> {};

TEST_P(DbusWireCorruption, IsRefused) {
  std::vector<std::uint8_t> bytes = EncodedDescriptorReply();
  bytes[GetParam().offset] = GetParam().value;
  const std::optional<std::size_t> length = MessageLength(bytes);
  EXPECT_EQ(length.has_value(), GetParam().lengthKnown);
  Message message;
  EXPECT_FALSE(ParseMessage(bytes, &message));
}

// Offsets in the 44-byte reply: 7 and 15 are the high bytes of the body and field lengths, 12 the
// low byte of the field length, 8 the serial, 17 and 18 the first field's signature length and
// type, 28 and 30 the signature value's length and nul, and 34 the UNIX_FDS field's type.
INSTANTIATE_TEST_SUITE_P(
    Cases, DbusWireCorruption,
    ::testing::Values(Corruption{"UnknownByteOrder", 0, 'x', false},
                      Corruption{"MessageTypeZero", 1, 0, false},
                      Corruption{"UnknownMessageType", 1, 5, false},
                      Corruption{"ProtocolVersionTwo", 3, 2, false},
                      Corruption{"BodyLengthPastTheLimit", 7, 0xFF, false},
                      Corruption{"FieldsLengthPastTheLimit", 15, 0xFF, false},
                      Corruption{"FieldsRunIntoTheBody", 12, 25, true},
                      Corruption{"SerialZero", 8, 0, true},
                      Corruption{"ReplySerialAsAString", 18, 's', true},
                      Corruption{"VariantSignaturePastTheFields", 17, 0xF0, true},
                      Corruption{"SignatureValuePastTheFields", 28, 0xFF, true},
                      Corruption{"SignatureWithoutItsNul", 30, 'x', true},
                      Corruption{"UnixFdsOfTheWrongType", 34, 'a', true}),
    [](const ::testing::TestParamInfo<Corruption>& c) { return c.param.name; });

TEST(DbusWire, AStringLengthRunningPastTheBodyIsRefused) {
  Header header = DescriptorReply();
  header.signature = "s";
  header.unixFds = 0;
  Writer body;
  // A string length far beyond the two bytes that follow: the message itself parses, so only the
  // body reader's check of length against the bytes left refuses it.
  body.Uint32(0xFFFFFFF0u);
  body.Byte('x');
  body.Byte(0);
  const std::vector<std::uint8_t> bytes = EncodeMessage(header, body);
  Message message;
  ASSERT_TRUE(ParseMessage(bytes, &message));
  BodyReader reader(message);
  std::string text;
  EXPECT_FALSE(reader.String(&text));
}

}  // namespace
}  // namespace torvane::dbus
