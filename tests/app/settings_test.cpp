/*
 * Checks how the INI settings are found and read. IniSettings takes a directory, builds the path
 * of setting.ini inside it, and reads GPIO and PROJ from its SETTING section on every call, giving
 * 0 and "ASDF" when the file, section or key is missing. ParseSettingInteger holds the atoi-style
 * integer rules. DirectoryOfModule and ModuleDirectory derive the executable's directory. On
 * non-Windows builds, FallbackSettingsDirectories and LocateSettingsFile choose between that
 * directory, a per-user directory and /etc.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/executable_path.h"
#include "support/scratch_directory.h"

namespace torvane {
namespace {

using fakes::ScratchDirectory;

// Each test gets a fresh scratch directory. settings is declared after directory, so it is built
// from a directory that already exists, and Write replaces setting.ini there between reads.
class SettingsFile : public ::testing::Test {
 protected:
  void Write(const std::string& content) const { directory.WriteFile("setting.ini", content); }
  ScratchDirectory directory;
  IniSettings settings{directory.String()};
};

TEST_F(SettingsFile, WithoutAFileTheDefaultsApply) {
  EXPECT_EQ(settings.ReadGpioSetting(), 0);
  EXPECT_EQ(settings.ReadProjectSetting(), "ASDF");
}

TEST_F(SettingsFile, GpioIsParsedTheWayAtoiReadsIt) {
  struct Case {
    const char* value;
    int gpio;
  };
  // "1234567890123" reads as 123456789, not INT_MAX, so only the first nine characters of the
  // value reach the parser. "0x1" stops at the x, "+ 1" stops at the space after the sign, and a
  // quoted "1" still reads as 1.
  const Case cases[] = {
      {"1", 1},       {"2", 2},       {"0", 0},   {"", 0},     {"word", 0},   {"  1", 1},
      {"+1", 1},      {"1abc", 1},    {"001", 1}, {"-1", -1},  {"0x1", 0},    {"\"1\"", 1},
      {"+ 1", 0},     {"1 1", 1},     {"12", 12}, {"1234567890123", 123456789},
  };
  for (const Case& c : cases) {
    Write(std::string("[SETTING]\nGPIO=") + c.value + "\n");
    EXPECT_EQ(settings.ReadGpioSetting(), c.gpio) << '"' << c.value << '"';
  }
}

// Out-of-range values are clamped rather than overflowing: "99999999999" gives 2147483647. A sign
// with no digit after it, or two signs, gives 0.
TEST(ParseSettingInteger, AtoiRulesWithoutOverflow) {
  struct Case {
    const char* text;
    int value;
  };
  const Case cases[] = {
      {"\t\n\v\f\r 42x", 42}, {"-", 0},           {"+-1", 0},
      {"-0", 0},              {"2147483647", INT_MAX}, {"99999999999", INT_MAX},
      {"-2147483648", INT_MIN}, {"-99999999999", INT_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSettingInteger(c.text), c.value) << c.text;
}

// Keys outside the SETTING section are ignored, and section and key names match in any letter
// case.
TEST_F(SettingsFile, OnlyTheSettingSectionCountsInAnyLetterCase) {
  Write("[OTHER]\nGPIO=1\nPROJ=Other\n");
  EXPECT_EQ(settings.ReadGpioSetting(), 0);
  EXPECT_EQ(settings.ReadProjectSetting(), "ASDF");

  Write("[OTHER]\nGPIO=5\n[setting]\ngpio=1\nproj=Lower\n");
  EXPECT_EQ(settings.ReadGpioSetting(), 1);
  EXPECT_EQ(settings.ReadProjectSetting(), "Lower");
}

TEST_F(SettingsFile, ProjectTextIsCutAfter99Characters) {
  std::string text;
  for (int i = 0; i < 150; ++i) text.push_back(static_cast<char>('A' + i % 26));
  Write("[SETTING]\nPROJ=" + text + "\n");
  EXPECT_EQ(settings.ReadProjectSetting(), text.substr(0, 99));
}

// Nothing is cached: a rewrite is seen by the next read, and removing the file brings back the
// default.
TEST_F(SettingsFile, EveryReadSeesTheFileAsItIsNow) {
  Write("[SETTING]\nGPIO=1\nPROJ=First\n");
  EXPECT_EQ(settings.ReadGpioSetting(), 1);
  EXPECT_EQ(settings.ReadProjectSetting(), "First");
  Write("[SETTING]\nGPIO=0\nPROJ=Second\n");
  EXPECT_EQ(settings.ReadGpioSetting(), 0);
  EXPECT_EQ(settings.ReadProjectSetting(), "Second");
  std::filesystem::remove(directory.Path() / "setting.ini");
  EXPECT_EQ(settings.ReadProjectSetting(), "ASDF");
}

// path with each '/' written as the platform's separator.
std::string Native(std::string path) {
  std::replace(path.begin(), path.end(), '/', kPathSeparator);
  return path;
}

// In "/torvane" the only separator is at index 0, so the directory is empty. A name with no
// separator comes back unchanged.
TEST(ModulePath, DirectoryIsCutAtTheLastSeparatorOrKeptWhole) {
  EXPECT_EQ(DirectoryOfModule(Native("/opt/torvane/bin/torvane")), Native("/opt/torvane/bin"));
  EXPECT_EQ(DirectoryOfModule(Native("/torvane")), "");
  EXPECT_EQ(DirectoryOfModule("torvane"), "torvane");
  EXPECT_EQ(DirectoryOfModule(""), "");
}

TEST(ModulePath, AModuleNameWithoutSeparatorNamesNoReadableFile) {
  // Such a name is the executable file itself; "<file>/setting.ini" cannot
  // be opened, whatever the executable holds.
  ScratchDirectory directory;
  const auto module = directory.WriteFile("torvane", "[SETTING]\nGPIO=1\nPROJ=Module\n");
  const IniSettings settings(module.string());
  // The path is still built by appending a separator and setting.ini, and both reads then give the
  // defaults.
  EXPECT_EQ(settings.SettingsFilePath(), module.string() + Native("/setting.ini"));
  EXPECT_EQ(settings.ReadGpioSetting(), 0);
  EXPECT_EQ(settings.ReadProjectSetting(), "ASDF");
}

TEST(ModulePath, TheFileLiesNextToTheRunningExecutable) {
  const std::string directory = ExecutableDirectory();
  ASSERT_FALSE(directory.empty());

  // The buffer is compared only when the executable path is shorter than the 260-byte buffer.
  // ModuleDirectory returns the length of the text it wrote.
  char buffer[260];
  const std::size_t length = ModuleDirectory(buffer, sizeof buffer);
  if (ExecutablePath().size() < sizeof buffer) {
    EXPECT_EQ(length, directory.size());
    EXPECT_EQ(std::string(buffer), directory);
  }
  // With room only for the terminator, ModuleDirectory writes an empty string and returns 0.
  char tiny[1] = {'x'};
  EXPECT_EQ(ModuleDirectory(tiny, sizeof tiny), 0u);
  EXPECT_EQ(tiny[0], '\0');

  // Default-built settings look beside the running executable. Its reads are checked only when no
  // setting.ini happens to lie there.
  const IniSettings beside;
  EXPECT_EQ(beside.SettingsFilePath(), directory + Native("/setting.ini"));
  if (!std::filesystem::exists(beside.SettingsFilePath())) {
    EXPECT_EQ(beside.ReadGpioSetting(), 0);
    EXPECT_EQ(beside.ReadProjectSetting(), "ASDF");
  }

  EXPECT_EQ(IniSettings("/some/dir").SettingsFilePath(), "/some/dir" + Native("/setting.ini"));
  // An empty directory gives an empty path rather than "/setting.ini", and reads then give the
  // defaults.
  EXPECT_EQ(IniSettings("").SettingsFilePath(), "");
  EXPECT_EQ(IniSettings("").ReadProjectSetting(), "ASDF");
}

#ifndef _WIN32
// An installed updater can be configured per user or for the machine.
TEST(SettingsLocation, FallbackDirectoriesFollowXdgThenEtc) {
  struct Case {
    const char* xdg;
    const char* home;
    std::vector<std::string> directories;
  };
  // XDG_CONFIG_HOME is used only when it is an absolute path, otherwise HOME/.config. /etc/torvane
  // always comes last, and it stands alone when HOME is unset or empty.
  const Case cases[] = {
      {"/x/config", "/home/u", {"/x/config/torvane", "/etc/torvane"}},
      {nullptr, "/home/u", {"/home/u/.config/torvane", "/etc/torvane"}},
      {"", "/home/u", {"/home/u/.config/torvane", "/etc/torvane"}},
      {"relative/config", "/home/u", {"/home/u/.config/torvane", "/etc/torvane"}},
      {nullptr, nullptr, {"/etc/torvane"}},
      {nullptr, "", {"/etc/torvane"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FallbackSettingsDirectories(c.xdg, c.home), c.directories)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

// Files are added from the lowest place to the highest, so each new file wins over those before
// it.
TEST(SettingsLocation, TheExecutablesDirectoryComesFirstThenTheFirstFallbackWithAFile) {
  ScratchDirectory scratch;
  const std::string beside = (scratch.Path() / "bin").string();
  const std::string user = (scratch.Path() / "user").string();
  const std::string machine = (scratch.Path() / "etc").string();
  for (const auto& d : {beside, user, machine}) std::filesystem::create_directory(d);
  const std::vector<std::string> fallbacks = {user, machine};

  // With no file in any place, the path beside the executable is returned.
  EXPECT_EQ(LocateSettingsFile(beside, fallbacks), beside + "/setting.ini") << "no file anywhere";
  scratch.WriteFile("etc/setting.ini", "[SETTING]\nPROJ=Machine\n");
  EXPECT_EQ(LocateSettingsFile(beside, fallbacks), machine + "/setting.ini");
  scratch.WriteFile("user/setting.ini", "[SETTING]\nPROJ=User\n");
  EXPECT_EQ(LocateSettingsFile(beside, fallbacks), user + "/setting.ini");
  scratch.WriteFile("bin/setting.ini", "[SETTING]\nPROJ=Beside\n");
  EXPECT_EQ(LocateSettingsFile(beside, fallbacks), beside + "/setting.ini");
}
#endif

}  // namespace
}  // namespace torvane
