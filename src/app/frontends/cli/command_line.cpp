#include "app/frontends/cli/command_line.h"

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "app/app_session.h"
#include "app/front_end_options.h"
#include "app/frontends/cli/camera_commands.h"
#include "app/frontends/cli/views.h"
#include "app/outcome.h"
#include "app/simulation.h"
#include "app/topology_report.h"
#include "app/update_procedure.h"
#include "app/version.h"
#include "channel/camera_discovery.h"
#include "flash/flash_identification.h"

namespace torvane {

namespace {

const std::string kVersionText = std::string("torvane-cli ") + kVersion;

constexpr std::array<CommandSpec, 7> kCommands = {{
    {"update", nullptr, "find the camera and update its firmware when it takes the update"},
    {"info", nullptr, "read the camera's chip, flash and firmware version; writes nothing"},
    {"list", nullptr, "list every video capture device and what it offers"},
    {"backup", "FILE", "read the camera's whole flash into FILE"},
    {"restore", "FILE", "write a backup back to the camera"},
    {"verify", "FILE", "compare the camera's flash with FILE; writes nothing"},
    {"topology", nullptr, "show the units of each capture device's VideoControl interfaces\n"
                          "(or of a saved descriptors file), for bug reports"},
}};

std::string BindingName(const ControlChannel& channel) {
  switch (channel.mode) {
    case ChannelMode::Tunnel: return "tunnel";
    case ChannelMode::ExtensionUnit:
      return channel.propertySet() == XU_PROPERTY_SET_B ? "xu-b" : "xu";
    case ChannelMode::None: break;
  }
  return "none";
}

// Key-value output, as "key: value" lines or one JSON object.
class Report {
 public:
  void Add(const std::string& key, const std::string& value, bool jsonLiteral = false) {
    entries_.push_back({key, value, jsonLiteral});
  }
  void Write(std::ostream& out, bool json) const {
    if (!json) {
      for (const auto& e : entries_) out << e.key << ": " << e.value << '\n';
      return;
    }
    out << '{';
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const auto& e = entries_[i];
      out << (i ? ", " : "") << JsonString(e.key) << ": "
          << (e.literal ? e.value : JsonString(e.value));
    }
    out << "}\n";
  }

 private:
  struct Entry {
    std::string key;
    std::string value;
    bool literal;
  };
  std::vector<Entry> entries_;
};

int RunInfo(const UpdaterEnvironment& environment, std::uint8_t filter,
            const FrontEndOptions& options, std::ostream& out, std::ostream& err) {
  CameraUpdater updater(environment);
  if (updater.Open(filter) != 0) {
    err << "torvane-cli: no camera found\n";
    return kExitFailure;
  }
  const ControlChannel& channel = *updater.channel();
  Report report;
  report.Add("binding", BindingName(channel));

  // Each reading rests on the ones before it (the identification picks the
  // commands the reads use): after a failed step nothing more is read, and
  // what was not read is reported as such, never as a value.
  FlashTypeCode code = 0;
  std::vector<std::uint8_t> block(UpdateProcedure::kFlashBufferSize, 0);
  std::uint32_t version = 0;
  // 0xFF is what a failed read leaves; no family has that chip ID.
  const std::uint8_t chipId = updater.ReadChipId();
  const bool chipRead = chipId != 0xFF;
  const bool identified = chipRead && updater.DetectFlashType(&code) == 0;
  const auto kind = FlashKindForCode(code);
  const bool blockRead =
      identified && updater.ReadFirstBlock(block.data(), block.size(), 0, kind.value_or(0)) == 0;
  const bool versionRead = blockRead && updater.ReadFirmwareVersion(&version) == 0;
  const char* failedStep = !chipRead      ? "reading the chip ID"
                           : !identified  ? "flash identification"
                           : !blockRead   ? "reading flash block 0"
                           : !versionRead ? "reading the installed version"
                                          : nullptr;
  const auto addRead = [&](const char* key, bool read, const std::string& value,
                           bool literal = false) {
    if (read) {
      report.Add(key, value, literal);
    } else {
      report.Add(key, options.json ? "null" : "unreadable", options.json);
    }
  };
  const UpdateDecision decision = DecideUpdate(channel.chipFamily, block[0], version >> 8);
  addRead("chip-id", chipRead, HexText(chipId));
  report.Add("family", FamilyName(channel.chipFamily));
  addRead("flash-code", identified, HexText(code));
  addRead("flash-kind", identified, kind ? std::to_string(*kind) : "none", kind.has_value());
  addRead("flash-byte0", blockRead, HexText(block[0]));
  addRead("version", versionRead, HexText(version));
  addRead("code-version", versionRead, HexText(version >> 8));
  addRead("qualifies", versionRead,
          options.json ? (decision.qualifies ? "true" : "false") : (decision.qualifies ? "yes" : "no"),
          true);
  addRead("reason", versionRead, UpdateReasonText(decision.reason));
  report.Write(out, options.json);
  if (failedStep) {
    err << "torvane-cli: info: " << failedStep << " failed; nothing was written to the camera\n";
    return kExitFailure;
  }
  return kExitSuccess;
}

// Where the system says more: the node, its driver and why it offers no
// extension unit of ours.
void WriteDeviceDetails(const DeviceDetails& details, bool json, std::ostream& out) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"node", &details.node}, {"driver", &details.driver}, {"why", &details.unavailable}};
  for (const auto& [key, value] : fields) {
    if (value->empty()) continue;
    if (json) {
      out << ", " << JsonString(key) << ": " << JsonString(*value);
    } else {
      out << "  " << key << ": " << *value;
    }
  }
}

int RunList(DeviceEnvironment& devices, RequestObserver* observer, const FrontEndOptions& options,
            std::ostream& out) {
  const auto list = ListDevices(devices, observer);
  if (options.json) out << '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    const DeviceSummary& d = list[i];
    std::string offers;
    if (d.bindFailed) {
      offers = "bind-failed";
    } else if (d.extensionUnit && d.tunnel) {
      offers = "both";
    } else if (d.extensionUnit) {
      offers = d.propertySetB ? "xu-b" : "xu";
    } else if (d.tunnel) {
      offers = "tunnel";
    } else {
      offers = "none";
    }
    // 0xFF is what a failed chip-ID read leaves.
    const bool readable = (d.extensionUnit || d.tunnel) && d.chipId != 0xFF;
    const std::string family = d.family ? FamilyName(*d.family) : "none";
    if (options.json) {
      out << (i ? ", " : "") << "{\"index\": " << i + 1 << ", \"name\": " << JsonString(d.name)
          << ", \"offers\": " << JsonString(offers);
      if (readable) {
        out << ", \"chip-id\": " << JsonString(HexText(d.chipId))
            << ", \"family\": " << JsonString(family);
      }
      WriteDeviceDetails(d.details, true, out);
      out << '}';
    } else {
      out << i + 1 << ": " << d.name << "  offers: " << offers;
      if (readable) out << "  chip-id: " << HexText(d.chipId) << "  family: " << family;
      WriteDeviceDetails(d.details, false, out);
      out << '\n';
    }
  }
  if (options.json) out << "]\n";
  if (list.empty() && !options.json) out << "no video capture device was found\n";
  return kExitSuccess;
}

}  // namespace

std::span<const CommandSpec> CliCommands() { return kCommands; }

// Where the commands' descriptions start in the usage text.
constexpr std::size_t kCommandHelpColumn = 18;

std::string CliUsage() {
  std::string text = "usage: torvane-cli [OPTIONS] COMMAND [OPTIONS]\n\nCommands:\n";
  for (const CommandSpec& command : kCommands) {
    std::string line = std::string("  ") + command.name;
    if (command.operand) line += std::string(" ") + command.operand;
    line.resize(kCommandHelpColumn, ' ');
    // A '\n' in the help continues it under its first line.
    for (const char c : std::string_view(command.help)) {
      line += c;
      if (c == '\n') line += std::string(kCommandHelpColumn, ' ');
    }
    text += line + "\n";
  }
  return text + "\nOptions (before or after the command):\n" + OptionsUsage(true) + "\n" +
         SimulateSpecHelp() +
         "\n"
         "Exit status: 0 updated (or the command done), 2 finished without an update,\n"
         "1 failure, 64 usage error.\n";
}

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           bool outIsTerminal, Sleeper* sleeper, FlashWriteGuard* writeGuard) {
  FrontEndOptions options;
  std::string error;
  if (!ParseFrontEndArguments(args, kCommands, &options, &error) ||
      (!options.help && !options.version && !CheckCommandOptions(options, &error))) {
    err << "torvane-cli: " << error << "\n" << "Try 'torvane-cli --help'.\n";
    return kExitUsage;
  }
  if (options.help) {
    out << CliUsage();
    return kExitSuccess;
  }
  if (options.version) {
    out << VersionLine(kVersionText) << '\n';
    return kExitSuccess;
  }

  if (options.command == "topology") {
    if (options.simulateGiven) {
      err << "torvane-cli: topology reads the system's devices; --simulate does not apply\n"
          << "Try 'torvane-cli --help'.\n";
      return kExitUsage;
    }
    return RunTopology(options.descriptorsFile, options.json, out, err);
  }

  const SessionOptions sessionOptions =
      SessionOptionsFor(options, kVersionText, "command: " + options.command, sleeper, writeGuard);
  bool usageError = false;
  std::unique_ptr<AppSession> session = AppSession::Create(sessionOptions, &error, &usageError);
  if (!session) {
    err << "torvane-cli: " << error << "\n";
    return usageError ? kExitUsage : kExitFailure;
  }
  CameraSelection selection;
  if (!CameraSelectionFor(options, &selection, &error)) {
    err << "torvane-cli: " << error << "\n" << "Try 'torvane-cli --help'.\n";
    return kExitUsage;
  }
  TraceWriter* trace = session->trace();

  int status = kExitFailure;
  if (options.command == "update") {
    status = RunUpdateCommand(*session, options, selection, out, err, outIsTerminal);
  } else if (options.command == "backup") {
    status = RunBackupCommand(*session, options, selection, out, err);
  } else if (options.command == "restore") {
    status = RunRestoreCommand(*session, options, selection, out, err);
  } else if (options.command == "verify") {
    status = RunVerifyCommand(*session, options, selection, out, err);
  } else if (options.command == "info") {
    const ChosenDevices chosen(session->environment(), selection.device);
    status = RunInfo(chosen.environment(), selection.filter, options, out, err);
  } else {
    status = RunList(session->devices(), trace, options, out);
  }

  for (const std::string& problem : session->problems()) err << "torvane-cli: " << problem << "\n";
  if (!session->Finish(&error)) {
    err << "torvane-cli: " << error << "\n";
    if (status == kExitSuccess) status = kExitFailure;
  }
  return status;
}

}  // namespace torvane
