// The command-line front end: torvane-cli update | info | list | backup |
// restore | verify | topology, over the same update procedure as the dialog.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "app/front_end_options.h"

namespace torvane {

class Sleeper;
class FlashWriteGuard;

// Every command, in the order the usage text lists them.
std::span<const CommandSpec> CliCommands();

// The usage text, with the commands and options from their tables.
std::string CliUsage();

// Runs one command; the result is the process exit status. outIsTerminal
// selects the progress bar over plain progress lines; sleeper, when given,
// takes the waits instead of the system (tests); writeGuard, when given, is
// held around every write of a camera's flash.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           bool outIsTerminal, Sleeper* sleeper = nullptr, FlashWriteGuard* writeGuard = nullptr);

}  // namespace torvane
