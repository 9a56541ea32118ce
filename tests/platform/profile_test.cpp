/*
 * Tests ReadProfileString, which reads one key's value from a named section of an ini-style file
 * and falls back to a default. A table of cases goes through one parameterized test, and each case
 * gets a fresh scratch directory. Two further tests cover paths that do not name a readable file,
 * and the same settings saved in several byte encodings and line-end styles.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scratch_directory.h"

namespace torvane {
namespace {

struct ProfileCase {
  const char* name;
  // A null content writes no file, so the path names nothing. An empty string still creates an
  // empty file.
  const char* content;  // nullptr: no file at all
  const char* section;
  const char* key;
  // Buffer size including the terminator, so at most room - 1 characters come back. For example,
  // room 10 cuts "1234567890123" to "123456789", room 3 cuts the default "dflt" to "df", and rooms
  // 1 and 0 give "".
  std::size_t room;
  std::string expected;
};
// Makes gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kDefault = "dflt";

class ProfileRead : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileRead, DeliversTheValueOrTheDefault) {
  const ProfileCase& c = GetParam();
  fakes::ScratchDirectory directory;
  std::string path = (directory.Path() / "setting.ini").string();
  // Only cases with content create the file; the path is built either way.
  if (c.content) directory.WriteFile("setting.ini", c.content);
  EXPECT_EQ(ReadProfileString(c.section, c.key, kDefault, c.room, path), c.expected);
}

// The name lambda turns each case's name into its test name, so every name must be unique and a
// valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Platform, ProfileRead,
    ::testing::Values(
        // Missing pieces deliver the default.
        ProfileCase{"NoFile", nullptr, "SETTING", "GPIO", 10, "dflt"},
        ProfileCase{"EmptyFile", "", "SETTING", "GPIO", 10, "dflt"},
        ProfileCase{"NoSection", "[OTHER]\nGPIO=1\n", "SETTING", "GPIO", 10, "dflt"},
        ProfileCase{"NoKey", "[SETTING]\nPROJ=X\n", "SETTING", "GPIO", 10, "dflt"},
        ProfileCase{"KeyInALaterSection", "[SETTING]\nPROJ=X\n[OTHER]\nGPIO=1\n", "SETTING",
                    "GPIO", 10, "dflt"},
        ProfileCase{"KeyBeforeAnySection", "GPIO=1\n[SETTING]\n", "SETTING", "GPIO", 10, "dflt"},
        ProfileCase{"LineWithoutEquals", "[SETTING]\nGPIO\n", "SETTING", "GPIO", 10, "dflt"},
        ProfileCase{"CommentedOut", "[SETTING]\n;GPIO=1\n", "SETTING", "GPIO", 10, "dflt"},
        ProfileCase{"UnclosedHeaderIsNoSection", "[SETTING\nGPIO=1\n", "SETTING", "GPIO", 10,
                    "dflt"},
        // Names match in any letter case.
        ProfileCase{"LowerCaseNames", "[setting]\ngpio=1\n", "SETTING", "GPIO", 10, "1"},
        ProfileCase{"MixedCaseNames", "[SeTtInG]\nGpIo=7\n", "SETTING", "GPIO", 10, "7"},
        // Blanks go; quotes of a matching pair go.
        ProfileCase{"BlanksAroundEverything", "  [ SETTING ]  \n \t GPIO \t=\t  1 \t\n",
                    "SETTING", "GPIO", 10, "1"},
        ProfileCase{"DoubleQuotes", "[SETTING]\nPROJ=\"Hello World\"\n", "SETTING", "PROJ", 100,
                    "Hello World"},
        ProfileCase{"SingleQuotes", "[SETTING]\nPROJ='abc'\n", "SETTING", "PROJ", 100, "abc"},
        ProfileCase{"QuotesKeepInnerBlanks", "[SETTING]\nPROJ=\"  x  \"\n", "SETTING", "PROJ",
                    100, "  x  "},
        ProfileCase{"MismatchedQuotesStay", "[SETTING]\nPROJ=\"abc'\n", "SETTING", "PROJ", 100,
                    "\"abc'"},
        ProfileCase{"LoneQuoteStays", "[SETTING]\nPROJ=\"\n", "SETTING", "PROJ", 100, "\""},
        ProfileCase{"InnerQuotesStay", "[SETTING]\nPROJ=a\"b\"\n", "SETTING", "PROJ", 100,
                    "a\"b\""},
        ProfileCase{"EmptyQuotes", "[SETTING]\nPROJ=\"\"\n", "SETTING", "PROJ", 100, ""},
        ProfileCase{"EmptyValueIsNotTheDefault", "[SETTING]\nGPIO=\n", "SETTING", "GPIO", 10, ""},
        ProfileCase{"ValueMayHoldEquals", "[SETTING]\nPROJ=a=b\n", "SETTING", "PROJ", 100, "a=b"},
        ProfileCase{"FirstLineOfAKeyWins", "[SETTING]\nGPIO=1\nGPIO=2\n", "SETTING", "GPIO", 10,
                    "1"},
        ProfileCase{"OnlyTheFirstSectionOfANameCounts", "[SETTING]\n[SETTING]\nGPIO=1\n",
                    "SETTING", "GPIO", 10, "dflt"},
        ProfileCase{"CarriageReturnLineFeeds", "[SETTING]\r\nPROJ=xyz\r\nGPIO=1\r\n", "SETTING",
                    "PROJ", 100, "xyz"},
        ProfileCase{"ByteOrderMark", "\xEF\xBB\xBF[SETTING]\nGPIO=3", "SETTING", "GPIO", 10, "3"},
        // Values are cut to their room, after the quotes went.
        ProfileCase{"CutToRoom", "[SETTING]\nGPIO=1234567890123\n", "SETTING", "GPIO", 10,
                    "123456789"},
        ProfileCase{"CutAfterUnquoting", "[SETTING]\nGPIO=\"1234567890\"\n", "SETTING", "GPIO",
                    10, "123456789"},
        ProfileCase{"RoomForTheTerminatorOnly", "[SETTING]\nGPIO=1\n", "SETTING", "GPIO", 1, ""},
        ProfileCase{"NoRoom", "[SETTING]\nGPIO=1\n", "SETTING", "GPIO", 0, ""},
        ProfileCase{"DefaultCutToo", nullptr, "SETTING", "GPIO", 3, "df"}),
    [](const ::testing::TestParamInfo<ProfileCase>& param) { return param.param.name; });

TEST(ProfileRead, PathsThatNameNoFileGiveTheDefault) {
  fakes::ScratchDirectory directory;
  // The file is named "module", with no .ini ending, so the last check shows the reader takes any
  // regular file.
  const std::string file = directory.WriteFile("module", "[SETTING]\nGPIO=1\n").string();
  // An empty path, a directory, and a path that runs through a regular file as if it were a
  // directory all give the default.
  EXPECT_EQ(ReadProfileString("SETTING", "GPIO", "0", 10, ""), "0");
  EXPECT_EQ(ReadProfileString("SETTING", "GPIO", "0", 10, directory.String()), "0");
  EXPECT_EQ(ReadProfileString("SETTING", "GPIO", "0", 10, file + "/setting.ini"), "0");
  EXPECT_EQ(ReadProfileString("SETTING", "GPIO", "0", 10, file), "1");
}

// The same settings in the encodings and line ends editors save them in,
// read alike here and by the Windows build.
std::string Utf16(const std::string& text, bool bigEndian) {
  // Starts with the byte order mark for the chosen order, then widens each byte into a two-byte
  // unit. This is correct only for ASCII text, which is all that is passed here. For example, "A"
  // little-endian gives FF FE 41 00.
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char c : text) {
    if (bigEndian) bytes += '\0';
    bytes += c;
    if (!bigEndian) bytes += '\0';
  }
  return bytes;
}

TEST(ProfileRead, EveryEncodingAndLineEndGivesTheSameValues) {
  // PROJ=NO under [OTHER] comes before [SETTING], so a reader that ignored section bounds would
  // return NO instead of WXYZ.
  const std::string lf = "; comment\n[OTHER]\nPROJ=NO\n[SETTING]\nGPIO=1\nPROJ=WXYZ\n";
  std::string crlf;
  std::string cr;
  for (const char c : lf) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The CR-alone variant turns each '\n' into a single '\r'.
    cr += c == '\n' ? '\r' : c;
  }
  const std::pair<const char*, std::string> files[] = {
      {"LF", lf},
      {"CR LF", crlf},
      {"CR alone", cr},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + crlf},
      {"UTF-16 little-endian", Utf16(crlf, false)},
      {"UTF-16 big-endian", Utf16(crlf, true)},
      {"UTF-16 little-endian, CR alone", Utf16(cr, false)},
  };
  for (const auto& [name, bytes] : files) {
    // Labels any failure with the variant's name; each variant writes its own file in a fresh
    // directory.
    SCOPED_TRACE(name);
    fakes::ScratchDirectory directory;
    const std::string path = directory.WriteFile("setting.ini", bytes).string();
    EXPECT_EQ(ReadProfileString("SETTING", "GPIO", "0", 10, path), "1");
    EXPECT_EQ(ReadProfileString("SETTING", "PROJ", "ASDF", 100, path), "WXYZ");
  }
}

}  // namespace
}  // namespace torvane
