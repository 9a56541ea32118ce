/*
 * Turns the one option table, kOptions, into parsed arguments, usage lines and session settings.
 * ParseFrontEndArguments matches each argument against the table by exact name, short name or
 * "name=value", and Apply stores what it found in FrontEndOptions. Checks that depend on the whole
 * command line, such as the --jobs range, --virtual-time without --simulate, a missing command and
 * options that belong to another command, run only after the loop, so options may stand before or
 * after the command. OptionsUsage lays the same table out in two columns. SessionOptionsFor copies
 * the parsed options into a SessionOptions and derives from the command whether devices open
 * read-only and whether the flash is written.
 */
#include "app/front_end_options.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "app/app_session.h"
#include "app/update_procedure.h"

namespace torvane {

namespace {

// clang-format off
constexpr std::array<FrontEndOption, 15> kOptions = {{
    {.name = "--simulate", .shortName = nullptr, .value = OptionValue::Optional,
     .valueName = "SPEC",
     .help = "use an emulated camera instead of the system's devices;\n"
             "repeat to add more devices, in order",
     .missingValue = nullptr, .commandLineOnly = false},
    {.name = "--virtual-time", .shortName = nullptr, .value = OptionValue::None,
     .valueName = nullptr, .help = "with --simulate: record every wait in the trace, sleep none",
     .missingValue = nullptr, .commandLineOnly = false},
    {.name = "--trace", .shortName = nullptr, .value = OptionValue::Required, .valueName = "FILE",
     .help = "write every control request to FILE",
     .missingValue = "--trace needs a file name", .commandLineOnly = false,
     .command = nullptr},
    {.name = "--settings", .shortName = nullptr, .value = OptionValue::Required,
     .valueName = "DIR",
     .help = "read setting.ini from DIR instead of the program's directory",
     .missingValue = "--settings needs a directory", .commandLineOnly = false},
    {.name = "--device", .shortName = nullptr, .value = OptionValue::Required,
     .valueName = "N|PATH",
     .help = "only the device numbered N by list, or with this path or name",
     .missingValue = "--device needs a number or a path", .commandLineOnly = false},
    {.name = "--family", .shortName = nullptr, .value = OptionValue::Required, .valueName = "F",
     .help = "only cameras of chip family F: 6x, 9x, 8x or ax",
     .missingValue = "--family needs 6x, 9x, 8x or ax", .commandLineOnly = false},
    {.name = "--all", .shortName = nullptr, .value = OptionValue::None, .valueName = nullptr,
     .help = "update: every camera in turn", .missingValue = nullptr, .commandLineOnly = true},
    {.name = "--jobs", .shortName = nullptr, .value = OptionValue::Required, .valueName = "N",
     .help = "update --all: up to N cameras at once (1 to 16, default 1)",
     .missingValue = "--jobs needs a number from 1 to 16", .commandLineOnly = true,
     .command = "update"},
    {.name = "--allow-reinstall", .shortName = nullptr, .value = OptionValue::None,
     .valueName = nullptr,
     .help = "update: rewrite a camera that already holds this firmware\n"
             "(never one of a family this program does not update)",
     .missingValue = nullptr, .commandLineOnly = true, .command = "update"},
    {.name = "--backup", .shortName = nullptr, .value = OptionValue::Required,
     .valueName = "FILE",
     .help = "update: read the whole flash into FILE first; stop if that fails",
     .missingValue = "--backup needs a file name", .commandLineOnly = true},
    {.name = "--force", .shortName = nullptr, .value = OptionValue::None, .valueName = nullptr,
     .help = "backup, update --backup: replace an existing FILE", .missingValue = nullptr,
     .commandLineOnly = true},
    {.name = "--json", .shortName = nullptr, .value = OptionValue::None, .valueName = nullptr,
     .help = "info, list, topology, backup, verify: print JSON;\n"
             "update: one JSON object per line",
     .missingValue = nullptr, .commandLineOnly = true},
    {.name = "--descriptors", .shortName = nullptr, .value = OptionValue::Required,
     .valueName = "FILE", .help = "topology: read a USB descriptors file instead",
     .missingValue = "--descriptors needs a file name", .commandLineOnly = true,
     .command = "topology"},
    {.name = "--help", .shortName = "-h", .value = OptionValue::None, .valueName = nullptr,
     .help = "show this text", .missingValue = nullptr, .commandLineOnly = false,
     .command = nullptr},
    {.name = "--version", .shortName = "-V", .value = OptionValue::None, .valueName = nullptr,
     .help = "show the version", .missingValue = nullptr, .commandLineOnly = false,
     .command = nullptr},
}};
// clang-format on

// An option's left column in a usage text: its name and value.
std::string UsageName(const FrontEndOption& option) {
  // For example, "--trace" (Required, FILE) gives "  --trace FILE", and "--simulate" (Optional,
  // SPEC) gives "  --simulate[=SPEC]".
  std::string left = std::string("  ") + option.name;
  if (option.value == OptionValue::Optional) left += std::string("[=") + option.valueName + "]";
  if (option.value == OptionValue::Required) left += std::string(" ") + option.valueName;
  return left;
}

// Where the descriptions start in a usage text: two spaces after the
// longest name.
std::size_t HelpColumn() {
  // Options that only the command line shows still count, so both programs' usage texts start
  // their descriptions in the same column.
  std::size_t column = 0;
  for (const FrontEndOption& option : kOptions) {
    column = std::max(column, UsageName(option).size() + 2);
  }
  return column;
}

// With position 0, compare never throws: a text shorter than the prefix just compares unequal, so
// "--tr" does not start with "--trace=".
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Stores an option's value in the options.
void Apply(const FrontEndOption& option, const std::string* value, FrontEndOptions* options) {
  // The table's name picks the field; a table entry with no branch here would parse but store
  // nothing. Every Required option is only applied after its value was found non-empty, so *value
  // is never null for them.
  const std::string name = option.name;
  if (name == "--simulate") {
    options->simulateGiven = true;
    // A bare --simulate adds an empty SPEC, so the list still holds one entry per --simulate, in
    // the order given.
    options->simulate.push_back(value ? *value : std::string());
  } else if (name == "--virtual-time") {
    options->virtualTime = true;
  } else if (name == "--trace") {
    options->traceFile = *value;
  } else if (name == "--settings") {
    options->settingsDir = *value;
  } else if (name == "--device") {
    options->device = *value;
  } else if (name == "--family") {
    options->family = *value;
  } else if (name == "--all") {
    options->all = true;
  } else if (name == "--jobs") {
    options->jobsText = *value;
  } else if (name == "--allow-reinstall") {
    options->allowReinstall = true;
  } else if (name == "--backup") {
    options->backupFile = *value;
  } else if (name == "--force") {
    options->force = true;
  } else if (name == "--descriptors") {
    options->descriptorsFile = *value;
  } else if (name == "--json") {
    options->json = true;
  } else if (name == "--help") {
    options->help = true;
  } else if (name == "--version") {
    options->version = true;
  }
}

}  // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const FrontEndOption> FrontEndOptionTable() { return kOptions; }

std::string OptionsUsage(bool commandLine) {
  const std::size_t kHelpColumn = HelpColumn();
  std::string text;
  for (const FrontEndOption& option : kOptions) {
    // The dialog's usage (commandLine false) leaves out the options only the command line takes.
    if (option.commandLineOnly && !commandLine) continue;
    std::string left = UsageName(option);
    // Pads the name out to the column; because the column is two past the longest name, nothing is
    // ever cut off.
    left.resize(kHelpColumn, ' ');
    text += left;
    // Splits the help at each '\n': the first piece follows the name, and later pieces start on
    // new lines indented to the column. For example, --simulate's help prints as two lines.
    for (const char* line = option.help; *line;) {
      const char* end = std::strchr(line, '\n');
      const std::size_t length = end ? static_cast<std::size_t>(end - line) : std::strlen(line);
      if (line != option.help) text += std::string(kHelpColumn, ' ');
      text.append(line, length);
      text += '\n';
      // Steps over the '\n'; after the last piece, line points at the terminating NUL and the loop
      // ends, so a help that ends with '\n' adds no empty line.
      line += length + (end ? 1 : 0);
    }
  }
  return text;
}

bool ParseFrontEndArguments(const std::vector<std::string>& args,
                            std::span<const CommandSpec> commands, FrontEndOptions* options,
                            std::string* error) {
  *options = FrontEndOptions{};
  // An empty command list means the dialog: no command is accepted and the command-line-only
  // options are refused.
  const bool takesCommand = !commands.empty();
  const CommandSpec* given = nullptr;
  // Options that belong to one command, checked once the command is known.
  std::vector<const FrontEndOption*> commandOptions;
  // A value given twice is a mistake, not a correction: which one was meant?
  std::vector<const FrontEndOption*> valuesGiven;
  // Only the first "--" ends the options; after it, a second "--" and anything starting with '-'
  // are taken as a command or operand.
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--" && !optionsEnded) {
      optionsEnded = true;
      continue;
    }
    const FrontEndOption* matched = nullptr;
    const std::string* inlineValue = nullptr;
    std::string attached;
    for (const FrontEndOption& option : kOptions) {
      if (optionsEnded) break;
      const std::string name = option.name;
      // An exact long or short name is matched before the "name=value" form of the same entry.
      if (arg == name || (option.shortName && arg == option.shortName)) {
        matched = &option;
        break;
      }
      // For example, "--trace=out.txt" attaches "out.txt", and "--trace=" attaches an empty value,
      // which is refused below. Options that take no value never match a "=" form, so "--all=1"
      // ends as an unknown option.
      if (option.value != OptionValue::None && StartsWith(arg, name + "=")) {
        matched = &option;
        attached = arg.substr(name.size() + 1);
        inlineValue = &attached;
        break;
      }
    }
    // Unmatching it here makes the dialog report such an option as unknown, not as belonging to a
    // command.
    if (matched && matched->commandLineOnly && !takesCommand) matched = nullptr;
    if (matched) {
      // The next argument is taken as the value unless it starts with "--": "--trace -x" writes to
      // "-x", while "--trace --json" has no value.
      if (matched->value == OptionValue::Required && !inlineValue) {
        // An option in the value's place means the value is missing.
        if (i + 1 < args.size() && !StartsWith(args[i + 1], "--")) inlineValue = &args[++i];
      }
      // Every Required entry in the table carries a missingValue text for this message.
      if (matched->value == OptionValue::Required && (!inlineValue || inlineValue->empty())) {
        *error = matched->missingValue;
        return false;
      }
      // --simulate adds a device each time; every other value is single.
      if (matched->value == OptionValue::Required) {
        // Duplicates are found by table entry, so "--trace a" followed by "--trace=b" is refused
        // as well. Optional and valueless options are never recorded.
        if (std::find(valuesGiven.begin(), valuesGiven.end(), matched) != valuesGiven.end()) {
          *error = std::string(matched->name) + " is given more than once";
          return false;
        }
        valuesGiven.push_back(matched);
      }
      Apply(*matched, inlineValue, options);
      // These are only checked against the command after the loop, since "--jobs 4 update" names
      // the command later.
      if (matched->command) commandOptions.push_back(matched);
    } else if (!optionsEnded && !arg.empty() && arg[0] == '-') {
      *error = "unknown option '" + arg + "'";
      return false;
    } else if (options->command.empty() && takesCommand) {
      const auto command = std::find_if(commands.begin(), commands.end(),
                                        [&](const CommandSpec& c) { return arg == c.name; });
      if (command == commands.end()) {
        *error = "unknown command '" + arg + "'";
        return false;
      }
      options->command = arg;
      given = &*command;
    } else if (given && given->operand && options->operand.empty()) {
      // Only one operand is taken, and only by a command that declares one; a second operand is an
      // unexpected argument.
      options->operand = arg;
    } else {
      *error = "unexpected argument '" + arg + "'";
      return false;
    }
  }
  if (!options->jobsText.empty()) {
    const std::string& text = options->jobsText;
    // At most two digits keeps std::stoul clear of overflow and of its exceptions. For example,
    // "07" gives 7, while "0", "17", "abc" and "100" all end as 0 or out of range and are refused.
    const bool digits = text.size() <= 2 && std::all_of(text.begin(), text.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    const unsigned jobs = digits ? static_cast<unsigned>(std::stoul(text)) : 0;
    if (jobs < 1 || jobs > kMaxJobs) {
      *error = "--jobs takes a number from 1 to " + std::to_string(kMaxJobs) + ", not '" + text +
               "'";
      return false;
    }
    options->jobs = jobs;
  }
  // Checked after the loop, so --virtual-time may come before --simulate.
  if (options->virtualTime && !options->simulateGiven) {
    *error = "--virtual-time needs --simulate";
    return false;
  }
  // --help and --version answer without a command.
  if (takesCommand && options->command.empty() && !options->help && !options->version) {
    *error = "no command given";
    return false;
  }
  for (const FrontEndOption* option : commandOptions) {
    if (options->command != option->command) {
      *error = std::string(option->name) + " belongs to the " + option->command + " command";
      return false;
    }
  }
  return true;
}

std::string VersionLine(const std::string& nameAndVersion) {
  // The carried version is printed in hexadecimal; snprintf cuts the text off at the buffer's end
  // rather than overrun it.
  char carried[32];
  std::snprintf(carried, sizeof carried, " (carries firmware v%x)",
                static_cast<unsigned>(kCarriedCodeVersion));
  return nameAndVersion + carried;
}

SessionOptions SessionOptionsFor(const FrontEndOptions& options, const std::string& programName,
                                 const std::string& description, Sleeper* sleeper,
                                 FlashWriteGuard* writeGuard) {
  SessionOptions session;
  session.simulate = options.simulate;
  session.simulateGiven = options.simulateGiven;
  session.traceFile = options.traceFile;
  session.settingsDir = options.settingsDir;
  session.programName = programName;
  session.description = description;
  session.sleeper = sleeper;
  session.virtualTime = options.virtualTime;
  // The guard defaults to null, so a session can be built without one.
  session.writeGuard = writeGuard;
  // Only update and restore write the camera; the others need no more than
  // reading.
  session.readOnlyDevices =
      !options.command.empty() && options.command != "update" && options.command != "restore";
  // restore writes the flash as update does; the dialog (no command) too.
  session.writesFlash = options.command.empty() || options.command == "update" ||
                        options.command == "restore";
  // For example, "backup" gives readOnlyDevices true and writesFlash false; "update" and "restore"
  // give false and true; the dialog (empty command) gives false and true.
  return session;
}

}  // namespace torvane
