// How the command line shows an update: text lines with a progress bar or
// progress lines, or one JSON object per line for scripts.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "app/update_view.h"

namespace torvane {

// text as a JSON string literal.
std::string JsonString(const std::string& text);
// "0x" and lower-case hexadecimal digits.
std::string HexText(std::uint32_t value);
// A status text without its line end.
std::string StatusLine(std::string text);

// Whether progress may be drawn as a bar: only on a terminal, and not when
// NO_COLOR is set (to anything but the empty text) or TERM is "dumb", so that
// such output holds plain lines without control characters. The variables'
// values are passed in, null when unset.
bool ProgressBarWanted(bool outIsTerminal, const char* noColor, const char* term);

// Each status text as a line; progress as a bar on a terminal (redrawn with
// a carriage return, no other control characters) and as "progress: N%"
// lines otherwise.
class CliView final : public UpdateView {
 public:
  CliView(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

  void ShowStatus(const std::string& text) override;
  void RepaintNow() override { out_.flush(); }
  void SetProgressRange(int minimum, int maximum) override;
  void SetProgress(int position) override;
  void EnableButton(bool) override {}
  void SetButtonCaption(const std::string&) override {}
  void Close() override {}
  // Ends an open progress bar's line.
  void EndBar();

 private:
  std::ostream& out_;
  bool terminal_;
  bool barOpen_ = false;
  int minimum_ = 0;
  int maximum_ = 100;
};

// One JSON object per line: {"type": "status", "text": ...} for each status
// text and {"type": "progress", "percent": N} for each progress position.
class JsonLinesView final : public UpdateView {
 public:
  explicit JsonLinesView(std::ostream& out) : out_(out) {}

  void ShowStatus(const std::string& text) override;
  void RepaintNow() override { out_.flush(); }
  void SetProgressRange(int minimum, int maximum) override;
  void SetProgress(int position) override;
  void EnableButton(bool) override {}
  void SetButtonCaption(const std::string&) override {}
  void Close() override {}

 private:
  std::ostream& out_;
  int minimum_ = 0;
  int maximum_ = 100;
};

}  // namespace torvane
