/*
 * Writes and reads the update history as one JSON object per line. HistoryJson nests the camera's
 * fields under "camera". ParseHistoryLine runs a small validating parser over each line that is
 * read back. The parser keeps strings and numbers by dotted key, so the nested fields come back as
 * "camera.name" and the like. The file's place comes from an override variable, the super-user
 * case or the user's state folders. AppendHistory and ReadHistory move whole lines through the
 * platform file helpers, and HistoryLog serializes the appends of one run and reports only its
 * first failure.
 */
#include "app/history.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include "app/json_text.h"
#include "platform/appended_file.h"
#include "platform/file_io.h"

namespace torvane {

namespace {

// Just enough JSON to read the lines back: any valid JSON is accepted,
// strings and numbers are kept, nested objects by their path ("camera.name").
class LineParser {
 public:
  // Keeps a reference, not a copy: the text must outlive the parser, as the line does in
  // ParseHistoryLine.
  explicit LineParser(const std::string& text) : text_(text) {}

  // The object's strings and numbers by key; false when the text is not
  // one valid JSON object.
  bool Parse(std::map<std::string, std::string>* strings, std::map<std::string, double>* numbers) {
    strings_ = strings;
    numbers_ = numbers;
    Space();
    // Only an object is accepted at the top; Value consumes it, and the end check after Space
    // rejects any trailing text, such as a second object on the same line.
    if (Peek() != '{' || !Value("", 0)) return false;
    Space();
    return pos_ == text_.size();
  }

 private:
  // Deeper containers fail the parse: the top object is depth 0, so 17 levels of nesting pass and
  // the 18th is refused, which bounds the recursion of Value.
  static constexpr int kMaxDepth = 16;

  // Gives NUL at the end instead of reading past it, so every caller's character test simply fails
  // there.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void Space() {
    // The last test matters: strchr finds the terminator when asked for NUL, so without it a NUL
    // byte inside the text would be skipped as white space.
    while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) && text_[pos_] != '\0') {
      ++pos_;
    }
  }
  bool Literal(const char* word) {
    const std::size_t length = std::strlen(word);
    if (text_.compare(pos_, length, word) != 0) return false;
    pos_ += length;
    return true;
  }
  // Reads exactly four hex digits, most significant first, e.g. "00e9" gives 0xe9; fewer than four
  // characters left, or any non-hex one, fails.
  bool Hex4(unsigned* code) {
    if (pos_ + 4 > text_.size()) return false;
    *code = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      *code = *code * 16 + digit;
    }
    return true;
  }
  bool String(std::string* out) {
    if (Peek() != '"') return false;
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      // JSON forbids raw control characters inside strings.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(&code)) return false;
          if (code >= 0xd800 && code < 0xdc00 && text_.compare(pos_, 2, "\\u") == 0) {
            pos_ += 2;
            unsigned low = 0;
            if (!Hex4(&low) || low < 0xdc00 || low >= 0xe000) return false;
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          }
          // A lone low surrogate from U+DC80 to U+DCFF becomes the raw byte it stands for, undoing
          // JsonString's escape of bytes that are not UTF-8.
          AppendCodePoint(code, out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Checks the JSON number grammar by hand before strtod, so forms strtod alone would take (hex,
  // inf, a leading '+', ".5") are refused; in "01" only "0" is taken and the '1' then fails in the
  // caller.
  bool Number(double* value) {
    const std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    } else {
      return false;
    }
    if (Peek() == '.') {
      ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return false;
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return false;
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    *value = std::strtod(text_.substr(start, pos_ - start).c_str(), nullptr);
    return true;
  }
  // key is the dotted path a scalar is stored under; an empty key stores nothing, which is how the
  // top object and array elements are passed.
  bool Value(const std::string& key, int depth) {
    if (depth > kMaxDepth) return false;
    Space();
    const char c = Peek();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      Space();
      if (Peek() == close) {
        ++pos_;
        return true;
      }
      for (;;) {
        std::string member = key;
        if (c == '{') {
          std::string name;
          Space();
          if (!String(&name)) return false;
          Space();
          if (Peek() != ':') return false;
          ++pos_;
          // Members are named by path, e.g. {"camera": {"name": "x"}} stores "x" under
          // "camera.name".
          if (!member.empty()) member += '.';
          member += name;
        } else {
          member.clear();  // array members are checked, not kept
        }
        if (!Value(c == '{' ? member : std::string(), depth + 1)) return false;
        Space();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        if (Peek() != close) return false;
        ++pos_;
        return true;
      }
    }
    if (c == '"') {
      std::string text;
      if (!String(&text)) return false;
      // A repeated key keeps its last value.
      if (!key.empty()) (*strings_)[key] = std::move(text);
      return true;
    }
    // Booleans and null are checked and dropped, so a field written as null is absent from the
    // maps.
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    double number = 0;
    if (!Number(&number)) return false;
    if (!key.empty()) (*numbers_)[key] = number;
    return true;
  }

  const std::string& text_;
  std::size_t pos_ = 0;
  std::map<std::string, std::string>* strings_ = nullptr;
  std::map<std::string, double>* numbers_ = nullptr;
};

// Also false when text is shorter than prefix, since the whole text is then compared with it.
bool HasPrefix(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// ASCII letters only; every other byte, UTF-8 included, is kept as it is.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Keys go out in a fixed order, with no line end. Empty strings become null through
// JsonStringOrNull and come back empty from ParseHistoryLine.
std::string HistoryJson(const HistoryEntry& entry) {
  char duration[32];
  // JSON has no NaN or infinity, so a NaN, infinite, zero or negative duration goes out as 0.000;
  // others keep three decimals, e.g. 12.3456 gives 12.346.
  std::snprintf(duration, sizeof duration, "%.3f",
                std::isfinite(entry.durationSeconds) && entry.durationSeconds > 0
                    ? entry.durationSeconds
                    : 0.0);
  std::string json = "{\"type\": \"history\", \"time\": ";
  json += JsonString(entry.time);
  json += ", \"host\": ";
  json += JsonString(entry.host);
  json += ", \"operation\": ";
  json += JsonString(entry.operation);
  json += ", \"camera\": {\"number\": ";
  // An unset number goes out as null, which the reader drops and so leaves the number unset.
  json += entry.number ? std::to_string(*entry.number) : std::string("null");
  json += ", \"device\": ";
  json += JsonStringOrNull(entry.device);
  json += ", \"name\": ";
  json += JsonStringOrNull(entry.name);
  json += ", \"usb-id\": ";
  json += JsonStringOrNull(entry.usbId);
  json += ", \"serial\": ";
  json += JsonStringOrNull(entry.serial);
  json += ", \"bus-path\": ";
  json += JsonStringOrNull(entry.busPath);
  json += "}, \"version-before\": ";
  json += JsonStringOrNull(entry.versionBefore);
  json += ", \"version-after\": ";
  json += JsonStringOrNull(entry.versionAfter);
  json += ", \"outcome\": ";
  json += JsonString(entry.outcome);
  json += ", \"reason\": ";
  json += JsonStringOrNull(entry.reason);
  json += ", \"duration-seconds\": ";
  json += duration;
  json += ", \"backup-file\": ";
  json += JsonStringOrNull(entry.backupFile);
  json += ", \"backup-sha256\": ";
  json += JsonStringOrNull(entry.backupSha256);
  json += '}';
  return json;
}

bool ParseHistoryLine(const std::string& line, HistoryEntry* entry) {
  std::map<std::string, std::string> strings;
  std::map<std::string, double> numbers;
  LineParser parser(line);
  if (!parser.Parse(&strings, &numbers)) return false;
  // A line counts as an entry only with type "history" and a non-empty time and outcome;
  // operator[] yields empty strings for absent keys, so any other field may be missing.
  if (strings["type"] != "history" || strings["time"].empty() || strings["outcome"].empty()) {
    return false;
  }
  HistoryEntry parsed;
  parsed.time = strings["time"];
  parsed.host = strings["host"];
  parsed.operation = strings["operation"];
  // The number is kept only from 1 up to below 1e9, truncated, e.g. 3.7 gives 3; 0, negatives and
  // larger values leave it unset.
  if (const auto number = numbers.find("camera.number");
      number != numbers.end() && number->second >= 1 && number->second < 1e9) {
    parsed.number = static_cast<std::size_t>(number->second);
  }
  parsed.device = strings["camera.device"];
  parsed.name = strings["camera.name"];
  parsed.usbId = strings["camera.usb-id"];
  parsed.serial = strings["camera.serial"];
  parsed.busPath = strings["camera.bus-path"];
  parsed.versionBefore = strings["version-before"];
  parsed.versionAfter = strings["version-after"];
  parsed.outcome = strings["outcome"];
  parsed.reason = strings["reason"];
  // Absent, or written as something other than a number, reads as 0.
  parsed.durationSeconds = numbers.count("duration-seconds") ? numbers["duration-seconds"] : 0;
  parsed.backupFile = strings["backup-file"];
  parsed.backupSha256 = strings["backup-sha256"];
  *entry = std::move(parsed);
  return true;
}

std::string HistoryTimeNow() {
  const std::time_t now = std::time(nullptr);
  const std::tm utc = UtcTime(now);
  char text[32];
  // Whole seconds in UTC; the 20 characters of YYYY-MM-DDTHH:MM:SSZ plus NUL fit the buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string HistoryHostName() { return HostName(); }

std::string HistoryPathFor(const char* override, const char* stateHome, const char* home,
                           bool root) {
  // A non-empty override wins even for root; an empty one counts as unset.
  if (override && *override) return override;
  if (root) return "/var/lib/torvane/history.jsonl";
  // The base directory rules: a relative XDG_STATE_HOME is ignored.
  if (stateHome && stateHome[0] == '/') return std::string(stateHome) + "/torvane/history.jsonl";
  // Reached when XDG_STATE_HOME is unset, empty or relative.
  if (home && *home) return std::string(home) + "/.local/state/torvane/history.jsonl";
  // No usable base; AppendHistory refuses the empty path with its own message.
  return "";
}

std::string HistoryPath() {
#ifdef _WIN32
  // On Windows the override still comes first, then LOCALAPPDATA, with no separate path for an
  // administrator.
  const char* base = std::getenv("LOCALAPPDATA");
  const char* override = std::getenv("TORVANE_HISTORY");
  if (override && *override) return override;
  return base && *base ? std::string(base) + "\\torvane\\history.jsonl" : std::string();
#else
  return HistoryPathFor(std::getenv("TORVANE_HISTORY"), std::getenv("XDG_STATE_HOME"),
                        std::getenv("HOME"), RunsAsSuperUser());
#endif
}

bool AppendHistory(const std::string& path, const HistoryEntry& entry, std::string* error,
                   std::size_t bound, unsigned folderMode) {
  // An empty path is what HistoryPathFor gives without HOME, hence the wording of the error.
  if (path.empty()) {
    *error = "cannot write the history: no folder for it (HOME is not set)";
    return false;
  }
  // The line end is added here because HistoryJson writes none.
  return AppendLine(path, HistoryJson(entry) + "\n", bound, folderMode, error);
}

bool ReadHistory(const std::string& path, std::vector<HistoryEntry>* entries, std::string* error) {
  // Cleared first, so a failed read leaves no stale entries behind.
  entries->clear();
  // A missing file is an empty history, not an error.
  if (KindOfFile(path) == FileKind::Missing) return true;
  std::vector<std::uint8_t> bytes;
  // Past the bound only a file that another program wrote.
  if (ReadFileCapped(path, 64 * kHistoryBound, &bytes, error) != ReadStatus::Ok) {
    // A message from the reader is kept; a generic one is set only when it left none. The cap is
    // 64 × kHistoryBound, 64 MiB.
    if (error->empty()) *error = "cannot read " + path;
    return false;
  }
  const std::string text(bytes.begin(), bytes.end());
  // A line that does not parse as an entry is dropped without a message, so one damaged line costs
  // only itself.
  for (const std::string& line : CompleteLines(text)) {
    HistoryEntry entry;
    if (ParseHistoryLine(line, &entry)) entries->push_back(std::move(entry));
  }
  return true;
}

// An empty name matches every entry. Each identifier is compared only when the entry has it, so an
// empty field never matches.
bool HistoryEntryMatches(const HistoryEntry& entry, const std::string& name) {
  if (name.empty()) return true;
  if (!entry.serial.empty() && entry.serial == name) return true;
  // USB IDs compare ignoring ASCII case, e.g. "ABCD:00EF" matches "abcd:00ef"; serial and bus path
  // must be equal text.
  if (!entry.usbId.empty() && Lower(entry.usbId) == Lower(name)) return true;
  if (!entry.busPath.empty() && entry.busPath == name) return true;
  // A name under /dev/ also matches the recorded node through another path to the same file, such
  // as a link; other names match only by equal text.
  if (!entry.device.empty() && (entry.device == name || (HasPrefix(name, "/dev/") &&
                                                         SameFile(entry.device, name)))) {
    return true;
  }
  return false;
}

HistoryLog HistoryLog::ForThisProcess() {
  // The machine's folder is read by every administrator's tools; a user's
  // is the user's alone.
  const char* override = std::getenv("TORVANE_HISTORY");
  // An override counts as a user's file even for the super user, so its missing folders get 0700.
  const bool machine = RunsAsSuperUser() && !(override && *override);
  return HistoryLog(HistoryPath(), machine ? 0755 : 0700);
}

void HistoryLog::Append(const HistoryEntry& entry, std::string* problem) {
  // Cleared up front, so a success or an already reported failure leaves it empty.
  problem->clear();
  // The lock serializes appends from concurrent updates and guards reported_.
  const std::lock_guard<std::mutex> hold(mutex_);
  std::string error;
  // Once the first failure has been reported, later ones are dropped silently.
  if (AppendHistory(path_, entry, &error, kHistoryBound, folderMode_) || reported_) return;
  reported_ = true;
  *problem = std::move(error);
}

}  // namespace torvane
