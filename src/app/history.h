// The update history: one JSON line per write of a camera's flash (update
// or restore, completed or not), appended to a file that several programs
// may write at once and that a crash may leave with a cut-off last line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace torvane {

struct HistoryEntry {
  std::string time;       // UTC, ISO 8601 ("2026-12-13T17:30:05Z")
  std::string host;
  std::string operation;  // "update" or "restore"
  // The camera as the command line names it; empty (null) where unknown.
  std::optional<std::size_t> number;
  std::string device;     // node path, or the name where there is none
  std::string name;
  std::string usbId;
  std::string serial;
  std::string busPath;
  std::string versionBefore;  // "0x13201"; empty where not read
  std::string versionAfter;
  std::string outcome;        // "completed", "download-failed", "restored", ...
  std::string reason;         // the reason line's text, or empty
  double durationSeconds = 0;
  std::string backupFile;     // update --backup only
  std::string backupSha256;
};

// The entry as one JSON object, without a line end.
std::string HistoryJson(const HistoryEntry& entry);
// Parses one line written by HistoryJson; false when it is not valid JSON or
// not an entry.
bool ParseHistoryLine(const std::string& line, HistoryEntry* entry);

// The current time as HistoryEntry::time writes it.
std::string HistoryTimeNow();
// This machine's name, or empty.
std::string HistoryHostName();

// Where the history lives: override (TORVANE_HISTORY) when set and not
// empty; else /var/lib/torvane/history.jsonl for root, else
// stateHome/torvane/history.jsonl where stateHome (XDG_STATE_HOME) is an
// absolute path, else home/.local/state/torvane/history.jsonl. Empty when
// none of them can be made.
std::string HistoryPathFor(const char* override, const char* stateHome, const char* home,
                           bool root);
// The same from the process's environment and user.
std::string HistoryPath();

// The largest the file grows: an append that would pass it first drops the
// oldest half.
inline constexpr std::size_t kHistoryBound = 1024 * 1024;

// Appends the entry as one line, as AppendLine does (platform/appended_file.h):
// one write under a lock on the file, a cut-off last line ended first, the
// oldest half dropped at the bound, missing folders made with folderMode,
// planted links refused. False with "cannot write PATH: reason".
bool AppendHistory(const std::string& path, const HistoryEntry& entry, std::string* error,
                   std::size_t bound = kHistoryBound, unsigned folderMode = 0700);

// Every entry of the file, oldest first: a last line without its line end
// and any line that is not an entry are skipped. A missing file holds none.
// False with a message when the file cannot be read.
bool ReadHistory(const std::string& path, std::vector<HistoryEntry>* entries, std::string* error);

// Whether the entry's camera is the one name names: its serial, USB IDs
// (any case), bus path or node.
bool HistoryEntryMatches(const HistoryEntry& entry, const std::string& name);

// The history one program run writes: every append goes to one file, and a
// file that cannot be written is reported once. Safe to share between the
// updates of one run that go at once.
class HistoryLog {
 public:
  HistoryLog(std::string path, unsigned folderMode)
      : path_(std::move(path)), folderMode_(folderMode) {}
  // The log of this process's user and environment.
  static HistoryLog ForThisProcess();

  const std::string& path() const { return path_; }
  // Appends; the first failure of the run comes back in *problem, later
  // ones leave it empty.
  void Append(const HistoryEntry& entry, std::string* problem);

 private:
  std::string path_;
  unsigned folderMode_;
  std::mutex mutex_;
  bool reported_ = false;
};

}  // namespace torvane
