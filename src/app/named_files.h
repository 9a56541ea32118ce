// The files a run's options name, each in one role: checked together before
// any of them is opened for writing, so that a mistake on the command line
// costs no file its contents.
#pragma once

#include <string>
#include <vector>

#include "app/front_end_options.h"

namespace torvane {

struct NamedFile {
  std::string role;  // "the trace file", "the flash image of --simulate 2", ...
  std::string path;
  bool written = false;
};

// Every file the options name, in the order of the roles above.
std::vector<NamedFile> NamedFiles(const FrontEndOptions& options);

// A usage error (exit 64) in words, or empty: a file named in two roles of
// which one writes it (the same path or one file through two names); an
// emulated flash image that could not be written back; a --settings
// directory that does not exist; a bad --simulate SPEC.
std::string NamedFilesProblem(const FrontEndOptions& options);

}  // namespace torvane
