// The command line over several emulated cameras: choosing one, updating
// all, backups, their comparison with the camera and their restore, and
// JSON lines from an update.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/flash_write_guard.h"
#include "app/frontends/cli/command_line.h"
#include "app/flash_backup.h"
#include "app/frontends/cli/views.h"
#include "app/outcome.h"
#include "app/sha256.h"
#include "emulator/emulated_camera.h"
#include "support/recording_sleeper.h"
#include "support/scratch_directory.h"
#include "cli_run.h"

namespace torvane {
namespace {

using namespace clitest;

using fakes::ScratchDirectory;
// Builds a label for SCOPED_TRACE by appending each argument and a space, so {"--device", "2"}
// gives "--device 2 " and an empty list gives "".
std::string Joined(const Args& args) {
  std::string text;
  for (const std::string& arg : args) text += arg + ' ';
  return text;
}

// Request lines of a trace file (everything but comments and waits).
int RequestLines(const std::filesystem::path& trace) {
  // A trace file that was never written fails to open, the loop reads nothing and the count is 0,
  // so "not touched" also holds when no trace was produced.
  std::ifstream in(trace);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    // Empty lines, lines starting with '#' and lines with the prefix "SLEEP" are skipped; for
    // example "# open", "SLEEP 5" and "GET 1" count as 1.
    if (!line.empty() && line[0] != '#' && line.rfind("SLEEP", 0) != 0) ++count;
  }
  return count;
}

// A strict reader for one JSON value; enough to check that each output line
// is one well-formed object and to pick out its top-level members.
class JsonReader {
 public:
  // Only a reference to the text is kept, so the string must outlive the reader; in JsonLines the
  // line lives until the end of its loop pass.
  explicit JsonReader(const std::string& text) : text_(text) {}

  // The members of one object filling the whole text, each as its raw JSON
  // text (strings without their quotes, so "null" and null read alike);
  // false when the text is not that.
  bool ReadObject(std::map<std::string, std::string>* members) {
    // Leading and trailing whitespace is allowed, but pos_ must then reach the end, so any text
    // after the closing brace rejects the line.
    SkipSpace();
    if (!Object(members)) return false;
    SkipSpace();
    return pos_ == text_.size();
  }

 private:
  // The cast to unsigned char keeps std::isspace defined for bytes above 0x7F.
  void SkipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // Whitespace is skipped before the match, so every token may be preceded by spaces, as in "{
  // \"a\" : 1 }".
  bool Take(char c) {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Fails on a missing opening quote, on an unterminated string (the loop runs off the end and the
  // final Take finds no quote), on a raw control character and on an escape whose letter is not
  // one JSON allows.
  bool String(std::string* value) {
    if (!Take('"')) return false;
    value->clear();
    while (pos_ < text_.size() && text_[pos_] != '"') {
      const char c = text_[pos_++];
      // JSON forbids unescaped characters below 0x20 inside a string, so a raw tab or newline
      // rejects the line.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (pos_ >= text_.size()) return false;
        const char e = text_[pos_++];
        if (e == 'u') {
          if (pos_ + 4 > text_.size()) return false;
          pos_ += 4;
        } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
          return false;
        }
      }
      *value += c;
    }
    return Take('"');
  }
  // Returns the raw text of one value: strings lose their quotes through String, while objects,
  // integers and the three words keep the text exactly as written, which lets tests compare nested
  // objects such as "outcomes" as strings.
  bool Value(std::string* raw) {
    SkipSpace();
    const std::size_t start = pos_;
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') return String(raw);
    // A nested object is fully parsed for well-formedness, but its members are thrown away; only
    // its raw text ends up in raw.
    if (c == '{') {
      std::map<std::string, std::string> ignored;
      if (!Object(&ignored)) return false;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      // Only a sign or digit followed by digits is read, so a fraction or an exponent leaves a '.'
      // or 'e' that the next Take cannot match, and the line is rejected; arrays fall through to
      // the word branch and fail too.
      ++pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    } else {
      bool matched = false;
      for (const char* word : {"null", "true", "false"}) {
        const std::string w(word);
        // A prefix comparison: text such as "nullx" matches "null" here and is then rejected by
        // whatever expects a ',' or '}' next.
        if (text_.compare(pos_, w.size(), w) == 0) {
          pos_ += w.size();
          matched = true;
          break;
        }
      }
      if (!matched) return false;
    }
    *raw = text_.substr(start, pos_ - start);
    return true;
  }
  // "{}" gives an empty map; a trailing comma fails because String then finds no opening quote.
  bool Object(std::map<std::string, std::string>* members) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    do {
      std::string key;
      std::string value;
      if (!String(&key) || !Take(':') || !Value(&value)) return false;
      // emplace returns false for a key that is already present, so an object with a duplicate
      // member is not well-formed here.
      if (!members->emplace(key, value).second) return false;
    } while (Take(','));
    // The loop continues only while a comma follows a member, so the object must then close with
    // '}'.
    return Take('}');
  }

  // A reference, not a copy: see the constructor.
  const std::string& text_;
  std::size_t pos_ = 0;
};

// Splits the output at newlines and parses each line as one object; a trailing newline yields no
// extra empty line, but a blank line inside the output fails the expectation.
std::vector<std::map<std::string, std::string>> JsonLines(const std::string& out) {
  std::vector<std::map<std::string, std::string>> objects;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::map<std::string, std::string> members;
    EXPECT_TRUE(JsonReader(line).ReadObject(&members)) << "not one JSON object: " << line;
    // The map is kept even when parsing failed, so the count of objects still equals the count of
    // lines and later size checks report the real line count.
    objects.push_back(members);
  }
  return objects;
}

TEST(CliBackup, BackupUpdateRestoreGivesBackTheOriginalFlash) {
  // Each programming path: the download on Ax and 8x, host programming for
  // flash kind 6 on 8x.
  const char* specs[] = {"chip=0xa3", "chip=0x85,part=0x7c", "chip=0x85,part=0x80",
                         "chip=0xa3,binding=tunnel"};
  // Each spec gets its own scratch directory, so the camera image starts from its factory contents
  // for every spec.
  for (const char* spec : specs) {
    SCOPED_TRACE(spec);
    ScratchDirectory directory;
    const auto camera = directory.Path() / "camera.bin";
    const auto backup = directory.Path() / "backup.bin";
    // The image file is what carries the camera's flash across the three separate runs of backup,
    // update and restore.
    const std::string simulate = "--simulate=" + std::string(spec) + ",image=" + camera.string();

    // Taking the backup also creates the image, so the image is read only after this run.
    const CliRun taken = RunCommand({"backup", backup.string(), simulate});
    ASSERT_EQ(taken.status, kExitSuccess) << taken.err;
    const Bytes original = ReadBytes(camera);
    // 0x10000 is 65536 bytes, the size every flash and backup in these tests has.
    ASSERT_EQ(original.size(), 0x10000u);
    EXPECT_EQ(ReadBytes(backup), original);
    EXPECT_NE(taken.out.find("sha256: " + Sha256Hex(original)), std::string::npos) << taken.out;
    EXPECT_NE(taken.out.find("version: 0x"), std::string::npos) << taken.out;

    const CliRun updated = RunCommand({"update", simulate});
    ASSERT_EQ(updated.status, kExitSuccess) << updated.out;
    // Requires the update to change the flash; otherwise restore returning it to the original
    // would prove nothing.
    ASSERT_NE(ReadBytes(camera), original);

    // The option comes before the command here, so the order of options and command is not fixed.
    const CliRun restored = RunCommand({simulate, "restore", backup.string()});
    EXPECT_EQ(restored.status, kExitSuccess) << restored.out << restored.err;
    EXPECT_EQ(ReadBytes(camera), original);
  }
}

// Without --force the existing file stays as it was and no request reaches the camera; with
// --force the backup replaces it.
TEST(CliBackup, AnExistingFileIsReplacedOnlyWithForce) {
  ScratchDirectory directory;
  const auto trace = directory.Path() / "trace.txt";
  const auto kept = directory.WriteFile("kept.bin", "not a flash");
  // The trace records the camera requests of this run, for the check that none were made.
  const CliRun refused = RunCommand({"backup", kept.string(), "--simulate", "--trace", trace.string()});
  EXPECT_EQ(refused.status, kExitFailure);
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
  // The refused run must leave all eleven bytes of the file as they were.
  EXPECT_EQ(ReadBytes(kept), Bytes({'n', 'o', 't', ' ', 'a', ' ', 'f', 'l', 'a', 's', 'h'}));
  EXPECT_EQ(RequestLines(trace), 0) << "the camera is not touched";

  // No trace here: this run only checks the replacement.
  const CliRun forced = RunCommand({"backup", kept.string(), "--force", "--simulate"});
  EXPECT_EQ(forced.status, kExitSuccess) << forced.err;
  EXPECT_EQ(ReadBytes(kept).size(), 0x10000u);
  // A successful write must not leave the ".partial" file next to the backup.
  EXPECT_FALSE(std::filesystem::exists(kept.string() + ".partial"));
}

// Both specs make the read fail; neither the backup nor its ".partial" may exist afterwards.
TEST(CliBackup, AFailedReadWritesNoFile) {
  ScratchDirectory directory;
  const auto backup = directory.Path() / "backup.bin";
  // The directory is shared by both specs, so a file left by the first spec would also show up in
  // the second spec's checks.
  for (const char* spec : {"--simulate=unplug=12", "--simulate=binding=none"}) {
    SCOPED_TRACE(spec);
    const CliRun run = RunCommand({"backup", backup.string(), spec});
    EXPECT_EQ(run.status, kExitFailure);
    EXPECT_FALSE(run.err.empty());
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_FALSE(std::filesystem::exists(backup.string() + ".partial"));
  }
}

TEST(CliBackup, UpdateTakesTheBackupFirstAndStopsWhenItCannot) {
  ScratchDirectory directory;
  const auto camera = directory.Path() / "camera.bin";
  const auto backup = directory.Path() / "backup.bin";
  const std::string simulate = "--simulate=image=" + camera.string();
  RunCommand({"info", simulate});  // lays down the factory flash
  const Bytes original = ReadBytes(camera);

  // Here the backup is an option of update, not a command of its own.
  const CliRun run = RunCommand({"update", "--backup", backup.string(), simulate});
  EXPECT_EQ(run.status, kExitSuccess) << run.err;
  EXPECT_EQ(ReadBytes(backup), original);
  EXPECT_NE(ReadBytes(camera), original);
  // rfind at position 0 is a prefix test: the output must begin with the backup's file and SHA-256
  // lines, ahead of anything from the update.
  EXPECT_EQ(run.out.rfind("file: " + backup.string() + "\nsha256: " + Sha256Hex(original), 0), 0u)
      << run.out;

  // The file exists now: the second update stops before it writes anything.
  const Bytes updated = ReadBytes(camera);
  // Putting the factory flash back means the camera would take the update again; only the existing
  // backup file can then stop it.
  WriteBytes(camera, original);
  const CliRun again = RunCommand({"update", "--backup", backup.string(), simulate});
  EXPECT_EQ(again.status, kExitFailure);
  EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
  // The refusal comes before any write, so the camera still holds the original bytes and nothing
  // is printed on standard output.
  EXPECT_EQ(ReadBytes(camera), original);
  EXPECT_EQ(again.out, "");
}

TEST(CliRestore, AFileThatDoesNotFitTheCameraIsRefusedBeforeAnyWrite) {
  const Bytes ax = emulator::FactoryFlash(0xA3, 0x89, 0x12801);
  const Bytes x8 = emulator::FactoryFlash(0x85, 0x55, 0x12800);
  Bytes badType = x8;
  badType[0x501F] = 0x02;  // no flash kind writes 2
  Bytes pending = x8;
  pending[0] = 0xF5;
  Bytes halfMarker = ax;
  halfMarker[1] = 0xFF;
  // reason is a piece of text that standard error must contain; the three sizes all expect the
  // flash size 65536 to be named.
  struct Case {
    const char* name;
    Bytes file;
    const char* chip;
    const char* reason;
  };
  const Case cases[] = {
      {"short", Bytes(100, 0x55), "0x85", "65536"},
      {"long", Bytes(0x10001, 0x55), "0x85", "65536"},
      {"empty", Bytes(), "0x85", "65536"},
      {"Ax copy on an 8x camera", ax, "0x85", "0x55"},
      {"8x copy on an Ax camera", x8, "0xa3", "0x89 0x16"},
      {"unconfirmed download", pending, "0x85", "0xf5"},
      {"half the Ax marker", halfMarker, "0xa3", "0xff"},
      {"unknown flash-type byte", badType, "0x85", "0x501f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    const auto camera = directory.Path() / "camera.bin";
    const auto file = directory.Path() / "copy.bin";
    const auto trace = directory.Path() / "trace.txt";
    const std::string simulate = "--simulate=chip=" + std::string(c.chip) + ",image=" + camera.string();
    // Creates the camera's image at the chip given in the case, so "before" is that camera's
    // factory flash.
    RunCommand({"info", simulate});
    const Bytes before = ReadBytes(camera);
    WriteBytes(file, c.file);

    // Every case must fail with its reason and leave the camera image byte for byte as it was.
    const CliRun run = RunCommand({"restore", file.string(), simulate, "--trace", trace.string()});
    EXPECT_EQ(run.status, kExitFailure);
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(ReadBytes(camera), before);
    // Only files of the wrong size must leave the trace without requests; files of the right size
    // are checked only for an unchanged camera.
    if (c.file.size() != 0x10000) {
      EXPECT_EQ(RequestLines(trace), 0) << "the camera is not touched";
    }
  }
}

// CompareFlash gives the lowest differing address, or none, and the number of differing bytes,
// with bytes past the end of a shorter file counted as differing.
TEST(FlashCompare, FirstDifferingAddressAndCount) {
  const Bytes flash = emulator::FactoryFlash(0xA3, 0x89, 0x12801);
  // XOR with 0xFF always changes a byte, so each listed address counts exactly once.
  const auto changed = [&](std::initializer_list<std::size_t> addresses) {
    Bytes bytes = flash;
    for (std::size_t a : addresses) bytes[a] ^= 0xFF;
    return bytes;
  };
  Bytes inverted = flash;
  // Inverting every byte changes all 0x10000 of them, so the first difference is 0 and the count
  // is 0x10000.
  for (std::uint8_t& b : inverted) b = static_cast<std::uint8_t>(~b);
  // For "first of several" the addresses are unsorted, and the lowest, 0x1234, is expected; a
  // half-length file gives first 0x8000 and count 0x8000, and an empty file gives first 0 and
  // count 0x10000.
  const struct {
    const char* name;
    Bytes file;
    std::optional<std::uint32_t> first;
    std::size_t count;
  } cases[] = {
      {"equal", flash, std::nullopt, 0},
      {"address 0", changed({0}), 0x0000, 1},
      {"last address", changed({0xFFFF}), 0xFFFF, 1},
      {"first of several", changed({0x6010, 0x1234, 0xFFFF}), 0x1234, 3},
      {"every byte", inverted, 0x0000, 0x10000},
      {"file shorter", Bytes(flash.begin(), flash.begin() + 0x8000), 0x8000, 0x8000},
      {"empty file", Bytes{}, 0x0000, 0x10000},
  };
  // firstAddress is optional, so "equal" expects nullopt rather than any address.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FlashDifference difference = CompareFlash(flash, c.file);
    EXPECT_EQ(difference.firstAddress, c.first);
    EXPECT_EQ(difference.count, c.count);
  }
}

// Each case runs verify twice, as text and as JSON, and both runs must leave the camera's image
// unchanged.
TEST(CliVerify, ComparesTheFlashWithAFileAndWritesNothing) {
  struct Case {
    const char* name;
    std::vector<std::size_t> changed;  // addresses of the flash changed in the file
    int status;
    std::vector<std::string> out;      // lines the output holds
  };
  // FILE in an expected line stands for the compared file's path and is replaced in the loop
  // below.
  const Case cases[] = {
      {"equal", {}, kExitSuccess, {"flash equals FILE"}},
      {"one byte", {0x1234}, kExitFailure,
       {"flash differs from FILE", "first-difference: 0x1234", "differing-bytes: 1"}},
      {"address 0 first of three", {0xFFFF, 0x0000, 0x6010}, kExitFailure,
       {"first-difference: 0x0000", "differing-bytes: 3"}},
      {"last address", {0xFFFF}, kExitFailure, {"first-difference: 0xffff", "differing-bytes: 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    const auto camera = directory.Path() / "camera.bin";
    const auto file = directory.Path() / "file.bin";
    const std::string simulate = "--simulate=image=" + camera.string();
    RunCommand({"info", simulate});  // lays down the factory flash
    const Bytes flash = ReadBytes(camera);
    ASSERT_EQ(flash.size(), 0x10000u);
    Bytes compared = flash;
    // XOR with 0x5A changes each listed byte, so the count of differences equals the number of
    // addresses.
    for (std::size_t a : c.changed) compared[a] ^= 0x5A;
    WriteBytes(file, compared);

    const CliRun run = RunCommand({"verify", file.string(), simulate});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // line is taken by value, so replacing FILE changes only this copy and not the case.
    for (std::string line : c.out) {
      if (const auto at = line.find("FILE"); at != std::string::npos) {
        line.replace(at, 4, file.string());
      }
      // Appending "\n" makes the match reach the end of a line, so "differing-bytes: 1" cannot
      // match "differing-bytes: 10".
      EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line << "\n" << run.out;
    }
    // The SHA-256 is the camera's flash.
    EXPECT_NE(run.out.find("sha256: " + Sha256Hex(flash) + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(ReadBytes(camera), flash);

    // In JSON mode the whole output must be exactly one object, with the same status as the text
    // run.
    const CliRun json = RunCommand({"verify", "--json", file.string(), simulate});
    EXPECT_EQ(json.status, c.status);
    const auto objects = JsonLines(json.out);
    ASSERT_EQ(objects.size(), 1u) << json.out;
    const auto& object = objects[0];
    EXPECT_EQ(object.at("type"), "verify");
    EXPECT_EQ(object.at("file"), file.string());
    // Booleans come back as their raw words "true" and "false".
    EXPECT_EQ(object.at("equal"), c.changed.empty() ? "true" : "false");
    EXPECT_EQ(object.at("differing-bytes"), std::to_string(c.changed.size()));
    // first-difference must be null exactly when no byte was changed.
    EXPECT_EQ(object.at("first-difference") == "null", c.changed.empty());
    EXPECT_EQ(object.at("sha256"), Sha256Hex(flash));
    EXPECT_EQ(object.at("version"), "0x12801");
    EXPECT_EQ(ReadBytes(camera), flash);
  }
}

// Failures of the file are found before the camera is opened; failures of the camera are found
// after, so only the first two cases require an empty trace.
TEST(CliVerify, AFileOrCameraThatCannotBeReadFailsWithoutWriting) {
  ScratchDirectory directory;
  const auto camera = directory.Path() / "camera.bin";
  const auto trace = directory.Path() / "trace.txt";
  const std::string simulate = "--simulate=image=" + camera.string();
  RunCommand({"info", simulate});
  const Bytes flash = ReadBytes(camera);
  const auto good = directory.Path() / "good.bin";
  WriteBytes(good, flash);
  const auto shorter = directory.Path() / "short.bin";
  WriteBytes(shorter, Bytes(flash.begin(), flash.begin() + 100));
  // The two untouched cases come first, so their trace check cannot read requests left by a run
  // that did open a camera.
  const struct {
    const char* name;
    Args args;
    bool cameraTouched;
  } cases[] = {
      {"file too short", {"verify", shorter.string(), simulate}, false},
      {"no such file", {"verify", (directory.Path() / "none.bin").string(), simulate}, false},
      {"camera unplugged", {"verify", good.string(), simulate + ",unplug=12"}, true},
      {"no camera", {"verify", good.string(), "--simulate=binding=none"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = c.args;
    // Each run writes to the same trace path.
    args.insert(args.end(), {"--trace", trace.string()});
    const CliRun run = RunCommand(args);
    EXPECT_EQ(run.status, kExitFailure);
    EXPECT_EQ(run.out, "");
    // Every failure message starts with the program and command prefix, and nothing goes to
    // standard output.
    EXPECT_EQ(run.err.rfind("torvane-cli: verify: ", 0), 0u) << run.err;
    if (!c.cameraTouched) {
      EXPECT_EQ(RequestLines(trace), 0) << "the camera is not touched";
    }
    EXPECT_EQ(ReadBytes(camera), flash);
  }
}

// The copy holds the second camera's flash, so verify succeeds only when that camera is the one
// compared.
TEST(CliVerify, DeviceChoosesTheCameraCompared) {
  ScratchDirectory directory;
  const auto first = directory.Path() / "first.bin";
  const auto second = directory.Path() / "second.bin";
  const Args cameras = {"--simulate=chip=0x85,image=" + first.string(),
                        "--simulate=chip=0xa3,image=" + second.string()};
  // Listing lays down the factory flash of both cameras.
  RunCommand({"list", cameras[0], cameras[1]});
  const auto copy = directory.Path() / "copy.bin";
  WriteBytes(copy, ReadBytes(second));
  // With no choice verify fails, since there are two cameras; device 1 fails because its flash
  // differs; family ax picks the second camera, the one with chip 0xa3.
  const struct {
    Args choice;
    int status;
  } cases[] = {
      {{}, kExitFailure},
      {{"--device", "1"}, kExitFailure},
      {{"--device", "2"}, kExitSuccess},
      {{"--family", "ax"}, kExitSuccess},
      {{"--device", "3"}, kExitFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.choice));
    Args args = {"verify", copy.string(), cameras[0], cameras[1]};
    args.insert(args.end(), c.choice.begin(), c.choice.end());
    EXPECT_EQ(RunCommand(args).status, c.status);
  }
}

TEST(CliCameras, DeviceAndFamilyChooseWhichCameraIsUpdated) {
  struct Case {
    Args choice;
    int status;
    bool firstChanges;
    bool secondChanges;
  };
  const Case cases[] = {
      // Both take the update: nothing is written until one is named.
      {{}, kExitFailure, false, false},
      {{"--device", "2"}, kExitSuccess, false, true},
      {{"--device=1"}, kExitSuccess, true, false},
      {{"--device", "Emulated camera 2"}, kExitSuccess, false, true},
      {{"--device", "3"}, kExitFailure, false, false},
      {{"--device", "no such camera"}, kExitFailure, false, false},
      {{"--family", "ax"}, kExitSuccess, false, true},
      {{"--family=8x"}, kExitSuccess, true, false},
      {{"--family", "6x"}, kExitFailure, false, false},
      {{"--device", "1", "--family", "ax"}, kExitFailure, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.choice));
    ScratchDirectory directory;
    const auto first = directory.Path() / "first.bin";
    const auto second = directory.Path() / "second.bin";
    Args args = {"update", "--simulate=chip=0x85,image=" + first.string(),
                 "--simulate=chip=0xa3,image=" + second.string()};
    // Listing both cameras creates their images before the bytes are read.
    RunCommand({"list", args[1], args[2]});
    const Bytes firstBefore = ReadBytes(first);
    const Bytes secondBefore = ReadBytes(second);
    args.insert(args.end(), c.choice.begin(), c.choice.end());
    const CliRun run = RunCommand(args);
    EXPECT_EQ(run.status, c.status) << run.out;
    // Whether each image changed is compared with what the case expects.
    EXPECT_EQ(ReadBytes(first) != firstBefore, c.firstChanges);
    EXPECT_EQ(ReadBytes(second) != secondBefore, c.secondChanges);
  }
}

// A camera with two capture nodes is one line of list, and the numbers run
// on without a gap; --device N is the camera list shows as N, and a number
// past them (however large) is said to name no camera.
TEST(CliCameras, ListNumbersCamerasWithoutGapsAndDeviceFollowsThem) {
  // The first camera has two capture interfaces; it must still appear as one camera, numbered 1,
  // with the other numbered 2.
  ScratchDirectory directory;
  const auto first = directory.Path() / "first.bin";
  const auto second = directory.Path() / "second.bin";
  const Args cameras = {"--simulate=interfaces=2,chip=0x85,image=" + first.string(),
                        "--simulate=chip=0xa3,image=" + second.string()};
  Args list = {"list"};
  list.insert(list.end(), cameras.begin(), cameras.end());
  const CliRun listed = RunCommand(list);
  ASSERT_EQ(listed.status, kExitSuccess) << listed.err;
  EXPECT_EQ(listed.out.rfind("1: ", 0), 0u) << listed.out;
  EXPECT_TRUE(Contains(listed.out, "\n2: Emulated camera 2")) << listed.out;
  // Three interfaces in all, but no third entry.
  EXPECT_FALSE(Contains(listed.out, "\n3: ")) << listed.out;
  // The JSON form of list carries the same number as the text line.
  const CliRun json = RunCommand({"list", "--json", cameras[0], cameras[1]});
  EXPECT_TRUE(Contains(json.out, "{\"number\": 2, \"name\": \"Emulated camera 2\"")) << json.out;

  // A number past the cameras, even one beyond any integer type, must be reported as naming no
  // camera; 0 is a usage error.
  const struct {
    const char* device;
    int status;
    const char* out;  // in info's output
    const char* err;
  } cases[] = {
      {"1", kExitSuccess, "chip-id: 0x85", ""},
      {"2", kExitSuccess, "chip-id: 0xa3", ""},
      {"3", kExitFailure, "", "--device 3: there is no camera 3; 2 cameras are attached"},
      {"99999999999999999999999", kExitFailure, "",
       "there is no camera 99999999999999999999999; 2 cameras are attached"},
      {"0", kExitUsage, "", "devices are numbered from 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    const CliRun run = RunCommand({"info", "--device", c.device, cameras[0], cameras[1]});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(Contains(run.out, c.out)) << run.out;
    EXPECT_TRUE(Contains(run.err, c.err)) << run.err;
  }
  // The update takes the camera list numbers 2, and only it.
  const Bytes firstBefore = ReadBytes(first);
  const Bytes secondBefore = ReadBytes(second);
  // The number given to update is the one list showed, so only the second image may change.
  const CliRun update = RunCommand({"update", "--device", "2", cameras[0], cameras[1]});
  EXPECT_EQ(update.status, kExitSuccess) << update.err;
  EXPECT_EQ(ReadBytes(first), firstBefore);
  EXPECT_NE(ReadBytes(second), secondBefore);
}

// completed is the number of "completed" status lines in the output, one for each camera that
// finished its update.
TEST(CliCameras, AllUpdatesEveryCameraAndSucceedsOnlyWhenEachCompleted) {
  struct Case {
    std::vector<const char*> specs;
    int status;
    int completed;
  };
  const Case cases[] = {
      {{"chip=0xa3", "chip=0x85"}, kExitSuccess, 2},
      // 0x61: version 0x9001, not updated; the two others are, and none failed.
      {{"chip=0xa3", "chip=0x61", "chip=0x85"}, kExitSuccess, 2},
      {{"chip=0x61", "chip=0x61"}, kExitFinished, 0},
      {{"chip=0xa3", "chip=0x85,unplug=30"}, kExitFailure, 1},
      {{"chip=0x30", "bind=fail", "chip=0x85"}, kExitSuccess, 1},    // only one camera qualifies
      {{"chip=0x30"}, kExitFailure, 0},
      // Two VideoControl interfaces, one camera: updated once.
      {{"interfaces=2", "chip=0x85"}, kExitSuccess, 2},
      {{"interfaces=2,chip=0x30", "chip=0x85,interfaces=2"}, kExitSuccess, 1},
  };
  for (const Case& c : cases) {
    Args args = {"update", "--all"};
    // Each spec becomes its own --simulate option, and each such option adds a camera.
    for (const char* spec : c.specs) args.push_back(std::string("--simulate=") + spec);
    SCOPED_TRACE(Joined(args));
    const CliRun run = RunCommand(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    int completed = 0;
    // The search resumes one character past each match, so every "completed" status line is
    // counted once.
    for (std::size_t at = run.out.find(StatusLine(texts::kCompleted)); at != std::string::npos;
         at = run.out.find(StatusLine(texts::kCompleted), at + 1)) {
      ++completed;
    }
    EXPECT_EQ(completed, c.completed) << run.out;
  }
}

// Every line but the last must be a status object with "text" or a progress object with "percent";
// the last is the result.
TEST(CliJson, UpdateWritesOneObjectPerLineEndingWithTheResult) {
  struct Case {
    Args args;
    const char* outcome;
    int status;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {{"update", "--json", "--simulate=chip=0x85"}, "completed", kExitSuccess, "0x12800",
       "0x13201"},
      {{"--json", "--simulate=chip=0x61", "update"}, "not-qualified", kExitFinished, "0x9001",
       "0x9001"},
      {{"update", "--json", "--simulate=binding=none"}, "no-camera", kExitFailure, "null", "null"},
      {{"update", "--json", "--simulate=readblock=0"}, "first-block-failed", kExitFailure, "null",
       "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const CliRun run = RunCommand(c.args);
    EXPECT_EQ(run.status, c.status);
    const auto objects = JsonLines(run.out);
    ASSERT_FALSE(objects.empty());
    // i + 1 < size leaves out the last object, which is checked as the result below.
    for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
      const std::string type = objects[i].at("type");
      EXPECT_TRUE(type == "status" || type == "progress") << type;
      EXPECT_EQ(objects[i].count(type == "status" ? "text" : "percent"), 1u);
    }
    const auto& result = objects.back();
    EXPECT_EQ(result.at("type"), "result");
    EXPECT_EQ(result.at("outcome"), c.outcome);
    // The exit status in the result is its integer written out, such as "0" for success.
    EXPECT_EQ(result.at("exit-status"), std::to_string(c.status));
    EXPECT_EQ(result.at("version-before"), c.before);
    EXPECT_EQ(result.at("version-after"), c.after);
    // With no camera there is nothing to describe; otherwise "camera" is a nested object whose raw
    // text holds the chip id and flash code.
    if (std::string(c.outcome) != "no-camera") {
      EXPECT_NE(result.at("camera").find("\"chip-id\": \"0x"), std::string::npos);
      EXPECT_NE(result.at("camera").find("\"flash-code\""), std::string::npos);
    }
  }
}

// With --all, each camera reports its own result in order, and a summary object ends the output.
TEST(CliJson, EveryCameraOfAllReportsItsOwnResult) {
  const CliRun run =
      RunCommand({"update", "--all", "--json", "--simulate=chip=0xa3", "--simulate=chip=0x61"});
  EXPECT_EQ(run.status, kExitSuccess);
  const auto objects = JsonLines(run.out);
  std::vector<std::string> outcomes;
  for (const auto& object : objects) {
    // Only result objects are collected; status and progress lines are left out.
    if (object.at("type") == "result") outcomes.push_back(object.at("outcome"));
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"completed", "not-qualified"}));
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back().at("type"), "summary");
  EXPECT_EQ(objects.back().at("exit-status"), "0");
  // The outcome counts are compared as raw nested-object text, so the member order and spacing of
  // the output are fixed by this check.
  EXPECT_EQ(objects.back().at("outcomes"), "{\"completed\": 1, \"not-qualified\": 1}");
}

// Each argument list is wrong for its command: a bad or missing value, a missing or extra file, or
// an option the command does not take.
TEST(CliUsage, CameraOptionsAndCommandsRefuseWhatDoesNotBelong) {
  const Args cases[] = {
      {"update", "--family", "7x"},
      {"update", "--family"},
      {"update", "--device", "0"},
      {"update", "--device"},
      {"info", "--all"},
      {"backup"},
      {"restore"},
      {"backup", "a.bin", "b.bin"},
      {"info", "--backup", "a.bin"},
      {"update", "--all", "--backup", "a.bin"},
      {"update", "--all", "--device", "2"},
      {"update", "--force"},
      {"verify"},
      {"verify", "a.bin", "b.bin"},
      {"verify", "a.bin", "--force"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(Joined(args));
    Args withDevices = args;
    // A camera is present, so a refusal comes from the arguments alone.
    withDevices.push_back("--simulate");
    const CliRun run = RunCommand(withDevices);
    // A usage error ends with the usage status before anything reaches standard output.
    EXPECT_EQ(run.status, kExitUsage) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// NO_COLOR is no reason to drop the bar: it has no colour.
TEST(CliOutput, AProgressBarOnlyOnATerminalThatIsNotDumb) {
  // A bar is wanted only on a terminal whose TERM is not "dumb"; an unset TERM (nullptr) on a
  // terminal still gets the bar.
  const struct {
    bool terminal;
    const char* term;
    bool bar;
  } cases[] = {
      {true, "xterm", true}, {true, nullptr, true},   {false, "xterm", false},
      {true, "dumb", false}, {false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term ? c.term : "(unset)") + (c.terminal ? " terminal" : ""));
    // The label names the TERM value, or "(unset)", and adds " terminal" when output goes to a
    // terminal.
    EXPECT_EQ(ProgressBarWanted(c.terminal, c.term), c.bar);
  }
}

// The notice a request to end gets during a write goes on a line of its
// own: beside a bar, whose line is open (redrawn with a carriage return),
// it ends that line first.
TEST(CliOutput, TheRequestNoticeStartsItsOwnLineBesideABar) {
  // The notice ends with its own newline in both forms.
  const std::string notice = "torvane-cli: finishing the write to the camera's flash first; the "
                             "program ends after it\n";
  // With a bar, the notice gets a leading newline that ends the open bar line; without one it is
  // printed as it is.
  EXPECT_EQ(SystemFlashWriteGuard::RequestNotice("torvane-cli", true), "\n" + notice);
  EXPECT_EQ(SystemFlashWriteGuard::RequestNotice("torvane-cli", false), notice);
}

// The digests cover the empty message, a short one, a 56-byte one whose padding needs a second
// block, and a million bytes spread over many blocks.
TEST(Sha256, KnownDigests) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Each character of the message becomes one byte of input.
    const Bytes bytes(c.message.begin(), c.message.end());
    EXPECT_EQ(Sha256Hex(bytes), c.digest) << c.message.size() << " bytes";
  }
}

}  // namespace
}  // namespace torvane
