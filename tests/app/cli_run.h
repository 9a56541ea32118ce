// Running torvane-cli in-process for the command line's tests: its exit
// status and both streams, with waits that do not wait; and the bytes of
// the files a run touches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/frontends/cli/command_line.h"
#include "support/recording_sleeper.h"

namespace torvane::clitest {

using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

inline CliRun RunCommand(const Args& args, bool terminal = false) {
  std::ostringstream out;
  std::ostringstream err;
  RecordingSleeper sleeper;
  const int status = RunCli(args, out, err, terminal, &sleeper);
  return {status, out.str(), err.str()};
}

inline Bytes ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace torvane::clitest
