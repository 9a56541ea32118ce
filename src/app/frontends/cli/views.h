// How the command line shows an update: text lines with a progress bar or
// progress lines, or one JSON object per line for scripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "app/json_text.h"
#include "app/update_view.h"
#include "programming/progress.h"

namespace torvane {

// "0x" and lower-case hexadecimal digits.
std::string HexText(std::uint32_t value);
// A status text without its line end.
std::string StatusLine(std::string text);

// Whether progress may be drawn as a bar: only on a terminal, and not when
// TERM is "dumb", so that such output holds plain lines without control
// characters. NO_COLOR plays no part: the bar has no colour (nothing here
// has). TERM's value is passed in, null when unset.
bool ProgressBarWanted(bool outIsTerminal, const char* term);

// Where the download's own progress (5 to 100) stands on the procedure's bar:
// from the 50 of "Downloading ..." to 100, so that the bar never moves back.
int DownloadPosition(std::uint8_t downloadPercent);
// A download stage's name in JSON progress events.
const char* ProgressStageName(std::uint8_t stage);

// Each status text as a line; progress as a bar on a terminal (redrawn with
// a carriage return, no other control characters) with an estimate of the
// time left once the download moves, and as "progress: N%" lines otherwise
// (each percentage once).
class CliView final : public UpdateView, public ProgressListener {
 public:
  CliView(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

  void ShowStatus(const std::string& text) override;
  void RepaintNow() override { out_.flush(); }
  void SetProgressRange(int minimum, int maximum) override;
  void SetProgress(int position) override;
  void EnableButton(bool) override {}
  void SetButtonCaption(const std::string&) override {}
  void Close() override {}
  void OnProgress(std::uint8_t stage, std::uint8_t percent) override;
  // Ends an open progress bar's line.
  void EndBar();

 private:
  void Draw(int percent, const std::string& note);

  std::ostream& out_;
  bool terminal_;
  bool barOpen_ = false;
  int minimum_ = 0;
  int maximum_ = 100;
  int shown_ = -1;
  std::size_t drawnWidth_ = 0;
  std::optional<std::chrono::steady_clock::time_point> downloadStart_;
};

// One JSON object per line: {"type": "status", "text": ...} for each status
// text and {"type": "progress", "percent": N, "stage": S} for each progress
// position; the download's own reports come as their stage ("start",
// "data", "check"), each percentage once.
class JsonLinesView final : public UpdateView, public ProgressListener {
 public:
  explicit JsonLinesView(std::ostream& out) : out_(out) {}
  // Adds "camera": number to every object, for lines of several updates
  // that run at once (update --all --jobs).
  void SetCamera(std::size_t number) { camera_ = number; }

  void ShowStatus(const std::string& text) override;
  void RepaintNow() override { out_.flush(); }
  void SetProgressRange(int minimum, int maximum) override;
  void SetProgress(int position) override;
  void EnableButton(bool) override {}
  void SetButtonCaption(const std::string&) override {}
  void Close() override {}
  void OnProgress(std::uint8_t stage, std::uint8_t percent) override;

 private:
  void Write(int percent, const char* stage);
  // The members after the object's own, and its end.
  std::string End() const;

  std::ostream& out_;
  std::size_t camera_ = 0;  // 0: not added
  int minimum_ = 0;
  int maximum_ = 100;
  int shown_ = -1;
};

}  // namespace torvane
