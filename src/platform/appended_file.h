// A file of lines that several programs append to at once (a log, the
// update history): each line goes in whole, under a lock on the file, and
// the file is kept within a size bound by dropping its oldest lines.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace torvane {

// Each complete line of text, in order, without its line end: a last line
// cut off before its end is left out.
std::vector<std::string> CompleteLines(const std::string& text);

// Appends line (ending in '\n') to path with one write under an exclusive
// lock on the file, after a line end where the file does not end with one
// (a line a crash cut off). When the file would pass bound, the newest
// whole lines that fill at most half of it, and line, are written to a new
// file made exclusively beside it and renamed over it, under the same lock.
// Missing folders are made with folderMode; a link another user planted on
// the way is refused, and the final component is never followed. False
// with "cannot write PATH: reason".
bool AppendLine(const std::string& path, const std::string& line, std::size_t bound,
                unsigned folderMode, std::string* error);

// This machine's name, or empty.
std::string HostName();
// Whether the program runs as the superuser (root).
bool RunsAsSuperUser();
// time as UTC calendar time.
std::tm UtcTime(std::time_t time);

}  // namespace torvane
