// The manual pages and the bash completion, held to the programs' own
// tables: every option each program takes, as it takes it, every command
// and every --simulate key, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/front_end_options.h"
#include "app/frontends/cli/command_line.h"
#include "app/simulation.h"
#include "emulator/camera_spec.h"
#include "support/scratch_directory.h"

namespace torvane {
namespace {

using Names = std::vector<std::string>;

#ifdef TORVANE_PACKAGING_DIR
std::string Packaged(const std::string& name) {
  return fakes::FileText(std::string(TORVANE_PACKAGING_DIR) + "/" + name);
}
#endif

// An option as a program takes it: "-h, --help", "--trace FILE",
// "--simulate[=SPEC]".
std::string Synopsis(const FrontEndOption& option) {
  std::string text = option.shortName ? std::string(option.shortName) + ", " : std::string();
  text += option.name;
  if (option.value == OptionValue::Optional) text += std::string("[=") + option.valueName + "]";
  if (option.value == OptionValue::Required) text += std::string(" ") + option.valueName;
  return text;
}

Names TableOptions(bool commandLine) {
  Names names;
  for (const FrontEndOption& option : FrontEndOptionTable()) {
    if (commandLine || !option.commandLineOnly) names.push_back(Synopsis(option));
  }
  return names;
}

std::set<std::string> LongNames(bool commandLine) {
  std::set<std::string> names;
  for (const FrontEndOption& option : FrontEndOptionTable()) {
    if (commandLine || !option.commandLineOnly) names.insert(option.name);
  }
  return names;
}

// The keys of --simulate's SPEC, from its usage text ("  chip=ID  ...").
std::set<std::string> SimulateKeys() {
  std::set<std::string> keys;
  std::istringstream in(SimulateSpecHelp());
  const std::regex keyLine(R"(^  ([a-z0-9]+)=)");
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_search(line, match, keyLine)) keys.insert(match[1]);
  }
  return keys;
}

// What a roff line shows, fonts and macros aside: the arguments of .B and .I
// joined by spaces, those of the alternating macros (.BR, .BI, ...) run
// together, quotes keeping spaces in one argument.
std::string Rendered(const std::string& line) {
  std::string macro;
  std::string rest = line;
  if (!line.empty() && line[0] == '.') {
    const std::size_t space = line.find(' ');
    macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    rest = space == std::string::npos ? std::string() : line.substr(space + 1);
  }
  std::vector<std::string> arguments;
  std::string current;
  bool quoted = false;
  bool any = false;
  for (const char c : rest) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) arguments.push_back(current);
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) arguments.push_back(current);
  const bool alternating = macro.size() == 2 && macro != "TP" && macro != "SH" && macro != "PP";
  std::string text;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i && !alternating) text += ' ';
    text += arguments[i];
  }
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  return text;
}

// The term of each .TP in one section of a manual page, as shown.
Names SectionTerms(const std::string& page, const std::string& section) {
  Names terms;
  std::istringstream in(page);
  bool inside = false;
  bool term = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH ", 0) == 0) {
      inside = Rendered(line) == section;
      continue;
    }
    if (!inside) continue;
    if (term) terms.push_back(Rendered(line));
    term = line == ".TP";
  }
  return terms;
}

// Every --name a text mentions (roff's "\-\-name" included).
std::set<std::string> MentionedOptions(const std::string& text) {
  std::set<std::string> names;
  const std::string plain = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  const std::regex option(R"(--[a-z][a-z0-9-]*)");
  for (auto it = std::sregex_iterator(plain.begin(), plain.end(), option);
       it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

// The words of a shell variable's assignment in the completion script.
Names ScriptWords(const std::string& script, const std::string& variable) {
  const std::regex assignment("\n" + variable + "=\"([^\"]*)\"");
  std::smatch match;
  if (!std::regex_search(script, match, assignment)) return {};
  Names words;
  std::istringstream in(match[1].str());
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class Manuals : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef TORVANE_PACKAGING_DIR
    cliPage = Packaged("man/torvane-cli.1");
    dialogPage = Packaged("man/torvane.1");
    completion = Packaged("completion/torvane-cli");
#endif
    if (cliPage.empty() || dialogPage.empty() || completion.empty()) {
      GTEST_SKIP() << "the packaging files are not reachable from this build";
    }
  }
  std::string cliPage;
  std::string dialogPage;
  std::string completion;
};

TEST_F(Manuals, EachPageListsTheOptionsItsProgramTakesInTheTablesOrder) {
  EXPECT_EQ(SectionTerms(cliPage, "OPTIONS"), TableOptions(true));
  EXPECT_EQ(SectionTerms(dialogPage, "OPTIONS"), TableOptions(false));
}

TEST_F(Manuals, NoPageNamesAnOptionItsProgramDoesNotTake) {
  const struct {
    const char* page;
    const std::string* text;
    bool commandLine;
  } pages[] = {{"torvane-cli.1", &cliPage, true}, {"torvane.1", &dialogPage, false}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.page);
    const std::set<std::string> taken = LongNames(p.commandLine);
    for (const std::string& name : MentionedOptions(*p.text)) {
      EXPECT_TRUE(taken.count(name)) << name;
    }
  }
}

TEST_F(Manuals, TheCommandLinePageDescribesEveryCommandInTheTablesOrder) {
  Names commands;
  for (const CommandSpec& command : CliCommands()) {
    commands.push_back(std::string(command.name) +
                       (command.operand ? std::string(" ") + command.operand : ""));
  }
  EXPECT_EQ(SectionTerms(cliPage, "COMMANDS"), commands);
}

TEST_F(Manuals, TheCommandLinePageDescribesEverySimulateKey) {
  std::set<std::string> described;
  for (const std::string& term : SectionTerms(cliPage, "SIMULATION")) {
    described.insert(term.substr(0, term.find('=')));
  }
  EXPECT_EQ(described, SimulateKeys());
}

TEST_F(Manuals, TheCompletionOffersEachProgramsOptionsCommandsAndKeys) {
  // Both programs' options, and the command line's own: each long name, and
  // NAME= where the value is optional and must be attached.
  const struct {
    const char* variable;
    bool commandLineOnly;
  } lists[] = {{"_torvane_options", false}, {"_torvane_cli_options", true}};
  for (const auto& list : lists) {
    SCOPED_TRACE(list.variable);
    std::set<std::string> wanted;
    for (const FrontEndOption& option : FrontEndOptionTable()) {
      if (option.commandLineOnly != list.commandLineOnly) continue;
      wanted.insert(option.name);
      if (option.value == OptionValue::Optional) wanted.insert(std::string(option.name) + "=");
    }
    const Names words = ScriptWords(completion, list.variable);
    EXPECT_EQ(std::set<std::string>(words.begin(), words.end()), wanted);
    EXPECT_EQ(words.size(), wanted.size()) << "a word given twice";
  }

  std::set<std::string> commands;
  for (const CommandSpec& command : CliCommands()) commands.insert(command.name);
  const Names words = ScriptWords(completion, "_torvane_cli_commands");
  EXPECT_EQ(std::set<std::string>(words.begin(), words.end()), commands);

  std::set<std::string> keys;
  for (const std::string& key : ScriptWords(completion, "_torvane_simulate_keys")) {
    keys.insert(key.substr(0, key.find('=')));
  }
  EXPECT_EQ(keys, SimulateKeys());

  for (const std::string& name : MentionedOptions(completion)) {
    EXPECT_TRUE(LongNames(true).count(name)) << name;
  }
}

// The values the completion offers are the ones the program takes, and
// every key whose value is a word (not a number) has its words offered.
TEST_F(Manuals, TheCompletionOffersOnlyValuesTheProgramTakes) {
  std::set<std::string> offeredKeys;
  for (const std::string& value : ScriptWords(completion, "_torvane_simulate_values")) {
    SCOPED_TRACE(value);
    emulator::SimulatedDeviceSpec spec;
    std::string error;
    EXPECT_TRUE(emulator::ParseSimulateSpec(value, &spec, &error)) << error;
    offeredKeys.insert(value.substr(0, value.find('=')));
  }
  for (const std::string& key : SimulateKeys()) {
    emulator::SimulatedDeviceSpec spec;
    std::string error;
    const bool takesNumbers = emulator::ParseSimulateSpec(key + "=1", &spec, &error) ||
                              emulator::ParseSimulateSpec(key + "=0x79", &spec, &error) ||
                              emulator::ParseSimulateSpec(key + "=f", &spec, &error);  // image=FILE
    if (!takesNumbers) {
      EXPECT_TRUE(offeredKeys.count(key)) << key << " takes words; none offered";
    }
  }
}

// The completion function itself, run by bash for a command line being
// typed. bash-completion's _init_completion is stood in for by what it does
// with -s for one line (the option's value split off at its '='); bash
// breaks words at '=', so a reply replaces the text after the last '='.
TEST_F(Manuals, TheCompletionCompletesSimulateKeysAndValues) {
  fakes::ScratchDirectory directory;
  const std::string script = (directory.Path() / "completion.bash").string();
  {
    std::ofstream out(script);
    out << completion;
  }
  const struct {
    const char* word;  // the word being typed, last on the line
    Names replies;
  } cases[] = {
      {"--simulate=",
       {"chip=", "part=", "binding=", "block=", "readblock=", "byte0=", "version=", "image=",
        "fail=", "unplug=", "powercut=", "seed=", "stuck=", "bind=", "flash=", "interfaces="}},
      {"--simulate=bi", {"binding=", "bind="}},
      {"--simulate=binding=x", {"xu", "xu-b"}},
      {"--simulate=stuck=", {"busy", "wip"}},
      {"--simulate=chip=0x93,st", {"0x93,stuck="}},
      {"--simulate=chip=0x93,interfaces=", {"1", "2"}},
      {"--simulate=chip=0x93,part=0x8", {"0x80", "0x81"}},
      {"--simulate=nokey=", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string driver =
        "_init_completion() {\n"
        "  words=(torvane-cli update \"$WORD\"); cword=2; cur=$WORD; prev=update; split=false\n"
        "  if [[ $1 == -s && $cur == --?*=* ]]; then\n"
        "    prev=${cur%%=*}; cur=${cur#*=}; split=true\n"
        "  fi\n"
        "}\n"
        "compopt() { :; }\n"
        "_filedir() { :; }\n"
        "COMP_WORDBREAKS=\"'><=;|&(: \"\n"
        ". '" + script + "'\n"
        "_torvane_cli torvane-cli\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const std::string driverFile = (directory.Path() / "driver.bash").string();
    {
      std::ofstream out(driverFile);
      out << driver;
    }
    const std::string command = "WORD='" + std::string(c.word) + "' bash '" + driverFile + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    EXPECT_EQ(::pclose(pipe), 0);
    Names replies;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) replies.push_back(line);
    }
    EXPECT_EQ(replies, c.replies) << output;
  }
}

}  // namespace
}  // namespace torvane
