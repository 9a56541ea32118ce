/*
 * Reads one INI value on non-Windows systems in three stages. The path overload reads the file
 * with a size cap, ProfileText turns its bytes into UTF-8 with LF line ends, and the stream
 * overload scans that text line by line with a small state machine over Position. Every path that
 * finds nothing or cannot read returns defaultValue through CutToRoom, so the result's length
 * follows the same room rule as a found value.
 */
#include "platform/profile.h"

#include <filesystem>

// Windows has its own: platform/windows/profile.cpp.
#ifndef _WIN32

#include <algorithm>
#include <sstream>
#include <vector>

#include "platform/file_io.h"

namespace torvane {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Keeps room - 1 characters, as a buffer of room chars with a terminator would: room 4 turns
// "hello" into "hel", and room 0 leaves no space even for the terminator and gives empty.
std::string CutToRoom(std::string_view value, std::size_t room) {
  if (room == 0) return {};
  return std::string(value.substr(0, room - 1));
}

// BeforeSection until the wanted header, InSection while its keys are read, and PastSection at the
// next header, which ends the scan.
enum class Position { BeforeSection, InSection, PastSection };

void AppendUtf8(std::uint32_t code, std::string* text) {
  if (code < 0x80) {
    *text += static_cast<char>(code);
  } else if (code < 0x800) {
    *text += static_cast<char>(0xC0 | (code >> 6));
    *text += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *text += static_cast<char>(0xE0 | (code >> 12));
    *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *text += static_cast<char>(0xF0 | (code >> 18));
    *text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::string ProfileText(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Windows reads a file with a UTF-16 byte-order mark as UTF-16; so do we.
  const bool little = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
  const bool big = bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF;
  if (little || big) {
    std::size_t i = 2;
    const auto unit = [&](std::size_t at) -> std::uint32_t {
      // Assembles a 16-bit unit in the byte order the mark named; at must be followed by one more
      // byte, which the loop condition ensures.
      return little ? bytes[at] | (bytes[at + 1] << 8) : (bytes[at] << 8) | bytes[at + 1];
    };
    // A trailing odd byte never forms a unit and is dropped.
    while (i + 1 < bytes.size()) {
      std::uint32_t code = unit(i);
      i += 2;
      // A high surrogate followed by a low one gives one code point: D83D then DE00 gives 0x10000
      // + (0x3D << 10) + 0x200 = 0x1F600. Otherwise the unit is appended as it is.
      if (code >= 0xD800 && code < 0xDC00 && i + 1 < bytes.size()) {
        const std::uint32_t low = unit(i);
        if (low >= 0xDC00 && low < 0xE000) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
      }
      AppendUtf8(code, &text);
    }
  } else {
    text.assign(bytes.begin(), bytes.end());
  }
  // Line ends: CR LF, LF, and a lone CR (old Macintosh editors) alike.
  std::string lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      lines += '\n';
      // CR LF collapses to one LF rather than two, which would otherwise add an empty line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lines += text[i];
    }
  }
  return lines;
}

std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, std::size_t room,
                              const std::string& path, std::string* problem) {
  if (path.empty()) return CutToRoom(defaultValue, room);
  // A link to /dev/zero or a FIFO must not stall the update: read with a cap
  // and without waiting for a writer. A larger file is no settings file.
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (ReadFileCapped(path, kProfileSizeLimit, &bytes, &error) != ReadStatus::Ok) {
    // Read as a missing file, but a file that is there is said.
    std::error_code ignored;
    // problem is left untouched when the path does not exist.
    if (problem && std::filesystem::exists(path, ignored)) *problem = error;
    return CutToRoom(defaultValue, room);
  }
  std::istringstream text(ProfileText(bytes));
  return ReadProfileString(section, key, defaultValue, room, text);
}

std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, std::size_t room,
                              std::istream& file) {
  Position position = Position::BeforeSection;
  std::string line;
  bool firstLine = true;
  while (position != Position::PastSection && std::getline(file, line)) {
    std::string_view text(line);
    // A byte-order mark some editors put in front of UTF-8 text.
    if (firstLine && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    firstLine = false;
    text = Trim(text);
    if (text.empty() || text.front() == ';') continue;

    if (text.front() == '[') {
      const auto close = text.find(']');
      // A header without ']' is ignored and does not change the position.
      if (close == std::string_view::npos) continue;
      const bool match = EqualsIgnoringCase(Trim(text.substr(1, close - 1)), section);
      // Any header after the matching section ends the search, even one of the same name, so a
      // repeated section is never read.
      if (position == Position::InSection) {
        position = Position::PastSection;
      } else if (match) {
        position = Position::InSection;
      }
      continue;
    }

    if (position != Position::InSection) continue;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    if (!EqualsIgnoringCase(Trim(text.substr(0, equals)), key)) continue;
    // Only the first '=' splits, so a value may hold further '=' signs. Blanks are trimmed before
    // unquoting, so quotes keep inner spaces: key = " a " gives " a ".
    return CutToRoom(Unquote(Trim(text.substr(equals + 1))), room);
  }
  return CutToRoom(defaultValue, room);
}

}  // namespace torvane

#endif  // _WIN32
