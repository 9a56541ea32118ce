#include "app/frontends/cli/views.h"

#include <cstdio>

namespace torvane {

namespace {

int Percent(int position, int minimum, int maximum) {
  const int span = maximum > minimum ? maximum - minimum : 1;
  return (position - minimum) * 100 / span;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      quoted += escaped;
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

std::string HexText(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

std::string StatusLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool ProgressBarWanted(bool outIsTerminal, const char* noColor, const char* term) {
  if (noColor && *noColor) return false;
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
}

void CliView::SetProgress(int position) {
  const int percent = Percent(position, minimum_, maximum_);
  if (terminal_) {
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    out_ << '\r' << '[' << std::string(static_cast<std::size_t>(filled), '#')
         << std::string(static_cast<std::size_t>(kWidth - filled), ' ') << "] " << percent << '%';
    barOpen_ = true;
  } else {
    out_ << "progress: " << percent << "%\n";
  }
  out_.flush();
}

void CliView::EndBar() {
  if (barOpen_) out_ << '\n';
  barOpen_ = false;
}

void JsonLinesView::ShowStatus(const std::string& text) {
  out_ << "{\"type\": \"status\", \"text\": " << JsonString(StatusLine(text)) << "}\n";
  out_.flush();
}

void JsonLinesView::SetProgressRange(int minimum, int maximum) {
  minimum_ = minimum;
  maximum_ = maximum;
}

void JsonLinesView::SetProgress(int position) {
  out_ << "{\"type\": \"progress\", \"percent\": " << Percent(position, minimum_, maximum_)
       << "}\n";
  out_.flush();
}

}  // namespace torvane
