// Strings in the programs' JSON: whatever bytes a name holds (a file name,
// a device's path or name, a USB string a camera answers), the text is
// valid JSON and valid UTF-8, and the bytes can be had back.
#pragma once

#include <string>

namespace torvane {

// text as a JSON string literal. Valid UTF-8 goes out as it is; '"' and
// '\\' are escaped, control characters and DEL as \u00XX. A byte that is
// not part of a valid UTF-8 sequence goes out as the escape \udcXX of its
// value XX (0x80 to 0xff): a lone low surrogate, which no valid text ever
// holds, so it names that byte and nothing else. Python reads such a name
// back as the very string it uses for the file (surrogateescape: encode it
// with 'utf-8', 'surrogateescape' for the bytes), and AppendCodePoint
// below turns it back into the byte.
std::string JsonString(const std::string& text);

// JsonString, or null for an empty text.
std::string JsonStringOrNull(const std::string& text);

// The UTF-8 of one code point; a lone low surrogate U+DC80 to U+DCFF as
// the byte it escapes.
void AppendCodePoint(unsigned code, std::string* out);

}  // namespace torvane
