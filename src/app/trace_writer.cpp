/*
 * Formats each control request as one trace line and writes requests, notes and waits to a stream,
 * one whole line at a time under a mutex; TracingSleeper records each wait before passing it on.
 */
#include "app/trace_writer.h"

#include <cstdio>

namespace torvane {

std::string FormatTraceLine(const RequestRecord& record) {
  std::string line;
  switch (record.op) {
    case RequestOp::Set: line = "SET "; break;
    case RequestOp::Get: line = "GET "; break;
    case RequestOp::Length: line = "LEN "; break;
  }
  line += std::to_string(record.selector);
  line += ' ';
  // A LEN request whose length was never written shows '-' in place of a number.
  if (record.op == RequestOp::Length && !record.lengthWritten) {
    line += '-';
  } else {
    line += std::to_string(record.length);
  }
  line += ' ';
  if (record.op == RequestOp::Length || record.data.empty()) {
    line += '-';
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    // Each byte becomes two lower-case hex digits; for example, {0x0A, 0xFF} gives "0aff".
    for (std::uint8_t byte : record.data) {
      line += kHex[byte >> 4];
      line += kHex[byte & 0x0F];
    }
  }
  char status[16];
  // The status is written as eight hex digits, for example " 0x00000000".
  std::snprintf(status, sizeof status, " 0x%08x", static_cast<unsigned>(record.status));
  line += status;
  return line;
}

void TraceWriter::OnRequest(const RequestRecord& record) {
  // The trace lists what reached the camera; a request refused on this side
  // stays visible as a comment.
  if (!record.sent) {
    Comment("not sent: " + FormatTraceLine(record));
    return;
  }
  WriteLine(FormatTraceLine(record));
}

void TraceWriter::Comment(const std::string& text) { WriteLine("# " + text); }

void TraceWriter::Sleep(std::uint32_t milliseconds) {
  WriteLine("SLEEP " + std::to_string(milliseconds));
}

void TraceWriter::WriteLine(const std::string& line) {
  const std::lock_guard<std::mutex> hold(mutex_);
  out_ << line << '\n';
}

void TracingSleeper::Sleep(std::uint32_t milliseconds) {
  // The SLEEP line is written before the wait starts, so it appears even if the wait is long.
  if (trace_) trace_->Sleep(milliseconds);
  inner_.Sleep(milliseconds);
}

}  // namespace torvane
