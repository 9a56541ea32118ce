#include "app/front_end_options.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "app/app_session.h"

namespace torvane {

namespace {

// clang-format off
constexpr std::array<FrontEndOption, 6> kOptions = {{
    {.name = "--simulate", .shortName = nullptr, .value = OptionValue::Optional,
     .valueName = "SPEC",
     .help = "use an emulated camera instead of the system's devices;\n"
             "repeat to add more devices, in order",
     .missingValue = nullptr, .commandLineOnly = false},
    {.name = "--trace", .shortName = nullptr, .value = OptionValue::Required, .valueName = "FILE",
     .help = "write every control request to FILE",
     .missingValue = "--trace needs a file name", .commandLineOnly = false},
    {.name = "--settings", .shortName = nullptr, .value = OptionValue::Required,
     .valueName = "DIR",
     .help = "read setting.ini from DIR instead of the program's directory",
     .missingValue = "--settings needs a directory", .commandLineOnly = false},
    {.name = "--json", .shortName = nullptr, .value = OptionValue::None, .valueName = nullptr,
     .help = "info and list: print JSON", .missingValue = nullptr, .commandLineOnly = true},
    {.name = "--help", .shortName = "-h", .value = OptionValue::None, .valueName = nullptr,
     .help = "show this text", .missingValue = nullptr, .commandLineOnly = false},
    {.name = "--version", .shortName = "-V", .value = OptionValue::None, .valueName = nullptr,
     .help = "show the version", .missingValue = nullptr, .commandLineOnly = false},
}};
// clang-format on

// Where the descriptions start in a usage text.
constexpr std::size_t kHelpColumn = 21;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Stores an option's value in the options.
void Apply(const FrontEndOption& option, const std::string* value, FrontEndOptions* options) {
  const std::string name = option.name;
  if (name == "--simulate") {
    options->simulateGiven = true;
    options->simulate.push_back(value ? *value : std::string());
  } else if (name == "--trace") {
    options->traceFile = *value;
  } else if (name == "--settings") {
    options->settingsDir = *value;
  } else if (name == "--json") {
    options->json = true;
  } else if (name == "--help") {
    options->help = true;
  } else if (name == "--version") {
    options->version = true;
  }
}

}  // namespace

std::span<const FrontEndOption> FrontEndOptionTable() { return kOptions; }

std::string OptionsUsage(bool commandLine) {
  std::string text;
  for (const FrontEndOption& option : kOptions) {
    if (option.commandLineOnly && !commandLine) continue;
    std::string left = std::string("  ") + option.name;
    if (option.value == OptionValue::Optional) left += std::string("[=") + option.valueName + "]";
    if (option.value == OptionValue::Required) left += std::string(" ") + option.valueName;
    left.resize(std::max(left.size() + 2, kHelpColumn), ' ');
    text += left;
    for (const char* line = option.help; *line;) {
      const char* end = std::strchr(line, '\n');
      const std::size_t length = end ? static_cast<std::size_t>(end - line) : std::strlen(line);
      if (line != option.help) text += std::string(kHelpColumn, ' ');
      text.append(line, length);
      text += '\n';
      line += length + (end ? 1 : 0);
    }
  }
  return text;
}

bool ParseFrontEndArguments(const std::vector<std::string>& args,
                            std::span<const char* const> commands, FrontEndOptions* options,
                            std::string* error) {
  *options = FrontEndOptions{};
  const bool takesCommand = !commands.empty();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const FrontEndOption* matched = nullptr;
    const std::string* inlineValue = nullptr;
    std::string attached;
    for (const FrontEndOption& option : kOptions) {
      const std::string name = option.name;
      if (arg == name || (option.shortName && arg == option.shortName)) {
        matched = &option;
        break;
      }
      if (option.value != OptionValue::None && StartsWith(arg, name + "=")) {
        matched = &option;
        attached = arg.substr(name.size() + 1);
        inlineValue = &attached;
        break;
      }
    }
    if (matched) {
      if (matched->value == OptionValue::Required && !inlineValue) {
        // An option in the value's place means the value is missing.
        if (i + 1 < args.size() && !StartsWith(args[i + 1], "--")) inlineValue = &args[++i];
      }
      if (matched->value == OptionValue::Required && (!inlineValue || inlineValue->empty())) {
        *error = matched->missingValue;
        return false;
      }
      Apply(*matched, inlineValue, options);
    } else if (!arg.empty() && arg[0] == '-') {
      *error = "unknown option '" + arg + "'";
      return false;
    } else if (options->command.empty() && takesCommand) {
      if (std::find(commands.begin(), commands.end(), arg) == commands.end()) {
        *error = "unknown command '" + arg + "'";
        return false;
      }
      options->command = arg;
    } else {
      *error = "unexpected argument '" + arg + "'";
      return false;
    }
  }
  if (takesCommand && options->command.empty() && !options->help && !options->version) {
    *error = "no command given";
    return false;
  }
  return true;
}

SessionOptions SessionOptionsFor(const FrontEndOptions& options, const std::string& programName,
                                 const std::string& description, Sleeper* sleeper) {
  SessionOptions session;
  session.simulate = options.simulate;
  session.simulateGiven = options.simulateGiven;
  session.traceFile = options.traceFile;
  session.settingsDir = options.settingsDir;
  session.programName = programName;
  session.description = description;
  session.sleeper = sleeper;
  return session;
}

}  // namespace torvane
