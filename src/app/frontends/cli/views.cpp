/*
 * Shows an update's status and progress on the command line in two forms. CliView writes a bar
 * redrawn in place on a terminal, or "progress: N%" lines elsewhere. JsonLinesView writes one JSON
 * object per event. Both put the procedure's positions and the download's own percentages on one
 * scale through Percent and DownloadPosition. Each remembers the last percentage it wrote, so each
 * is written once; SetProgressRange clears that memory.
 */
#include "app/frontends/cli/views.h"

#include <cstdio>

namespace torvane {

namespace {

// A range whose maximum does not exceed its minimum gets a span of 1, so there is no division by
// zero. Example: position 75 in 50..100 gives (75-50)*100/50 = 50.
int Percent(int position, int minimum, int maximum) {
  const int span = maximum > minimum ? maximum - minimum : 1;
  return (position - minimum) * 100 / span;
}

// The procedure's own positions, named for scripts.
const char* PositionStage(int position) {
  if (position == 10) return "identified";
  if (position == 50) return "downloading";
  return "done";
}

}  // namespace

// Sixteen bytes hold "0x", at most eight hex digits of a 32-bit value and the terminator.
std::string HexText(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

// Only trailing line ends go, as many as there are: "Done\r\n" becomes "Done", while breaks inside
// the text stay.
std::string StatusLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A null term means TERM is unset, and then only the terminal flag decides.
bool ProgressBarWanted(bool outIsTerminal, const char* term) {
  if (term && std::string(term) == "dumb") return false;
  return outIsTerminal;
}

void CliView::ShowStatus(const std::string& text) {
  EndBar();
  out_ << StatusLine(text) << '\n';
  out_.flush();
}

void CliView::SetProgressRange(int minimum, int maximum) {
  minimum_ = minimum;
  maximum_ = maximum;
  shown_ = -1;
}

void CliView::SetProgress(int position) {
  // A new attempt's first position starts afresh.
  if (position <= 10) downloadStart_.reset();
  const int percent = Percent(position, minimum_, maximum_);
  // The download's own reports may have drawn it already.
  if (percent != shown_) Draw(percent, "");
}

void CliView::OnProgress(std::uint8_t stage, std::uint8_t percent) {
  // The download reports its end at 100 whatever its result; the outcome's
  // own position follows.
  if (stage == PROGRESS_END) return;
  const auto now = std::chrono::steady_clock::now();
  if (!downloadStart_) downloadStart_ = now;
  // Example: a download at 40 % stands at position 70, which is 70 % of a 0..100 range.
  const int position = DownloadPosition(percent);
  const int shown = Percent(position, minimum_, maximum_);
  if (shown == shown_) return;
  std::string note;
  // The time left, from the pace so far, once there is a pace to go by.
  if (terminal_ && percent > 10 && percent < 100) {
    const auto elapsed = std::chrono::duration<double>(now - *downloadStart_).count();
    // The pace is counted from 5, where the download's reports begin. Example: 20 s elapsed at 30
    // % gives 20*70/25 = 56 s left; anything under 1 is shown as 1.
    const double left = elapsed * (100.0 - percent) / (percent - 5.0);
    char text[40];
    std::snprintf(text, sizeof text, "  about %.0f s left", left < 1 ? 1.0 : left);
    note = text;
  }
  Draw(shown, note);
}

void CliView::Draw(int percent, const std::string& note) {
  shown_ = percent;
  if (terminal_) {
    constexpr int kWidth = 40;
    // Example: 75 % fills 30 of the 40 columns.
    const int filled = percent * kWidth / 100;
    // Appended piece by piece: GCC 12 at -O3 misjudges "[" + string&& as an
    // overlapping copy.
    std::string line = "[";
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(kWidth - filled), ' ');
    line += "] ";
    line += std::to_string(percent);
    line += '%';
    line += note;
    const std::size_t width = line.size();
    // Spaces over what a longer line before left behind.
    if (width < drawnWidth_) line += std::string(drawnWidth_ - width, ' ');
    drawnWidth_ = width;
    // The carriage return brings the cursor back so that the line overwrites the last one.
    // barOpen_ tells EndBar that this line still needs its end before other text.
    out_ << '\r' << line;
    barOpen_ = true;
  } else {
    out_ << "progress: " << percent << "%\n";
  }
  out_.flush();
}

void CliView::EndBar() {
  if (barOpen_) out_ << '\n';
  barOpen_ = false;
  // The width is cleared so that the next bar is not padded to match a line that has already
  // ended.
  drawnWidth_ = 0;
}

int DownloadPosition(std::uint8_t downloadPercent) {
  // Values above 100 are clamped, so 0 maps to 50 and 100 (or more) maps to 100.
  const int percent = downloadPercent > 100 ? 100 : downloadPercent;
  return 50 + percent / 2;
}

const char* ProgressStageName(std::uint8_t stage) {
  switch (stage) {
    case PROGRESS_START: return "start";
    case PROGRESS_DATA: return "data";
    case PROGRESS_CHECK: return "check";
    case PROGRESS_END: return "end";
    default: break;
  }
  // A stage this switch does not name is reported as "download".
  return "download";
}

void JsonLinesView::ShowStatus(const std::string& text) {
  out_ << "{\"type\": \"status\", \"text\": " << JsonString(StatusLine(text)) << End();
  out_.flush();
}

void JsonLinesView::SetProgressRange(int minimum, int maximum) {
  minimum_ = minimum;
  maximum_ = maximum;
  shown_ = -1;
}

void JsonLinesView::SetProgress(int position) {
  const int percent = Percent(position, minimum_, maximum_);
  // Only positions 10 and 50 have their own names; every other position is called "done".
  if (percent != shown_) Write(percent, PositionStage(position));
}

void JsonLinesView::OnProgress(std::uint8_t stage, std::uint8_t percent) {
  if (stage == PROGRESS_END) return;
  const int shown = Percent(DownloadPosition(percent), minimum_, maximum_);
  if (shown == shown_) return;
  Write(shown, ProgressStageName(stage));
}

void JsonLinesView::Write(int percent, const char* stage) {
  shown_ = percent;
  out_ << "{\"type\": \"progress\", \"percent\": " << percent << ", \"stage\": "
       << JsonString(stage) << End();
  out_.flush();
}

std::string JsonLinesView::End() const {
  // A camera_ of 0 adds nothing. Camera 2 ends an object with ", \"camera\": 2}\n".
  return camera_ ? ", \"camera\": " + std::to_string(camera_) + "}\n" : std::string("}\n");
}

}  // namespace torvane
