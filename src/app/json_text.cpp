/*
 * Turns arbitrary bytes into JSON string literals and decoded code points back into bytes.
 * JsonString passes through the valid UTF-8 that ValidSequence finds and escapes each stray byte
 * as a lone low surrogate. AppendCodePoint, which the history parser calls, maps that surrogate
 * back to the byte.
 */
#include "app/json_text.h"

#include <cstddef>
#include <cstdio>

namespace torvane {

namespace {

// The length of the valid UTF-8 sequence at bytes[i], 0 where none starts:
// no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t ValidSequence(const unsigned char* bytes, std::size_t size, std::size_t i) {
  const unsigned char c = bytes[i];
  std::size_t length = 0;
  // 0xc0 and 0xc1 could only start overlong two-byte forms, and 0xf5 and above would pass
  // U+10FFFF, so they start no sequence.
  if (c >= 0xc2 && c < 0xe0) {
    length = 2;
  } else if (c >= 0xe0 && c < 0xf0) {
    length = 3;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
  }
  if (length == 0 || i + length > size) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((bytes[i + k] & 0xc0) != 0x80) return 0;
  }
  // After 0xe0, a second byte below 0xa0 is overlong; after 0xed, one from 0xa0 up encodes a
  // surrogate.
  if (length == 3 && ((c == 0xe0 && bytes[i + 1] < 0xa0) || (c == 0xed && bytes[i + 1] >= 0xa0))) {
    return 0;
  }
  // After 0xf0, a second byte below 0x90 is overlong; after 0xf4, one from 0x90 up passes
  // U+10FFFF.
  if (length == 4 && ((c == 0xf0 && bytes[i + 1] < 0x90) || (c == 0xf4 && bytes[i + 1] >= 0x90))) {
    return 0;
  }
  return length;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    char escape[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t length = ValidSequence(bytes, size, i)) {
      out.append(text, i, length);
      i += length;
    } else {
      std::snprintf(escape, sizeof escape, "\\udc%02x", c);
      out += escape;
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string JsonStringOrNull(const std::string& text) {
  return text.empty() ? "null" : JsonString(text);
}

void AppendCodePoint(unsigned code, std::string* out) {
  // Checked before the general encoding, so an escaped byte comes back as itself rather than as
  // three bytes; e.g. 0xdcff gives the byte 0xff, while 0xe9 gives 0xc3 0xa9.
  if (code >= 0xdc80 && code <= 0xdcff) {
    *out += static_cast<char>(code & 0xff);
  } else if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xc0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xe0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | (code >> 18));
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

}  // namespace torvane
