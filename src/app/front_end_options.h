// The options both programs take (torvane-cli and the dialog, torvane), as
// one table: the parser and each program's usage text are made from it.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace torvane {

struct FrontEndOptions {
  std::string command;                // the command line's command; empty for the dialog
  std::vector<std::string> simulate;  // one SPEC per --simulate, in order
  bool simulateGiven = false;
  std::string traceFile;
  std::string settingsDir;
  bool json = false;
  bool help = false;
  bool version = false;
};

enum class OptionValue { None, Optional, Required };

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
};

// Every option, in the order the usage texts list them.
std::span<const FrontEndOption> FrontEndOptionTable();

// The options' lines of a usage text, from the table.
std::string OptionsUsage(bool commandLine);

// Options may stand before or after the command. commands lists the
// commands a program takes (empty: none, the dialog); without one of them
// the program is given none. False with a message naming the culprit on a
// usage error.
bool ParseFrontEndArguments(const std::vector<std::string>& args,
                            std::span<const char* const> commands, FrontEndOptions* options,
                            std::string* error);

struct SessionOptions;
class Sleeper;

// The session a front end runs with, from its parsed options.
SessionOptions SessionOptionsFor(const FrontEndOptions& options, const std::string& programName,
                                 const std::string& description, Sleeper* sleeper);

}  // namespace torvane
