/*
 * Carries out the command line's camera commands (backup, verify, restore, update with a backup
 * first) and history. CheckCommandOptions and CheckCommandFiles refuse wrong option mixes,
 * unusable backup targets and unreadable restore files before any camera is touched. Each Run
 * function narrows the devices with ChosenDevices, binds a CameraUpdater, reads or writes the
 * flash, and then reports either as text or as one JSON object per line whose exit-status comes
 * from ReportedStatus. For JSON, DescribeCamera lists the devices again afterwards to describe the
 * camera that was used. TakeBackup serves both backup and update --backup: it enters the write
 * guard's KeepUntilEnd before the file is written, and RunUpdateCommand stops before writing the
 * camera if a request to end arrived meanwhile.
 */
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
#include "app/frontends/cli/update_commands.h"
#include "app/frontends/cli/views.h"
#include "app/camera_choice.h"
#include "app/update_run.h"
#include "app/flash_backup.h"
#include "app/outcome.h"
#include "app/sha256.h"
#include "app/update_procedure.h"
#include "platform/file_io.h"
#include "platform/termination_hold.h"
#include "channel/camera_discovery.h"
#include "flash/flash_identification.h"
#include "programming/firmware_image.h"

namespace torvane {

namespace {

// An environment without settings falls back to one set of defaults, built on first use and kept
// until the program ends.
const SettingsSource& SettingsOf(const UpdaterEnvironment& environment) {
  static const DefaultSettings kDefaults;
  return environment.settings ? *environment.settings : kDefaults;
}

// Whether a search with this filter accepts the listed device.

// The device a search with this selection accepts, as the listing numbers
// it; probing reads each device's chip ID again.
struct CameraDescription {
  // The number list shows, which is shared by every entry of one physical device.
  std::size_t number = 0;
  DeviceSummary summary;
};


// The devices as listed, for a look at the one selected; with alone and a
// device chosen by number only that camera is probed, while other updates
// may be working on the others (update --all --jobs). *numbers: each
// device's number, as list shows it.
std::vector<DeviceSummary> ListForSelection(AppSession& session, const CameraSelection& selection,
                                            bool alone, std::vector<std::size_t>* numbers) {
  // The whole list is read unless this run is alone and the device was chosen by a non-zero
  // number.
  if (!alone || !selection.device || !selection.device->number) {
    auto list = ListDevices(session.devices(), session.trace());
    numbers->assign(list.size(), 0);
    // Each entry gets its group's position plus one. For example, with entries 0 and 1 on one
    // physical device and entry 2 on another, the numbers are 1, 1 and 2.
    const auto groups = GroupByPhysicalDevice(list);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t member : groups[g].members) (*numbers)[member] = g + 1;
    }
    return list;
  }
  // Only the chosen device is listed, and each of its entries takes the number that was asked for.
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
    // Entries the selection does not name are skipped; the filter is applied after that.
    if (!SelectionNames(selection, number, d)) continue;
    // No family means the chip could not be identified on this reading.
    const bool silent = !d.family;
    // A camera that was bound and has since gone quiet still counts, because the filter cannot
    // judge what it no longer says.
    if (!DeviceAdmitted(selection.filter, d) && !(wasBound && silent)) {
      // With a device named, the first named entry decides: if the filter refuses it, no other
      // device is described in its place.
      if (selection.device) return std::nullopt;
      continue;
    }
    return CameraDescription{number, d};
  }
  return std::nullopt;
}

// An erased flash reads as all ones: that is no version.
std::string JsonVersion(const std::optional<std::uint32_t>& value) {
  // Both a missing value and the erased pattern give JSON null; any other value gives a quoted hex
  // string.
  return value && *value != kErasedVersion ? JsonString(HexText(*value)) : "null";
}

std::string JsonCamera(const std::optional<CameraDescription>& camera,
                       const std::optional<FlashTypeCode>& flashCode) {
  if (!camera) return "null";
  const DeviceSummary& d = camera->summary;
  // 0xFF is what a failed chip-ID read leaves.
  const bool readable = d.family.has_value() && d.chipId != 0xFF;
  // "device" falls back to the name when the entry has no path, as IdentifyCamera does.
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
  // Moving the unique_ptr into *keep leaves the object where it is, so the reference stays valid.
  // Without keep, the updater is destroyed when this returns, which releases the camera.
  auto owned = std::make_unique<CameraUpdater>(environment);
  CameraUpdater& updater = *owned;
  if (keep) *keep = std::move(owned);
  *bound = false;
  // A camera that cannot be opened leaves *bound false, so callers describe no camera in their
  // report.
  if (updater.Open(filter) != 0) {
    *error = "no camera found";
    return kExitFailure;
  }
  *bound = true;
  if (ReadFlashCopy(updater, SettingsOf(environment), copy) != 0) {
    *error = "the flash could not be read";
    return kExitFailure;
  }
  // This is reached only after a successful read, so a run that fails before the file is written
  // never enters the guard.
  if (guard) guard->KeepUntilEnd();
  if (!WriteBackupFile(path, copy->bytes, force, error)) return kExitFailure;
  return kExitSuccess;
}

// update --json when the backup before it failed: the result object all
// updates end with.
void WriteBackupFailedResult(std::ostream& out, const std::optional<CameraDescription>& camera,
                             int status = kExitFailure) {
  // Both versions are null because the update never started.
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
  // The digest is of the flash bytes that were read, which is also what went to the file, and it
  // is printed in both forms.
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
  // Flushed so that the report is out before anything the run prints next, such as the update that
  // follows.
  out.flush();
}

}  // namespace

std::optional<CameraIdentity> IdentifyCamera(AppSession& session, const CameraSelection& selection) {
  // wasBound is true, so a camera that has stopped answering is still identified.
  const auto camera = DescribeCamera(session, selection, true);
  if (!camera) return std::nullopt;
  const DeviceSummary& d = camera->summary;
  return CameraIdentity{camera->number, d.path.empty() ? d.name : d.path, d.name};
}

bool CheckCommandOptions(const FrontEndOptions& options, std::string* error) {
  // The rules are tried in order, and the first one broken gives the message.
  const bool update = options.command == "update";
  const bool backup = options.command == "backup";
  if (options.all && !update) {
    *error = "--all belongs to update";
    return false;
  }
  // --jobs is refused without --all even with update, for example "update --jobs 4".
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
  // --force stands with the backup command or with --backup, which the rule at --backup already
  // limits to update.
  if (options.force && !backup && options.backupFile.empty()) {
    *error = "--force belongs to backup and to update --backup";
    return false;
  }
  if (options.json && options.command == "restore") {
    *error = "--json does not apply to restore";
    return false;
  }
  // These three commands read or write a FILE, and parsing accepts them without one.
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
  // Stays empty without --backup; RunUpdates gets it together with the equally empty backupFile.
  std::string backupSha256;
  // The backup's binding, kept until the update is over.
  std::unique_ptr<CameraUpdater> keptForUpdate;
  if (!options.backupFile.empty()) {
    // The target is checked before any camera is bound, so a refused file name leaves the camera
    // untouched.
    if (const std::string problem = BackupTargetProblem(options.backupFile, options.force);
        !problem.empty()) {
      err << "torvane-cli: backup: " << problem << "\n";
      return kExitFailure;
    }
    const ChosenDevices devices(session.environment(), selection.device);
    FlashCopy copy;
    std::string error;
    bool bound = false;
    // keptForUpdate holds the updater until this function returns, so the camera stays locked
    // through RunUpdates.
    if (TakeBackup(devices.environment(), selection.filter, options.backupFile, options.force,
                   &copy, &error, &bound, session.writeGuard(), &keptForUpdate) != kExitSuccess) {
      err << "torvane-cli: backup: " << error << "; nothing was written to the camera\n";
      if (options.json) {
        // The JSON and the return value both use the status ReportedStatus gives, not plain
        // kExitFailure.
        const int status = ReportedStatus(session, kExitFailure, out, err);
        WriteBackupFailedResult(
            out, bound ? DescribeCamera(session, selection, true) : std::nullopt, status);
        return status;
      }
      return kExitFailure;
    }
    // The camera is listed again only for JSON, since the text report does not show it.
    WriteBackupReport(out, options.json, options.backupFile, copy,
                      options.json ? DescribeCamera(session, selection, true) : std::nullopt);
    backupSha256 = Sha256Hex(copy.bytes);
    // Asked to end while the backup was written: the camera is not.
    if (TerminationHold::Requested()) {
      const std::string stopped =
          "stopped on request after the backup; nothing was written to the camera";
      err << "torvane-cli: " << stopped << "\n";
      // Without --json, EndedByRequest decides how the run ends.
      if (!options.json) return EndedByRequest(kExitFailure);
      const int status = ReportedStatus(session, kExitFailure, out, err);
      WriteEarlyFailure("update", options.all, stopped, status, {}, out);
      return status;
    }
  }
  return RunUpdates(session, options, selection, history, options.backupFile, backupSha256, out,
                    err, outIsTerminal);
}

int RunBackupCommand(AppSession& session, const FrontEndOptions& options,
                     const CameraSelection& selection, std::ostream& out, std::ostream& err) {
  // Checked before binding, as in update --backup.
  if (const std::string problem = BackupTargetProblem(options.operand, options.force);
      !problem.empty()) {
    err << "torvane-cli: backup: " << problem << "\n";
    return kExitFailure;
  }
  const ChosenDevices devices(session.environment(), selection.device);
  FlashCopy copy;
  std::string error;
  bool bound = false;
  // No keep is passed, so the camera is released as soon as the backup is read and written.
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
    // ReportedStatus can turn success into failure after the file is written; the run then reports
    // a failure with no camera.
    if (status == kExitFailure) {
      WriteBackupFailure(out, "the backup was written, but not every file of the run",
                         std::nullopt, status);
      return status;
    }
  }
  // The status goes into the report so that the JSON's exit-status matches what the program
  // returns.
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
  // The file is read before any device is opened, so a bad file never reaches the camera.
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
  // CompareFlash gives no first address when nothing differs.
  const bool equal = !difference.firstAddress;
  // Tracing is optional; without a trace the outcome is not recorded there.
  if (TraceWriter* trace = session.trace()) {
    trace->Comment(equal ? "outcome: flash-equal" : "outcome: flash-differs");
  }
  const std::string digest = Sha256Hex(copy.bytes);
  // Left empty when equal. Otherwise, for example, a first difference at 0x1a2 prints as "0x01a2".
  char address[16] = "";
  if (!equal) std::snprintf(address, sizeof address, "0x%04x", *difference.firstAddress);
  int status = equal ? kExitSuccess : kExitFailure;
  if (options.json) {
    const auto camera = DescribeCamera(session, selection, true);
    // As elsewhere, the JSON's exit-status is the one ReportedStatus gives.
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
  // The backup command writes to its operand; every other command uses --backup, which may be
  // empty.
  const std::string& backup = options.command == "backup" ? options.operand : options.backupFile;
  if (!backup.empty()) {
    if (const std::string problem = BackupTargetProblem(backup, options.force); !problem.empty()) {
      err << "torvane-cli: backup: " << problem << "\n";
      // update --json ends, like every update, in a result object; backup --json ends in a backup
      // object; without --json only the message is written.
      if (options.json && options.command == "update") {
        WriteBackupFailedResult(out, std::nullopt);
      } else if (options.json) {
        WriteBackupFailure(out, problem, std::nullopt);
      }
      return kExitFailure;
    }
  }
  // The restore image is read here, before any camera work, and handed on through restoreCopy.
  if (options.command == "restore") {
    std::string error;
    if (!ReadBackupFile(options.operand, restoreCopy, &error)) {
      err << "torvane-cli: restore: " << error << "; the camera was not touched\n";
      return kExitFailure;
    }
  }
  // -1 is not an exit status: it means every check passed and the caller goes on.
  return -1;
}

int RunRestoreCommand(AppSession& session, const FrontEndOptions& options,
                      const CameraSelection& selection, std::vector<std::uint8_t> copy,
                      HistoryLog& history, std::ostream& out, std::ostream& err,
                      bool outIsTerminal) {
  // A write goes to one camera the user meant: a name that several cameras
  // answer to is refused.
  const std::vector<std::size_t> named = CamerasNamed(session.devices(), selection.device);
  // A restore needs exactly one target. If the name matches more than one camera, each one is
  // listed and nothing is written, for example "--device X names 2 cameras:".
  if (named.size() > 1) {
    out << (selection.device ? "--device " + options.device : std::string("there are")) << " "
        << (selection.device ? "names " : "") << named.size() << " cameras:\n";
    for (std::size_t number : named) {
      // Each camera is listed alone, by number. One that lists nothing (gone since the count) is
      // skipped.
      const auto listed = ListDevices(*ChosenDevices(session.environment(),
                                                     DeviceChoice{number, {}})
                                           .environment()
                                           .devices,
                                      session.trace());
      if (listed.empty()) continue;
      const DeviceSummary& d = listed.front();
      out << "  " << number << ": "
          << IdentityLine(StoryCameraFor(BoundDevice{d.name, d.path, d.details, d.chipId},
                                         d.family, number))
          << '\n';
    }
    err << "torvane-cli: reason: restore: " << named.size()
        << " cameras could take it; nothing was written; name one with --device NUMBER (as "
           "`torvane-cli list` numbers them)\n";
    return kExitFailure;
  }
  UpdateRun run;
  run.selection = selection;
  // With no camera named, run.number keeps its default, and the restore run decides what to bind.
  if (named.size() == 1) run.number = named.front();
  CliView view(out, outIsTerminal);
  // Called by the restore run just before the write, with the camera it bound; story.camera is
  // dereferenced here.
  run.beforeWrite = [&](const UpdateStory& story) {
    out << "Restoring " << options.operand << " (sha256 " << Sha256Hex(copy) << ") to "
        << IdentityLine(*story.camera) << " ...\n";
    out.flush();
    // The write's own progress, from its start to its verification.
    view.SetProgressRange(50, 100);
  };
  // The view receives progress while the restore runs, and history records it.
  const RunResult result = RunRestoreStory(session, run, copy, &view, &history);
  const UpdateStory& story = result.story;
  const bool done = story.outcome == UpdateOutcome::Completed;
  // The write's end is drawn only once it is verified.
  if (done) view.SetProgress(100);
  // The bar's line is closed before any message, so the reasons below are not added to it.
  view.EndBar();
  // NotQualified means the file itself was refused, and its cause follows the file's name.
  if (story.outcome == UpdateOutcome::NotQualified) {
    err << "torvane-cli: reason: restore: '" << options.operand << "' " << story.cause << "\n";
  } else if (!done) {
    // "Restore failed" is printed only when the write itself failed; other failures give only the
    // reason.
    if (story.outcome == UpdateOutcome::DownloadFailed) out << "Restore failed\n";
    err << "torvane-cli: reason: " << ReasonAndNextStep(story, Wording::CommandLine) << "\n";
  }
  // A history problem is reported whatever the outcome and does not change the exit status.
  if (!result.historyProblem.empty()) {
    err << "torvane-cli: history: " << result.historyProblem << "\n";
  }
  if (!done) return kExitFailure;
  out << "Restore completed, please reboot your system.\n";
  return kExitSuccess;
}

int RunHistoryCommand(const FrontEndOptions& options, const std::string& path, std::ostream& out,
                      std::ostream& err) {
  std::vector<HistoryEntry> entries;
  // A link another user planted in a shared folder is not read through,
  // as it is not written through: its entries would be someone else's.
  std::string error = PlantedLinkProblem(path);
  // A link problem skips the read; either way error holds the one message.
  if (!error.empty() || !ReadHistory(path, &entries, &error)) {
    err << "torvane-cli: history: " << error << "\n";
    // With --json, even a failure that occurs before any entry ends in one object.
    if (options.json) WriteEarlyFailure("history", false, "history: " + error, kExitFailure, path, out);
    return kExitFailure;
  }
  std::size_t shown = 0;
  for (const HistoryEntry& entry : entries) {
    // Only the entries that match --device are shown and counted.
    if (!HistoryEntryMatches(entry, options.device)) continue;
    ++shown;
    if (options.json) {
      out << HistoryJson(entry) << '\n';
      continue;
    }
    // The camera column is the device, or the name when there is none, followed by the serial if
    // known; a "?" stands for any empty field.
    std::string camera = entry.device.empty() ? entry.name : entry.device;
    if (!entry.serial.empty()) camera += " serial " + entry.serial;
    out << entry.time << "  " << entry.operation << "  " << (camera.empty() ? "?" : camera) << "  "
        << (entry.versionBefore.empty() ? "?" : entry.versionBefore) << " -> "
        << (entry.versionAfter.empty() ? "?" : entry.versionAfter) << "  " << entry.outcome
        << '\n';
  }
  // The JSON summary counts the entries shown, not the entries read.
  if (options.json) {
    out << "{\"type\": \"summary\", \"entries\": " << shown << ", \"file\": " << JsonString(path)
        << ", \"exit-status\": " << kExitSuccess << "}\n";
  } else if (shown == 0) {
    // An empty or fully filtered history still succeeds, with this one line.
    out << "no entries in " << path << '\n';
  }
  return kExitSuccess;
}

}  // namespace torvane
