/*
 * Lists every file the options name with its role and whether the run writes it, then checks that
 * list before anything is written. NamedFilesProblem returns the first problem it finds. It looks
 * in turn for a bad --simulate spec, one file in two roles where either writes it, and a written
 * name refused as a planted link. It then checks for an emulated flash image that cannot be
 * written back and a --settings path that is not a directory.
 */
#include "app/named_files.h"

#include <filesystem>

#include "app/settings.h"
#include "app/simulation.h"
#include "platform/file_io.h"

namespace torvane {

std::vector<NamedFile> NamedFiles(const FrontEndOptions& options) {
  std::vector<NamedFile> files;
  // The third field says whether the run writes the file; only such entries take part in the
  // conflict and link checks.
  if (!options.traceFile.empty()) files.push_back({"the trace file", options.traceFile, true});
  if (!options.backupFile.empty()) files.push_back({"the backup file", options.backupFile, true});
  if (options.command == "backup" && !options.operand.empty()) {
    files.push_back({"the backup file", options.operand, true});
  }
  if (options.command == "restore" && !options.operand.empty()) {
    files.push_back({"the file to restore", options.operand, false});
  }
  for (std::size_t i = 0; i < options.simulate.size(); ++i) {
    SimulatedDeviceSpec spec;
    std::string ignored;
    // Specs that do not parse are skipped here; NamedFilesProblem reports them before it calls
    // this.
    if (!ParseSimulateSpec(options.simulate[i], &spec, &ignored) || spec.image.empty()) continue;
    // Numbered from 1 only when there are several specs, e.g. the second of two is "the flash
    // image of --simulate 2".
    const std::string role = options.simulate.size() == 1
                                 ? std::string("the flash image of --simulate")
                                 : "the flash image of --simulate " + std::to_string(i + 1);
    files.push_back({role, spec.image, true});
  }
  if (!options.settingsDir.empty()) {
    files.push_back({"the settings file",
                     (std::filesystem::path(options.settingsDir) / kSettingsFileName).string(),
                     false});
  }
  if (!options.descriptorsFile.empty()) {
    files.push_back({"the descriptors file", options.descriptorsFile, false});
  }
  return files;
}

std::string NamedFilesProblem(const FrontEndOptions& options) {
  for (const std::string& text : options.simulate) {
    SimulatedDeviceSpec spec;
    std::string error;
    if (!ParseSimulateSpec(text, &spec, &error)) return error;
  }
  const std::vector<NamedFile> files = NamedFiles(options);
  // Each pair is compared once. Equal text is reported as one path in two roles, while different
  // text that SameFile finds to be one file is reported with both names.
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      const NamedFile& a = files[i];
      const NamedFile& b = files[j];
      // Two readers share a file harmlessly; a writer shares it with no one.
      if (!a.written && !b.written) continue;
      if (a.path == b.path) return "'" + a.path + "' is named as " + a.role + " and as " + b.role;
      if (SameFile(a.path, b.path)) {
        return "'" + a.path + "' (" + a.role + ") and '" + b.path + "' (" + b.role +
               ") are the same file";
      }
    }
  }
  for (const NamedFile& file : files) {
    // Every name written is checked before anything is written.
    if (!file.written) continue;
    if (const std::string planted = PlantedLinkProblem(file.path); !planted.empty()) {
      return file.role + ": " + planted;
    }
    if (file.role.starts_with("the flash image")) {
      // Written back at the end, through a link to the file it names:
      // found out now, not after the update.
      std::string resolved = file.path;
      // Only a link whose target exists is resolved; a dangling link or a plain file is checked as
      // named.
      if (KindOfFile(file.path, false) == FileKind::Link && KindOfFile(file.path) != FileKind::Missing) {
        std::error_code ignored;
        const std::string target = std::filesystem::weakly_canonical(file.path, ignored).string();
        if (!target.empty()) resolved = target;
      }
      if (const std::string problem = WritableFileProblem(resolved); !problem.empty()) {
        return file.role + ": " + problem;
      }
    }
  }
  // A missing folder and a path of another kind get different messages.
  if (!options.settingsDir.empty() && KindOfFile(options.settingsDir) != FileKind::Directory) {
    const FileKind kind = KindOfFile(options.settingsDir);
    return "--settings: '" + options.settingsDir + "' " +
           (kind == FileKind::Missing ? std::string("does not exist")
                                      : std::string("is ") + FileKindText(kind) +
                                            ", not a directory");
  }
  return {};
}

}  // namespace torvane
