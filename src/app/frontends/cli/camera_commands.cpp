#include "app/frontends/cli/camera_commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/frontends/cli/run_status.h"
#include "app/frontends/cli/views.h"
#include "app/flash_backup.h"
#include "app/outcome.h"
#include "app/sha256.h"
#include "app/update_procedure.h"
#include "platform/termination_hold.h"
#include "channel/camera_discovery.h"
#include "flash/flash_identification.h"
#include "programming/firmware_image.h"

namespace torvane {

namespace {

const SettingsSource& SettingsOf(const UpdaterEnvironment& environment) {
  static const DefaultSettings kDefaults;
  return environment.settings ? *environment.settings : kDefaults;
}

// Whether a search with this filter accepts the listed device.
bool Admits(std::uint8_t filter, const DeviceSummary& device) {
  return !device.bindFailed && device.family && FilterAdmits(filter, device.chipId);
}

// The device a search with this selection accepts, as the listing numbers
// it; probing reads each device's chip ID again.
struct CameraDescription {
  std::size_t number = 0;
  DeviceSummary summary;
};

// Whether the listed device with this number is the one --device names
// (any device when it names none).
bool Chosen(const CameraSelection& selection, std::size_t number, const DeviceSummary& d) {
  if (!selection.device) return true;
  const DeviceChoice& choice = *selection.device;
  return choice.number ? choice.number == number
                       : DeviceNameMatches(d.path, d.name, choice.name) ||
                             DeviceIdentityMatches(d.details, choice.name);
}

// The devices as listed, for a look at the one selected; with alone and a
// device chosen by number only that camera is probed, while other updates
// may be working on the others (update --all --jobs). *numbers: each
// device's number, as list shows it.
std::vector<DeviceSummary> ListForSelection(AppSession& session, const CameraSelection& selection,
                                            bool alone, std::vector<std::size_t>* numbers) {
  if (!alone || !selection.device || !selection.device->number) {
    auto list = ListDevices(session.devices(), session.trace());
    numbers->assign(list.size(), 0);
    const auto groups = GroupByPhysicalDevice(list);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t member : groups[g].members) (*numbers)[member] = g + 1;
    }
    return list;
  }
  const auto narrowed = SelectDevice(session.devices(), *selection.device);
  auto list = ListDevices(*narrowed, session.trace());
  numbers->assign(list.size(), selection.device->number);
  return list;
}

// wasBound: the attempt had bound a camera, which may since have stopped
// answering (unplugged, say). Its identity is then still given, from the
// device the search must have taken: the first one not ruled out by what it
// says now. Values it no longer answers are left out (null).
// alone: as for ListForSelection.
std::optional<CameraDescription> DescribeCamera(AppSession& session,
                                                const CameraSelection& selection,
                                                bool wasBound = false, bool alone = false) {
  std::vector<std::size_t> numbers;
  const auto list = ListForSelection(session, selection, alone, &numbers);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const DeviceSummary& d = list[i];
    const std::size_t number = numbers[i];
    if (!Chosen(selection, number, d)) continue;
    const bool silent = !d.family;
    if (!Admits(selection.filter, d) && !(wasBound && silent)) {
      if (selection.device) return std::nullopt;
      continue;
    }
    return CameraDescription{number, d};
  }
  return std::nullopt;
}

// What a fresh search reads of the camera after an attempt: its version and
// flash byte 0 as the update reads them; none where the read failed.
struct Afterwards {
  std::optional<std::uint32_t> version;
  std::optional<std::uint8_t> byte0;
  ChipFamily family = FamilyUnknown;
};

Afterwards ReadAfterwards(const UpdaterEnvironment& environment, std::uint8_t filter) {
  Afterwards after;
  CameraUpdater updater(environment);
  if (updater.Open(filter) != 0) return after;
  after.family = updater.channel()->chipFamily;
  FlashTypeCode code = 0;
  if (updater.DetectFlashType(&code) != 0) return after;
  std::vector<std::uint8_t> block(kImageSize, 0);
  if (updater.ReadFirstBlock(block.data(), block.size(), 0, FlashKindForCode(code).value_or(0)) !=
      0) {
    return after;
  }
  after.byte0 = block[0];
  std::uint32_t version = 0;
  if (updater.ReadFirmwareVersion(&version) == 0) after.version = version;
  return after;
}

// The camera as people tell it apart: its node or name, USB IDs, serial and
// bus path, where known.
std::string CameraLabel(const BoundDevice& bound) {
  std::string label = bound.path.empty() ? bound.name : bound.path + " (" + bound.name + ")";
  const DeviceDetails& d = bound.details;
  std::string more;
  const auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) more += std::string(more.empty() ? "" : ", ") + key + " " + value;
  };
  add("usb", d.usbId);
  add("serial", d.serial);
  add("bus", d.physicalDevice);
  return more.empty() ? label : label + " [" + more + "]";
}

// What a search that found no camera saw, in words.
std::string SearchSummary(AppSession& session, const CameraSelection& selection,
                          bool alone = false) {
  std::vector<std::size_t> numbers;
  const auto list = ListForSelection(session, selection, alone, &numbers);
  if (list.empty()) return "no video capture device was seen";
  std::size_t notChosen = 0, otherFamily = 0, unbound = 0, busy = 0, notOurs = 0, unknownChip = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const DeviceSummary& d = list[i];
    if (!Chosen(selection, numbers[i], d)) {
      ++notChosen;
      continue;
    }
    if (d.details.busy) {
      ++busy;
    } else if (d.bindFailed) {
      ++unbound;
    } else if (!d.extensionUnit && !d.tunnel) {
      ++notOurs;
    } else if (!d.family) {
      ++unknownChip;
    } else if (!Admits(selection.filter, d)) {
      ++otherFamily;
    }
  }
  std::string text = std::to_string(list.size()) + " video device" + (list.size() == 1 ? "" : "s") +
                     " seen";
  const std::pair<std::size_t, const char*> parts[] = {
      {notChosen, "not the one --device names"},
      {otherFamily, "of another family than --family"},
      {busy, "held by another process"},
      {unbound, "could not be opened"},
      {notOurs, "without an extension unit of ours"},
      {unknownChip, "with a chip of no known family"},
  };
  for (const auto& [count, what] : parts) {
    if (count) text += ", " + std::to_string(count) + " " + what;
  }
  return text;
}

constexpr std::uint32_t kErasedVersion = 0xFFFFFF;

// An erased flash reads as all ones: that is no version.
std::string JsonVersion(const std::optional<std::uint32_t>& value) {
  return value && *value != kErasedVersion ? JsonString(HexText(*value)) : "null";
}

std::string JsonCamera(const std::optional<CameraDescription>& camera,
                       const std::optional<FlashTypeCode>& flashCode) {
  if (!camera) return "null";
  const DeviceSummary& d = camera->summary;
  // 0xFF is what a failed chip-ID read leaves.
  const bool readable = d.family.has_value() && d.chipId != 0xFF;
  std::string text = "{\"number\": " + std::to_string(camera->number) +
                     ", \"device\": " + JsonString(d.path.empty() ? d.name : d.path) +
                     ", \"name\": " + JsonString(d.name) +
                     ", \"chip-id\": " + (readable ? JsonString(HexText(d.chipId)) : "null") +
                     ", \"family\": " + (d.family ? JsonString(FamilyName(*d.family)) : "null") +
                     ", \"flash-code\": " +
                     (flashCode ? JsonString(HexText(*flashCode)) : std::string("null")) +
                     ", \"usb-id\": " + JsonStringOrNull(d.details.usbId) +
                     ", \"serial\": " + JsonStringOrNull(d.details.serial) +
                     ", \"bus-path\": " + JsonStringOrNull(d.details.physicalDevice) + "}";
  return text;
}

// Reads the whole flash of the selected camera into a file.
// keep, when given, receives the bound updater: while it lives the camera
// stays locked, so that nobody writes it between the backup and the update.
// From the backup file's write on, guard holds requests to end until the
// program's end: no half-written file is left beside the backup.
int TakeBackup(const UpdaterEnvironment& environment, std::uint8_t filter,
               const std::string& path, bool force, FlashCopy* copy, std::string* error,
               bool* bound, FlashWriteGuard* guard,
               std::unique_ptr<CameraUpdater>* keep = nullptr) {
  auto owned = std::make_unique<CameraUpdater>(environment);
  CameraUpdater& updater = *owned;
  if (keep) *keep = std::move(owned);
  *bound = false;
  if (updater.Open(filter) != 0) {
    *error = "no camera found";
    return kExitFailure;
  }
  *bound = true;
  if (ReadFlashCopy(updater, SettingsOf(environment), copy) != 0) {
    *error = "the flash could not be read";
    return kExitFailure;
  }
  if (guard) guard->KeepUntilEnd();
  if (!WriteBackupFile(path, copy->bytes, force, error)) return kExitFailure;
  return kExitSuccess;
}

// update --json when the backup before it failed: the result object all
// updates end with.
void WriteBackupFailedResult(std::ostream& out, const std::optional<CameraDescription>& camera,
                             int status = kExitFailure) {
  out << "{\"type\": \"result\", \"outcome\": \"backup-failed\", \"exit-status\": " << status
      << ", \"camera\": " << JsonCamera(camera, std::nullopt)
      << ", \"version-before\": null, \"version-after\": null}\n";
}

// backup --json when no backup was written.
void WriteBackupFailure(std::ostream& out, const std::string& message,
                        const std::optional<CameraDescription>& camera, int status = kExitFailure) {
  out << "{\"type\": \"backup\", \"outcome\": \"failed\", \"exit-status\": " << status
      << ", \"error\": " << JsonString(message) << ", \"camera\": " << JsonCamera(camera, std::nullopt)
      << "}\n";
}

void WriteBackupReport(std::ostream& out, bool json, const std::string& path,
                       const FlashCopy& copy, const std::optional<CameraDescription>& camera,
                       int status = kExitSuccess) {
  const std::string digest = Sha256Hex(copy.bytes);
  if (json) {
    out << "{\"type\": \"backup\", \"file\": " << JsonString(path) << ", \"sha256\": "
        << JsonString(digest) << ", \"version\": " << JsonVersion(copy.version)
        << ", \"exit-status\": " << status << ", \"camera\": " << JsonCamera(camera, copy.code)
        << "}\n";
  } else {
    out << "file: " << path << "\nsha256: " << digest
        << "\nversion: " << (copy.version ? HexText(*copy.version) : "unreadable") << '\n';
  }
  out.flush();
}

// Where a write's history entry goes, and the backup taken before it.
struct HistoryTarget {
  HistoryLog* log = nullptr;
  std::string backupFile;
  std::string backupSha256;
};

// The camera as the history names it, from the binding of the write.
HistoryEntry HistoryEntryFor(const BoundDevice& bound, const CameraSelection& selection,
                             const char* operation) {
  HistoryEntry entry;
  entry.time = HistoryTimeNow();
  entry.host = HistoryHostName();
  entry.operation = operation;
  // Known without a new search only when the device was chosen by number.
  if (selection.device && selection.device->number) entry.number = selection.device->number;
  entry.device = bound.path.empty() ? bound.name : bound.path;
  entry.name = bound.name;
  entry.usbId = bound.details.usbId;
  entry.serial = bound.details.serial;
  entry.busPath = bound.details.physicalDevice;
  return entry;
}

std::string HistoryVersion(const std::optional<std::uint32_t>& value) {
  return value && *value != kErasedVersion ? HexText(*value) : std::string();
}

// Appends the entry; a history that cannot be written leaves the outcome
// as it is and is said once a run.
void RecordWrite(HistoryLog* log, const HistoryEntry& entry, std::ostream& err) {
  if (!log) return;
  std::string problem;
  log->Append(entry, &problem);
  if (!problem.empty()) {
    err << "torvane-cli: history: " << problem << "\n";
    err.flush();
  }
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One press of "Update" on the selected camera, reported through the view
// the options ask for; the final JSON object is written here too. parallel:
// other updates run at the same time (update --all --jobs above 1); JSON
// lines then name the camera, and only this camera is probed.
int UpdateOne(AppSession& session, const FrontEndOptions& options, const CameraSelection& selection,
              const HistoryTarget& history, std::ostream& out, std::ostream& err,
              bool outIsTerminal, bool parallel = false) {
  const auto started = std::chrono::steady_clock::now();
  const ChosenDevices devices(session.environment(), selection.device);
  FirmwareImage image;
  CliView textView(out, outIsTerminal);
  JsonLinesView jsonView(out);
  if (parallel && selection.device) jsonView.SetCamera(selection.device->number);
  UpdateView& view = options.json ? static_cast<UpdateView&>(jsonView) : textView;
  UpdateProcedure procedure(view, devices.environment(), image);
  procedure.SetFamilyFilter(selection.filter);
  procedure.SetAllowReinstall(options.allowReinstall);
  procedure.SetWriteGuard(session.writeGuard());
  if (options.json) {
    procedure.SetProgressListener(&jsonView);
  } else {
    procedure.SetProgressListener(&textView);
  }
  // Which camera is about to be written, before the first write to it;
  // from here on the attempt is a write the history keeps, and to the end
  // of the run a request to end waits, so that the outcome, the result and
  // the run's files are all written.
  std::optional<HistoryEntry> written;
  procedure.SetBeforeWrite([&] {
    if (FlashWriteGuard* guard = session.writeGuard()) guard->KeepUntilEnd();
    written = HistoryEntryFor(procedure.m_pUpdater->bound(), selection, "update");
    textView.EndBar();
    out.flush();
    err << "torvane-cli: writing " << CameraLabel(procedure.m_pUpdater->bound()) << ": "
        << VersionsText(procedure.readings().version) << "\n";
    err.flush();
  });
  procedure.OnBnClickedUpdate();
  textView.EndBar();
  const UpdateOutcome outcome = procedure.lastOutcome();
  const int status = ExitStatusFor(outcome);
  if (TraceWriter* trace = session.trace()) {
    trace->Comment(std::string("outcome: ") + OutcomeName(outcome));
  }
  const UpdateProcedure::Readings readings = procedure.readings();

  // The chip and family the attempt found, for a camera that no longer
  // answers.
  std::optional<ChipFamily> boundFamily;
  std::uint8_t boundChipId = 0xFF;
  if (procedure.m_pUpdater && procedure.m_pUpdater->channel()) {
    boundFamily = procedure.m_pUpdater->channel()->chipFamily;
    boundChipId = procedure.m_pUpdater->bound().chipId;
  }
  procedure.m_pUpdater.reset();

  // What the flash holds now: read again after a download (probing after
  // the attempt leaves the attempt's own requests as they were); before one,
  // nothing was written.
  Afterwards after;
  CameraState state = CameraState::Untouched;
  if (outcome == UpdateOutcome::Completed || outcome == UpdateOutcome::DownloadFailed) {
    after = ReadAfterwards(devices.environment(), selection.filter);
    if (outcome == UpdateOutcome::Completed) {
      state = CameraState::Updated;
    } else if (!after.byte0) {
      state = CameraState::Unknown;
    } else if (FlashAwaitsRepair(after.family, *after.byte0)) {
      state = CameraState::MarkedForRepair;
    }
  } else {
    after.version = readings.version;
  }

  std::string reason;
  if (outcome != UpdateOutcome::Completed) {
    std::string why;
    if (outcome == UpdateOutcome::NoCamera) {
      why = SearchSummary(session, selection, parallel);
    } else if (readings.decision) {
      why = UpdateReasonText(readings.decision->reason);
      if (readings.decision->reason == UpdateReason::FamilyNotUpdated && boundFamily) {
        why += std::string(" (") + FamilyName(*boundFamily) + ")";
      }
    }
    const std::string versions = readings.version ? VersionsText(readings.version) : "";
    reason = ReasonLine(outcome, state, why, versions);
    err << "torvane-cli: " << reason << "\n";
    err.flush();
  }
  if (written) {
    HistoryEntry& entry = *written;
    entry.versionBefore = HistoryVersion(readings.version);
    entry.versionAfter = HistoryVersion(after.version);
    entry.outcome = OutcomeName(outcome);
    constexpr std::string_view kReasonPrefix = "reason: ";
    entry.reason =
        reason.rfind(kReasonPrefix, 0) == 0 ? reason.substr(kReasonPrefix.size()) : reason;
    entry.durationSeconds = SecondsSince(started);
    entry.backupFile = history.backupFile;
    entry.backupSha256 = history.backupSha256;
    RecordWrite(history.log, entry, err);
  }
  if (!options.json) return EndedByRequest(status);

  auto camera = outcome == UpdateOutcome::NoCamera ? std::nullopt
                                                   : DescribeCamera(session, selection, true,
                                                                    parallel);
  if (camera && !camera->summary.family && boundFamily && TraitsFor(*boundFamily)) {
    camera->summary.family = boundFamily;
    camera->summary.chipId = boundChipId;
  }
  // The result's exit status is the process's: the files the session still
  // has to write are written first (one camera; --all ends with a summary).
  int finalStatus = status;
  if (!options.all) finalStatus = ReportedStatus(session, status, out, err);
  out << "{\"type\": \"result\", \"outcome\": " << JsonString(OutcomeName(outcome))
      << ", \"exit-status\": " << finalStatus
      << ", \"camera\": " << JsonCamera(camera, readings.flashCode)
      << ", \"version-before\": " << JsonVersion(readings.version)
      << ", \"version-after\": " << JsonVersion(after.version)
      << ", \"carried-code-version\": " << JsonString(HexText(kCarriedCodeVersion))
      << ", \"decision\": "
      << (readings.decision ? JsonString(UpdateReasonText(readings.decision->reason)) : "null")
      << ", \"state\": " << JsonString(CameraStateText(state)) << "}\n";
  out.flush();
  return finalStatus;
}

// One writer for the output of several updates that run at once: every
// line reaches it whole.
class SharedLines {
 public:
  explicit SharedLines(std::ostream& out) : out_(out) {}
  void Write(const std::string& line) {
    const std::lock_guard<std::mutex> hold(mutex_);
    out_ << line;
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// One update's output: collected line by line and handed to the shared
// writer with the camera's prefix.
class PrefixedLines final : public std::streambuf {
 public:
  PrefixedLines(SharedLines& lines, std::string prefix)
      : lines_(lines), prefix_(std::move(prefix)) {}
  ~PrefixedLines() override {
    if (!pending_.empty()) Emit('\n');
  }
  PrefixedLines(const PrefixedLines&) = delete;
  PrefixedLines& operator=(const PrefixedLines&) = delete;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (ch == '\n') {
      Emit(ch);
    } else {
      pending_ += ch;
    }
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i) overflow(traits_type::to_int_type(text[i]));
    return count;
  }

 private:
  void Emit(char end) {
    lines_.Write(prefix_ + pending_ + end);
    pending_.clear();
  }

  SharedLines& lines_;
  std::string prefix_;
  std::string pending_;
};

}  // namespace

std::optional<CameraIdentity> IdentifyCamera(AppSession& session, const CameraSelection& selection) {
  const auto camera = DescribeCamera(session, selection, true);
  if (!camera) return std::nullopt;
  const DeviceSummary& d = camera->summary;
  return CameraIdentity{camera->number, d.path.empty() ? d.name : d.path, d.name};
}

bool CheckCommandOptions(const FrontEndOptions& options, std::string* error) {
  const bool update = options.command == "update";
  const bool backup = options.command == "backup";
  if (options.all && !update) {
    *error = "--all belongs to update";
    return false;
  }
  if (!options.jobsText.empty() && !options.all) {
    *error = "--jobs belongs to update --all";
    return false;
  }
  if (!options.backupFile.empty() && !update) {
    *error = "--backup belongs to update; to read a backup alone use 'backup FILE'";
    return false;
  }
  if (options.all && !options.backupFile.empty()) {
    *error = "--backup names one file and cannot take the flash of every camera (--all)";
    return false;
  }
  if (options.all && !options.device.empty()) {
    *error = "--all and --device exclude each other";
    return false;
  }
  if (options.force && !backup && options.backupFile.empty()) {
    *error = "--force belongs to backup and to update --backup";
    return false;
  }
  if (options.json && options.command == "restore") {
    *error = "--json does not apply to restore";
    return false;
  }
  if ((backup || options.command == "restore" || options.command == "verify") &&
      options.operand.empty()) {
    *error = options.command + " needs a file name";
    return false;
  }
  return true;
}

int RunUpdateCommand(AppSession& session, const FrontEndOptions& options,
                     const CameraSelection& selection, HistoryLog& history, std::ostream& out,
                     std::ostream& err, bool outIsTerminal) {
  HistoryTarget target;
  target.log = &history;
  // The backup's binding, kept until the update is over.
  std::unique_ptr<CameraUpdater> keptForUpdate;
  if (!options.backupFile.empty()) {
    if (const std::string problem = BackupTargetProblem(options.backupFile, options.force);
        !problem.empty()) {
      err << "torvane-cli: backup: " << problem << "\n";
      return kExitFailure;
    }
    const ChosenDevices devices(session.environment(), selection.device);
    FlashCopy copy;
    std::string error;
    bool bound = false;
    if (TakeBackup(devices.environment(), selection.filter, options.backupFile, options.force,
                   &copy, &error, &bound, session.writeGuard(), &keptForUpdate) != kExitSuccess) {
      err << "torvane-cli: backup: " << error << "; nothing was written to the camera\n";
      if (options.json) {
        const int status = ReportedStatus(session, kExitFailure, out, err);
        WriteBackupFailedResult(
            out, bound ? DescribeCamera(session, selection, true) : std::nullopt, status);
        return status;
      }
      return kExitFailure;
    }
    WriteBackupReport(out, options.json, options.backupFile, copy,
                      options.json ? DescribeCamera(session, selection, true) : std::nullopt);
    target.backupFile = options.backupFile;
    target.backupSha256 = Sha256Hex(copy.bytes);
    // Asked to end while the backup was written: the camera is not.
    if (TerminationHold::Requested()) {
      const std::string stopped =
          "stopped on request after the backup; nothing was written to the camera";
      err << "torvane-cli: " << stopped << "\n";
      if (!options.json) return EndedByRequest(kExitFailure);
      const int status = ReportedStatus(session, kExitFailure, out, err);
      WriteEarlyFailure("update", stopped, status, {}, out);
      return status;
    }
  }
  if (!options.all) return UpdateOne(session, options, selection, target, out, err, outIsTerminal);

  // Every camera the filter admits, one after the other, each on its own
  // and once, however many capture nodes it has. A camera another process
  // holds is attempted too, so that it counts as failed.
  std::vector<std::size_t> numbers;  // as list numbers the cameras
  std::vector<std::size_t> entries;  // the node each is updated through
  const auto list = ListDevices(session.devices(), session.trace());
  const auto groups = GroupByPhysicalDevice(list);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t i : groups[g].members) {
      const bool busy = list[i].bindFailed && list[i].details.busy;
      if (busy || Admits(selection.filter, list[i])) {
        numbers.push_back(g + 1);
        entries.push_back(i);
        break;
      }
    }
  }
  if (numbers.empty()) {
    err << "torvane-cli: no camera found\n";
    if (options.json) {
      out << "{\"type\": \"summary\", \"cameras\": 0, \"exit-status\": " << kExitFailure << "}\n";
    }
    return kExitFailure;
  }
  bool failed = false;
  bool allCompleted = true;
  std::size_t started = 0;
  if (options.jobs <= 1) {
    for (std::size_t k = 0; k < numbers.size(); ++k) {
      // Asked to end during the last camera's write: the others are left as
      // they are.
      if (TerminationHold::Requested()) break;
      ++started;
      const std::size_t number = numbers[k];
      const DeviceSummary& node = list[entries[k]];
      if (!options.json) out << "camera " << number << ": " << node.name << '\n';
      CameraSelection one = selection;
      one.device = DeviceChoice{number, node.path};
      const int status = UpdateOne(session, options, one, target, out, err, outIsTerminal);
      failed = failed || status == kExitFailure;
      allCompleted = allCompleted && status == kExitSuccess;
    }
  } else {
    // Up to --jobs cameras at once, each through its own updater, channel
    // and camera; they share only the output (and the trace). A bar cannot
    // be drawn for several at once: progress comes as lines.
    constexpr int kNotStarted = -1;
    std::vector<int> statuses(numbers.size(), kNotStarted);
    std::atomic<std::size_t> next{0};
    SharedLines lines(out);
    SharedLines errLines(err);
    const auto work = [&] {
      for (std::size_t k = next++; k < numbers.size(); k = next++) {
        // Asked to end during a write: cameras not yet begun are left alone.
        if (TerminationHold::Requested()) return;
        const std::size_t number = numbers[k];
        std::string prefix = "[";
        prefix += std::to_string(number);
        prefix += "] ";
        PrefixedLines buffer(lines, options.json ? std::string() : prefix);
        std::ostream jobOut(&buffer);
        PrefixedLines errBuffer(errLines, prefix);
        std::ostream jobErr(&errBuffer);
        const DeviceSummary& node = list[entries[k]];
        if (!options.json) jobOut << "camera " << number << ": " << node.name << '\n';
        CameraSelection one = selection;
        one.device = DeviceChoice{number, node.path};
        statuses[k] = UpdateOne(session, options, one, target, jobOut, jobErr, false, true);
      }
    };
    std::vector<std::thread> threads;
    const std::size_t count = std::min<std::size_t>(options.jobs, numbers.size());
    threads.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
      // A system that gives no more threads gets fewer updates at once.
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    if (threads.empty()) work();
    for (std::thread& thread : threads) thread.join();
    for (int status : statuses) {
      if (status != kNotStarted) ++started;
      failed = failed || status == kExitFailure || status == kNotStarted;
      allCompleted = allCompleted && status == kExitSuccess;
    }
  }
  int status = allCompleted ? kExitSuccess : failed ? kExitFailure : kExitFinished;
  if (TerminationHold::Requested() && started < numbers.size()) {
    err << "torvane-cli: stopped on request: " << numbers.size() - started << " of "
        << numbers.size() << " cameras were not started and are as they were\n";
  }
  if (options.json) {
    status = ReportedStatus(session, status, out, err);
    out << "{\"type\": \"summary\", \"cameras\": " << numbers.size()
        << ", \"exit-status\": " << status << "}\n";
    return status;
  }
  return EndedByRequest(status);
}

int RunBackupCommand(AppSession& session, const FrontEndOptions& options,
                     const CameraSelection& selection, std::ostream& out, std::ostream& err) {
  if (const std::string problem = BackupTargetProblem(options.operand, options.force);
      !problem.empty()) {
    err << "torvane-cli: backup: " << problem << "\n";
    return kExitFailure;
  }
  const ChosenDevices devices(session.environment(), selection.device);
  FlashCopy copy;
  std::string error;
  bool bound = false;
  if (TakeBackup(devices.environment(), selection.filter, options.operand, options.force, &copy,
                 &error, &bound, session.writeGuard()) != kExitSuccess) {
    err << "torvane-cli: backup: " << error << "\n";
    if (options.json) {
      const int status = ReportedStatus(session, kExitFailure, out, err);
      WriteBackupFailure(out, error,
                         bound ? DescribeCamera(session, selection, true) : std::nullopt, status);
      return status;
    }
    return kExitFailure;
  }
  int status = kExitSuccess;
  if (options.json) {
    // A request to end held over the file's write ends the run once it is
    // written: the backup is there, and the status says how the run ends.
    status = ReportedStatus(session, kExitSuccess, out, err);
    if (status == kExitFailure) {
      WriteBackupFailure(out, "the backup was written, but not every file of the run",
                         std::nullopt, status);
      return status;
    }
  }
  WriteBackupReport(out, options.json, options.operand, copy,
                    options.json ? DescribeCamera(session, selection, true) : std::nullopt,
                    status);
  return status;
}

int RunVerifyCommand(AppSession& session, const FrontEndOptions& options,
                     const CameraSelection& selection, std::ostream& out, std::ostream& err) {
  // Every way out with --json ends in one object with the run's status.
  const auto fail = [&](const std::string& error, bool bound) {
    err << "torvane-cli: verify: " << error << "\n";
    if (!options.json) return kExitFailure;
    const auto camera = bound ? DescribeCamera(session, selection, true) : std::nullopt;
    const int status = ReportedStatus(session, kExitFailure, out, err);
    out << "{\"type\": \"verify\", \"outcome\": \"failed\", \"exit-status\": " << status
        << ", \"error\": " << JsonString(error) << ", \"camera\": " << JsonCamera(camera, std::nullopt)
        << "}\n";
    return status;
  };
  std::vector<std::uint8_t> file;
  std::string error;
  if (!ReadBackupFile(options.operand, &file, &error)) {
    return fail(error + "; the camera was not touched", false);
  }
  const ChosenDevices devices(session.environment(), selection.device);
  CameraUpdater updater(devices.environment());
  if (updater.Open(selection.filter) != 0) return fail("no camera found", false);
  FlashCopy copy;
  if (ReadFlashCopy(updater, SettingsOf(devices.environment()), &copy) != 0) {
    return fail("the flash could not be read", true);
  }
  const FlashDifference difference = CompareFlash(copy.bytes, file);
  const bool equal = !difference.firstAddress;
  if (TraceWriter* trace = session.trace()) {
    trace->Comment(equal ? "outcome: flash-equal" : "outcome: flash-differs");
  }
  const std::string digest = Sha256Hex(copy.bytes);
  char address[16] = "";
  if (!equal) std::snprintf(address, sizeof address, "0x%04x", *difference.firstAddress);
  int status = equal ? kExitSuccess : kExitFailure;
  if (options.json) {
    const auto camera = DescribeCamera(session, selection, true);
    status = ReportedStatus(session, status, out, err);
    out << "{\"type\": \"verify\", \"file\": " << JsonString(options.operand)
        << ", \"equal\": " << (equal ? "true" : "false")
        << ", \"first-difference\": " << (equal ? std::string("null") : JsonString(address))
        << ", \"differing-bytes\": " << difference.count << ", \"sha256\": " << JsonString(digest)
        << ", \"version\": " << JsonVersion(copy.version) << ", \"exit-status\": " << status
        << ", \"camera\": " << JsonCamera(camera, copy.code) << "}\n";
  } else if (equal) {
    out << "flash equals " << options.operand << "\nsha256: " << digest << '\n';
  } else {
    out << "flash differs from " << options.operand << "\nfirst-difference: " << address
        << "\ndiffering-bytes: " << difference.count << "\nsha256: " << digest << '\n';
  }
  return status;
}

int CheckCommandFiles(const FrontEndOptions& options, std::vector<std::uint8_t>* restoreCopy,
                      std::ostream& out, std::ostream& err) {
  const std::string& backup = options.command == "backup" ? options.operand : options.backupFile;
  if (!backup.empty()) {
    if (const std::string problem = BackupTargetProblem(backup, options.force); !problem.empty()) {
      err << "torvane-cli: backup: " << problem << "\n";
      if (options.json && options.command == "update") {
        WriteBackupFailedResult(out, std::nullopt);
      } else if (options.json) {
        WriteBackupFailure(out, problem, std::nullopt);
      }
      return kExitFailure;
    }
  }
  if (options.command == "restore") {
    std::string error;
    if (!ReadBackupFile(options.operand, restoreCopy, &error)) {
      err << "torvane-cli: restore: " << error << "; the camera was not touched\n";
      return kExitFailure;
    }
  }
  return -1;
}

int RunRestoreCommand(AppSession& session, const FrontEndOptions& options,
                      const CameraSelection& selection, std::vector<std::uint8_t> copy,
                      HistoryLog& history, std::ostream& out, std::ostream& err) {
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  const ChosenDevices devices(session.environment(), selection.device);
  CameraUpdater updater(devices.environment());
  if (updater.Open(selection.filter) != 0) {
    err << "torvane-cli: restore: no camera found\n";
    return kExitFailure;
  }
  const ChipFamily family = updater.channel()->chipFamily;
  if (const std::string problem = RestoreLayoutProblem(copy, family); !problem.empty()) {
    err << "torvane-cli: restore: '" << options.operand << "' does not fit this camera: " << problem
        << "; nothing was written\n";
    return kExitFailure;
  }
  out << "Restoring " << options.operand << " (sha256 " << Sha256Hex(copy) << ") ...\n";
  out.flush();
  if (FlashWriteGuard* guard = session.writeGuard()) guard->KeepUntilEnd();
  HistoryEntry entry = HistoryEntryFor(updater.bound(), selection, "restore");
  std::int32_t result = 1;
  {
    const FlashWriteScope writing(session.writeGuard());
    result = RestoreFlashCopy(updater, std::move(copy));
  }
  if (TraceWriter* trace = session.trace()) {
    trace->Comment(result == 0 ? "outcome: restored" : "outcome: restore-failed");
  }
  entry.outcome = result == 0 ? "restored" : "restore-failed";
  if (result != 0) entry.reason = "restore: the camera did not confirm the written flash";
  entry.durationSeconds = SecondsSince(started);
  if (result != 0) {
    out << "Restore failed\n";
    err << "torvane-cli: " << entry.reason << "\n";
    RecordWrite(&history, entry, err);
    return kExitFailure;
  }
  RecordWrite(&history, entry, err);
  out << "Restore completed, please reboot your system.\n";
  return kExitSuccess;
}

int RunHistoryCommand(const FrontEndOptions& options, const std::string& path, std::ostream& out,
                      std::ostream& err) {
  std::vector<HistoryEntry> entries;
  std::string error;
  if (!ReadHistory(path, &entries, &error)) {
    err << "torvane-cli: history: " << error << "\n";
    if (options.json) WriteEarlyFailure("history", "history: " + error, kExitFailure, path, out);
    return kExitFailure;
  }
  std::size_t shown = 0;
  for (const HistoryEntry& entry : entries) {
    if (!HistoryEntryMatches(entry, options.device)) continue;
    ++shown;
    if (options.json) {
      out << HistoryJson(entry) << '\n';
      continue;
    }
    std::string camera = entry.device.empty() ? entry.name : entry.device;
    if (!entry.serial.empty()) camera += " serial " + entry.serial;
    out << entry.time << "  " << entry.operation << "  " << (camera.empty() ? "?" : camera) << "  "
        << (entry.versionBefore.empty() ? "?" : entry.versionBefore) << " -> "
        << (entry.versionAfter.empty() ? "?" : entry.versionAfter) << "  " << entry.outcome
        << '\n';
  }
  if (options.json) {
    out << "{\"type\": \"summary\", \"entries\": " << shown << ", \"file\": " << JsonString(path)
        << ", \"exit-status\": " << kExitSuccess << "}\n";
  } else if (shown == 0) {
    out << "no entries in " << path << '\n';
  }
  return kExitSuccess;
}

}  // namespace torvane
