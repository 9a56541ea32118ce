// Where a backend tells what it found out about a device: notes for the
// request trace, and problems a person has to act on (a node they may not
// open), which front ends also show.
#pragma once

#include <string>

namespace torvane {

class DiagnosticSink {
 public:
  virtual ~DiagnosticSink() = default;
  virtual void Note(const std::string& text) = 0;
  virtual void Problem(const std::string& text) { Note(text); }
  // A device refused because another process holds it: the reason the
  // camera was not used.
  virtual void Refusal(const std::string& text) { Problem(text); }
};

}  // namespace torvane
