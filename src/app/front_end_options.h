// The options both programs take (torvane-cli and the dialog, torvane), as
// one table: the parser and each program's usage text are made from it.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace torvane {

struct FrontEndOptions {
  std::string command;                // the command line's command; empty for the dialog
  std::string operand;                // the command's FILE (backup, restore)
  std::vector<std::string> simulate;  // one SPEC per --simulate, in order
  bool simulateGiven = false;
  bool virtualTime = false;  // only with --simulate
  std::string traceFile;
  std::string settingsDir;
  std::string device;                 // --device N|PATH
  std::string family;                 // --family 6x|9x|8x|ax
  std::string backupFile;             // update --backup FILE
  bool all = false;                   // update --all
  std::string jobsText;               // update --all --jobs N, as given
  unsigned jobs = 1;                  // its value, once parsed
  bool allowReinstall = false;        // update --allow-reinstall
  bool force = false;                 // replace an existing backup file
  std::string descriptorsFile;        // topology: a saved descriptors file
  bool json = false;
  bool help = false;
  bool version = false;
};

enum class OptionValue { None, Optional, Required };

// The most cameras update --all --jobs updates at once.
inline constexpr unsigned kMaxJobs = 16;

struct FrontEndOption {
  const char* name;        // "--trace"
  const char* shortName;   // "-h", or null
  OptionValue value;
  const char* valueName;   // "FILE", shown in the usage text
  // The usage text's description; '\n' continues it on the next line.
  const char* help;
  // Said when a required value is missing or empty.
  const char* missingValue;
  bool commandLineOnly;    // not listed in the dialog's usage
  // The one command the option belongs to (a usage error with any other),
  // or null.
  const char* command = nullptr;
};

// A command a program takes, with the one argument it needs, if any.
struct CommandSpec {
  const char* name;
  const char* operand;     // "FILE", or null
  const char* help;
};

// Every option, in the order the usage texts list them.
std::span<const FrontEndOption> FrontEndOptionTable();

// The options' lines of a usage text, from the table.
std::string OptionsUsage(bool commandLine);

// Options may stand before or after the command. commands lists the
// commands a program takes (empty: none, the dialog, which then refuses the
// command line's own options); without one of them the program is given
// none. False with a message naming the culprit on a usage error.
bool ParseFrontEndArguments(const std::vector<std::string>& args,
                            std::span<const CommandSpec> commands, FrontEndOptions* options,
                            std::string* error);

// What --version prints: the program's name and version, and the version of
// the firmware it carries ("torvane-cli 1.0.0 (carries firmware v132)").
std::string VersionLine(const std::string& nameAndVersion);

struct SessionOptions;
class Sleeper;
class FlashWriteGuard;

// The session a front end runs with, from its parsed options.
SessionOptions SessionOptionsFor(const FrontEndOptions& options, const std::string& programName,
                                 const std::string& description, Sleeper* sleeper,
                                 FlashWriteGuard* writeGuard = nullptr);

}  // namespace torvane
