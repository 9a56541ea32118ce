#include "app/frontends/cli/command_line.h"

#include <array>
#include <functional>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "app/app_session.h"
#include "app/camera_choice.h"
#include "app/front_end_options.h"
#include "app/history.h"
#include "app/named_files.h"
#include "app/frontends/cli/camera_commands.h"
#include "app/frontends/cli/run_status.h"
#include "app/frontends/cli/update_commands.h"
#include "app/frontends/cli/views.h"
#include "app/outcome.h"
#include "app/simulation.h"
#include "app/topology_report.h"
#include "app/update_procedure.h"
#include "app/version.h"
#include "channel/camera_discovery.h"
#include "flash/flash_identification.h"
#include "programming/firmware_image.h"

namespace torvane {

namespace {

const std::string kVersionText = std::string("torvane-cli ") + kVersion;

constexpr std::array<CommandSpec, 8> kCommands = {{
    {"update", nullptr, "find the camera and update its firmware when it takes the update"},
    {"info", nullptr, "read the camera's chip, flash and firmware version; writes nothing"},
    {"list", nullptr, "list every video capture device and what it offers"},
    {"backup", "FILE", "read the camera's whole flash into FILE"},
    {"restore", "FILE", "write a backup back to the camera"},
    {"verify", "FILE", "compare the camera's flash with FILE; writes nothing"},
    {"topology", nullptr, "show the units of each capture device's VideoControl interfaces\n"
                          "(or of a saved descriptors file), for bug reports"},
    {"history", nullptr, "show the record of every write of a camera's flash"},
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
  // Text says "unreadable"; JSON says null, keeping one type per field.
  void AddReading(const std::string& key, bool read, const std::string& value) {
    entries_.push_back({key, read ? value : "unreadable", false, !read});
  }
  // JSON only (the text form has no place for them).
  void AddJson(const std::string& key, const std::string& literal) {
    entries_.push_back({key, literal, true, false, true});
  }
  void Write(std::ostream& out, bool json) const {
    if (!json) {
      for (const auto& e : entries_) {
        if (!e.jsonOnly) out << e.key << ": " << e.value << '\n';
      }
      return;
    }
    out << '{';
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const auto& e = entries_[i];
      out << (i ? ", " : "") << JsonString(e.key) << ": "
          << (e.null ? std::string("null") : e.literal ? e.value : JsonString(e.value));
    }
    out << "}\n";
  }

 private:
  struct Entry {
    std::string key;
    std::string value;
    bool literal;
    bool null = false;
    bool jsonOnly = false;
  };
  std::vector<Entry> entries_;
};

// last: no camera's report follows this one, so it carries the run's status;
// before: the status of the cameras reported before it in the same run.
int RunInfo(AppSession& session, const UpdaterEnvironment& environment, std::uint8_t filter,
            const FrontEndOptions& options, const std::function<std::optional<CameraIdentity>()>& identify,
            std::ostream& out, std::ostream& err, bool last = true, int before = kExitSuccess) {
  const auto runStatus = [&](int own) {
    if (!last) return own;
    return ReportedStatus(session, before != kExitSuccess ? before : own, out, err);
  };
  CameraUpdater updater(environment);
  if (updater.Open(filter) != 0) {
    err << "torvane-cli: no camera found\n";
    if (!options.json) return kExitFailure;
    const int status = runStatus(kExitFailure);
    out << "{\"type\": \"info\", \"exit-status\": " << status
        << ", \"error\": \"no camera found\"}\n";
    return status;
  }
  const ControlChannel& channel = *updater.channel();
  Report report;
  report.AddJson("type", "\"info\"");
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
  report.AddReading("chip-id", chipRead, HexText(chipId));
  report.Add("family", FamilyName(channel.chipFamily));
  report.AddReading("flash-code", identified, HexText(code));
  if (!identified) {
    report.AddReading("flash-kind", false, "");
  } else if (options.json) {
    report.Add("flash-kind", kind ? std::to_string(*kind) : "null", true);
  } else {
    report.Add("flash-kind", kind ? std::to_string(*kind) : "none", kind.has_value());
  }
  report.AddReading("flash-byte0", blockRead, HexText(block[0]));
  report.AddReading("version", versionRead, HexText(version));
  report.AddReading("code-version", versionRead, HexText(version >> 8));
  if (versionRead) {
    const UpdateDecision decision = DecideUpdate(channel.chipFamily, block[0], version >> 8);
    // The update checks the carried image's header after the decision.
    const bool headerFits = ImageHeaderVersion(FirmwareImage().bytes()) == kRequiredHeaderVersion;
    const bool qualifies = decision.qualifies && headerFits;
    report.Add("qualifies",
               options.json ? (qualifies ? "true" : "false") : (qualifies ? "yes" : "no"), true);
    report.Add("reason", decision.qualifies && !headerFits ? "image header mismatch"
                                                           : UpdateReasonText(decision.reason));
  } else {
    report.AddReading("qualifies", false, "");
    report.AddReading("reason", false, "");
  }
  report.AddReading("firmware", versionRead,
                    VersionsText(versionRead ? std::optional<std::uint32_t>(version) : std::nullopt));
  // Which camera this is, as the system names it.
  const DeviceDetails& details = updater.bound().details;
  report.AddReading("usb-id", !details.usbId.empty(), details.usbId);
  report.AddReading("serial", !details.serial.empty(), details.serial);
  report.AddReading("bus-path", !details.physicalDevice.empty(), details.physicalDevice);
  int status = failedStep ? kExitFailure : kExitSuccess;
  if (options.json) {
    const auto camera = identify();
    // After every request of the run: the trace is closed, and what that
    // (or anything else after the readings) does to the status is said.
    status = runStatus(status);
    report.AddJson("exit-status", std::to_string(status));
    report.AddJson("number", camera ? std::to_string(camera->number) : "null");
    report.AddJson("device", camera ? JsonString(camera->device) : "null");
    report.AddJson("name", camera ? JsonString(camera->name) : "null");
  }
  report.Write(out, options.json);
  if (failedStep) {
    err << "torvane-cli: info: " << failedStep << " failed; nothing was written to the camera\n";
  }
  return status;
}

// Where the system says more: the node, its driver and why it offers no
// extension unit of ours.
void WriteDeviceDetails(const DeviceDetails& details, bool json, std::ostream& out) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"node", &details.node},   {"driver", &details.driver}, {"why", &details.unavailable},
      {"usb-id", &details.usbId}, {"serial", &details.serial}, {"bus-path", &details.physicalDevice}};
  for (const auto& [key, value] : fields) {
    if (value->empty()) continue;
    if (json) {
      out << ", " << JsonString(key) << ": " << JsonString(*value);
    } else {
      out << "  " << key << ": " << *value;
    }
  }
}

// The installed version of the listed camera with this number, as the
// update reads it; none where a read fails.
std::optional<std::uint32_t> InstalledVersion(const UpdaterEnvironment& environment,
                                              std::size_t number) {
  const std::unique_ptr<DeviceEnvironment> one =
      SelectDevice(*environment.devices, DeviceChoice{number, {}});
  UpdaterEnvironment chosen = environment;
  chosen.devices = one.get();
  CameraUpdater updater(chosen);
  FlashTypeCode code = 0;
  std::vector<std::uint8_t> block(UpdateProcedure::kFlashBufferSize, 0);
  std::uint32_t version = 0;
  if (updater.Open(AnyFamily) != 0 || updater.DetectFlashType(&code) != 0 ||
      updater.ReadFirstBlock(block.data(), block.size(), 0, FlashKindForCode(code).value_or(0)) !=
          0 ||
      updater.ReadFirmwareVersion(&version) != 0) {
    return std::nullopt;
  }
  return version;
}

int RunList(const UpdaterEnvironment& environment, RequestObserver* observer,
            const FrontEndOptions& options, std::ostream& out) {
  const auto list = ListDevices(*environment.devices, observer);
  // One line per camera, numbered without gaps: the capture nodes of one USB
  // device share it (and its number, which --device takes).
  const auto groups = GroupByPhysicalDevice(list);
  if (options.json) out << '[';
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::size_t i = groups[g].index;
    const DeviceSummary& d = list[i];
    std::vector<std::string> nodes;
    for (std::size_t member : groups[g].members) {
      nodes.push_back(list[member].path.empty() ? list[member].name : list[member].path);
    }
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
    // A camera of ours: its installed firmware next to the carried one.
    std::optional<std::uint32_t> installed;
    if (readable && d.family) installed = InstalledVersion(environment, g + 1);
    if (options.json) {
      out << (g ? ", " : "") << "{\"number\": " << g + 1 << ", \"name\": " << JsonString(d.name)
          << ", \"offers\": " << JsonString(offers);
      // Always present: null where the device did not answer (or has none).
      out << ", \"chip-id\": " << (readable ? JsonString(HexText(d.chipId)) : "null")
          << ", \"family\": " << (readable && d.family ? JsonString(family) : "null")
          << ", \"installed-version\": " << (installed ? JsonString(HexText(*installed)) : "null");
      WriteDeviceDetails(d.details, true, out);
      if (nodes.size() > 1) {
        out << ", \"nodes\": [";
        for (std::size_t n = 0; n < nodes.size(); ++n) out << (n ? ", " : "") << JsonString(nodes[n]);
        out << ']';
      }
      out << '}';
    } else {
      out << g + 1 << ": " << d.name << "  offers: " << offers;
      if (readable) out << "  chip-id: " << HexText(d.chipId) << "  family: " << family;
      if (installed) out << "  firmware: " << VersionsText(installed);
      WriteDeviceDetails(d.details, false, out);
      if (nodes.size() > 1) {
        out << "  nodes: ";
        for (std::size_t n = 0; n < nodes.size(); ++n) out << (n ? ", " : "") << nodes[n];
      }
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
  // With --json, a run that ends before any camera says so in JSON too.
  std::string jsonCommand;
  bool jsonAll = false;
  const bool json = JsonRequested(args, &jsonCommand, &jsonAll);
  const auto refuse = [&](int status, const std::string& error, bool usage) {
    err << "torvane-cli: " << error << "\n";
    if (usage) err << "Try 'torvane-cli --help'.\n";
    if (json) WriteEarlyFailure(jsonCommand, jsonAll, error, status, HistoryPath(), out);
    return status;
  };
  FrontEndOptions options;
  std::string error;
  if (!ParseFrontEndArguments(args, kCommands, &options, &error) ||
      (!options.help && !options.version && !CheckCommandOptions(options, &error))) {
    return refuse(kExitUsage, error, true);
  }
  if (options.help) {
    out << CliUsage();
    return kExitSuccess;
  }
  if (options.version) {
    out << VersionLine(kVersionText) << '\n';
    return kExitSuccess;
  }

  // Every file named is checked before any is opened for writing.
  if (const std::string problem = NamedFilesProblem(options); !problem.empty()) {
    return refuse(kExitUsage, problem, true);
  }
  if (options.command == "topology") {
    if (options.simulateGiven) {
      return refuse(kExitUsage, "topology reads the system's devices; --simulate does not apply",
                    true);
    }
    return RunTopology(options.descriptorsFile, options.json, out, err);
  }
  if (options.command == "history") {
    if (options.simulateGiven) {
      return refuse(kExitUsage, "history reads the history file; --simulate does not apply", true);
    }
    // Entries name no list numbers: those change as cameras come and go.
    if (!options.device.empty() &&
        options.device.find_first_not_of("0123456789") == std::string::npos) {
      return refuse(kExitUsage,
                    "history: --device takes a serial, USB IDs, bus path or node here, not a "
                    "number",
                    true);
    }
    return RunHistoryCommand(options, HistoryPath(), out, err);
  }
  CameraSelection selection;
  if (!CameraSelectionFor(options, &selection, &error)) return refuse(kExitUsage, error, true);
  // The command's own files before the session's: a refused backup or an
  // unreadable copy to restore leaves the trace file as it was.
  std::vector<std::uint8_t> restoreCopy;
  if (const int refused = CheckCommandFiles(options, &restoreCopy, out, err); refused >= 0) {
    return refused;
  }

  const SessionOptions sessionOptions =
      SessionOptionsFor(options, kVersionText, "command: " + options.command, sleeper, writeGuard);
  bool usageError = false;
  std::unique_ptr<AppSession> session = AppSession::Create(sessionOptions, &error, &usageError);
  if (!session) return refuse(usageError ? kExitUsage : kExitFailure, error, false);
  // A number past the cameras names none: said as such, before any camera
  // is touched.
  if (selection.device && selection.device->number && options.command != "list") {
    if (const std::size_t count = CountCameras(session->devices());
        selection.device->number > count) {
      return refuse(FinishSessionFiles(*session, kExitFailure, err),
                    MissingCameraProblem(options.device, count), false);
    }
  }
  TraceWriter* trace = session->trace();
  HistoryLog history = HistoryLog::ForThisProcess();
  // A settings file that is there but cannot be read is said before anything
  // is written, so that a GPIO setting it would have given is missed in time
  // (the writes read it again, and say nothing twice).
  std::size_t problemsSaid = 0;
  if ((options.command == "update" || options.command == "restore") &&
      session->environment().settings) {
    session->environment().settings->ReadGpioSetting();
    session->environment().settings->ReadProjectSetting();
    for (; problemsSaid < session->problems().size(); ++problemsSaid) {
      err << "torvane-cli: " << session->problems()[problemsSaid] << "\n";
    }
  }

  // A --device that several cameras answer to: a read shows each of them;
  // a backup or a comparison is of one camera's flash, and is refused.
  int status = kExitFailure;
  const std::vector<std::size_t> named =
      selection.device && options.command != "list" && options.command != "update" &&
              options.command != "restore"
          ? CamerasNamed(session->devices(), selection.device)
          : std::vector<std::size_t>();
  if (named.size() > 1 && options.command != "info") {
    const std::string why =
        options.command + ": --device " + options.device + " names " +
        std::to_string(named.size()) +
        " cameras, and a flash file is one camera's; nothing was read; name one with --device "
        "NUMBER (as `torvane-cli list` numbers them)";
    err << "torvane-cli: reason: " << why << "\n";
    if (options.json) {
      status = ReportedStatus(*session, kExitFailure, out, err);
      WriteEarlyFailure(options.command, false, why, status, HistoryPath(), out);
    }
  } else if (named.size() > 1) {
    status = kExitSuccess;
    for (std::size_t number : named) {
      const bool last = number == named.back();
      CameraSelection one = selection;
      one.device = DeviceChoice{number, {}};
      const ChosenDevices chosen(session->environment(), one.device);
      if (!options.json) out << "camera " << number << ":\n";
      const int each = RunInfo(*session, chosen.environment(), one.filter, options,
                               [&] { return IdentifyCamera(*session, one); }, out, err, last,
                               status);
      if (each != kExitSuccess) status = each;
    }
  } else if (options.command == "update") {
    status = RunUpdateCommand(*session, options, selection, history, out, err, outIsTerminal);
  } else if (options.command == "backup") {
    status = RunBackupCommand(*session, options, selection, out, err);
  } else if (options.command == "restore") {
    status = RunRestoreCommand(*session, options, selection, std::move(restoreCopy), history, out,
                               err, outIsTerminal);
  } else if (options.command == "verify") {
    status = RunVerifyCommand(*session, options, selection, out, err);
  } else if (options.command == "info") {
    const ChosenDevices chosen(session->environment(), selection.device);
    const auto describe = [&] {
      // After info's own reads: its trace stays as without --json.
      return IdentifyCamera(*session, selection);
    };
    status = RunInfo(*session, chosen.environment(), selection.filter, options, describe, out, err);
  } else {
    status = RunList(session->environment(), trace, options, out);
  }

  for (std::size_t i = problemsSaid; i < session->problems().size(); ++i) {
    err << "torvane-cli: " << session->problems()[i] << "\n";
  }
  // An update or restore names a camera another process holds in its own
  // reason line.
  if (options.command != "update" && options.command != "restore") {
    for (const std::string& refusal : session->refusals()) {
      err << "torvane-cli: reason: " << refusal << "\n";
    }
  }
  if (!session->Finish(&error)) {
    err << "torvane-cli: " << error << "\n";
    // A file the run was to write is not as it should be.
    status = kExitFailure;
  }
  // With --json the status is the one the command reported; a request to
  // end that came after it ends the process with that status.
  return options.json ? status : EndedByRequest(status);
}

}  // namespace torvane
