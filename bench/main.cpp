// torvane-bench: what an update costs against the emulated camera, next to
// the minimum the protocol's rules allow. See docs/benchmark.md.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol_model.h"
#include "update_runner.h"

namespace torvane::bench {
namespace {

// Settings for one bench run, filled by ParseOptions. The millisecond figures feed only the
// wall-time model in ModelWall and never change what is measured.
struct Options {
  // Repetitions per path handed to MeasureCpu. The growth table uses a third of this, but never
  // fewer than 3.
  int runs = 25;
  // Modelled cost of one request. ModelWall charges it per request, and Run also charges it for
  // each request update --all makes beyond the model.
  double rttMs = 1.0;
  double eraseMs = 30.0;       // 4 KiB sector erase, typical
  double pageMs = 0.7;         // 256-byte page program, typical
  double recordMs = 0.03;      // program of a few bytes
  double statusWriteMs = 10.0; // status-register write
  bool countsOnly = false;
  // The torvane-cli binary run for the update --all counts and the peak-memory runs. Its default
  // comes from the build's TORVANE_CLI_PATH.
  std::string cli = TORVANE_CLI_PATH;
};

// One update path: the text given to the simulated device and to torvane-cli, plus the setup the
// model derives from. Both must describe the same camera, or measured and derived sequences
// differ.
struct Path {
  const char* name;
  // Empty means a plain --simulate with no "=" part (see PeakRssKiB and Run).
  std::string spec;  // as --simulate takes it
  CameraSetup setup;
};

// Identification answers handed to the model. DetectFlashType picks the flash kind from them.
constexpr PartAnswers kPart79 = {{0xC2, 0x05, 0xC2}, {0x05, 0x05, 0x05}, {0xC2, 0x20, 0x10}};
constexpr PartAnswers kPart80 = {{0xFF, 0xFF, 0xFF}, {0x21, 0x21, 0x21}, {0xC2, 0x22, 0x10}};

// The checks this updater adds on top of the protocol, counted apart.
constexpr AddedChecks kUpdaterChecks = {true, true};

// The updater's added checks are always switched on, so derived sequences contain the requests
// those checks add (counted in ModelResult::added), just as the measured updater makes them.
CameraSetup Setup(Family family, Binding binding, PartAnswers part, std::uint32_t block) {
  CameraSetup setup;
  setup.added = kUpdaterChecks;
  setup.family = family;
  setup.binding = binding;
  setup.part = part;
  setup.downloadBlock = block;
  return setup;
}

// Each entry's spec text and its Setup must agree on family, binding, part and block size. Spec
// parses the text and ModelUpdate uses the setup.
std::vector<Path> UpdatePaths() {
  return {
      {"device xu 4096", "", Setup(Family::Ax, Binding::ExtensionUnit, kPart79, 4096)},
      {"device tunnel 64", "binding=tunnel", Setup(Family::Ax, Binding::Tunnel, kPart79, 64)},
      {"host xu", "chip=0x85,part=0x80", Setup(Family::X8, Binding::ExtensionUnit, kPart80, 4096)},
      // The other family's markers and version ranges, for the counts.
      {"device xu 4096 8x", "chip=0x85", Setup(Family::X8, Binding::ExtensionUnit, kPart79, 4096)},
  };
}

// A spec that does not parse ends the whole bench with exit status 2, since every later figure
// depends on it.
SimulatedDeviceSpec Spec(const std::string& text) {
  SimulatedDeviceSpec spec;
  std::string error;
  if (!ParseSimulateSpec(text, &spec, &error)) {
    std::fprintf(stderr, "torvane-bench: %s\n", error.c_str());
    std::exit(2);
  }
  return spec;
}

// Time on real hardware: each request one round trip, the prescribed waits,
// and the flash's own work, not overlapped with anything.
struct WallModel {
  // bridgeMs is a share of requestsMs, so total() leaves it out to avoid counting it twice.
  double bridgeMs = 0;  // the part of requestsMs spent on serial-flash primitives
  double requestsMs = 0;
  double waitsMs = 0;
  double eraseMs = 0;
  double programMs = 0;
  double total() const { return requestsMs + waitsMs + eraseMs + programMs; }
};

// Turns a model result into milliseconds. With the defaults, 1000 requests, 16 sector erases and
// 256 page programs give 1000 + waits + 16 × 30 + 256 × 0.7 = 1659.2 ms plus waits.
WallModel ModelWall(const ModelResult& real, const Options& o) {
  WallModel w;
  w.requestsMs = static_cast<double>(real.requests.size()) * o.rttMs;
  // Only the Spi column of Classify is used: requests to the bridge registers, busy reads
  // included.
  w.bridgeMs = static_cast<double>(Classify(real.requests)[Kind::Spi]) * o.rttMs;
  // The prescribed waits are already in milliseconds and do not depend on any option.
  w.waitsMs = static_cast<double>(real.waitMilliseconds);
  w.eraseMs = static_cast<double>(real.flash.sectorErases) * o.eraseMs;
  w.programMs = static_cast<double>(real.flash.pagePrograms) * o.pageMs +
                static_cast<double>(real.flash.recordPrograms) * o.recordMs +
                static_cast<double>(real.flash.statusWrites) * o.statusWriteMs;
  return w;
}

// A real camera's bridge and flash finish well inside one round trip: the
// first busy read and the first status read already find them idle.
CameraSetup RealHardware(CameraSetup setup) {
  // Zero owed reads make every Wait and PollFlashStatus read once. This applies only to the
  // wall-time model; the counted comparison keeps the setup's own behaviour.
  setup.behaviour.busyReads = 0;
  setup.behaviour.wipReads = 0;
  return setup;
}

// Where the measured sequence first leaves the derived one, on stderr.
void ReportDivergence(const char* name, const std::vector<Request>& measured,
                      const std::vector<Request>& derived) {
  // i stops at the first differing index, or where the shorter sequence ends.
  std::size_t i = 0;
  while (i < measured.size() && i < derived.size() && measured[i] == derived[i]) ++i;
  // Identical sequences print nothing. If one sequence is a prefix of the other, it is still
  // reported, with "(end)" shown for the shorter one.
  if (i == measured.size() && i == derived.size()) return;
  const auto show = [](const std::vector<Request>& v, std::size_t at) {
    if (at >= v.size()) return std::string("(end)");
    const Request& r = v[at];
    const char* op = r.op == Op::Set ? "SET" : r.op == Op::Get ? "GET" : "LEN";
    char text[64];
    std::snprintf(text, sizeof text, "%s %u len %u key 0x%x", op, r.selector, r.length, r.key);
    return std::string(text);
  };
  // The position printed is 1-based, so i + 1.
  std::fprintf(stderr, "%s: requests differ from #%zu: measured %s, derived %s\n", name, i + 1,
               show(measured, i).c_str(), show(derived, i).c_str());
}

// Result of comparing one measured sequence with its derived one, per kind and in total.
struct Comparison {
  KindCounts measured;
  KindCounts derived;
  // extra and missing compare only the totals. A request of one kind swapped for another of a
  // different kind leaves both at 0 and shows only in equal.
  std::uint64_t extra = 0;    // measured above derived
  std::uint64_t missing = 0;  // derived above measured
  bool equal = false;
};

Comparison Compare(const char* name, const std::vector<Request>& measured,
                   const std::vector<Request>& derived) {
  Comparison c;
  c.measured = Classify(measured);
  c.derived = Classify(derived);
  // equal asks for the very same sequence, request by request, and not just the same counts per
  // kind.
  c.equal = c.measured == c.derived && measured == derived;
  const std::uint64_t m = c.measured.total();
  const std::uint64_t d = c.derived.total();
  c.extra = m > d ? m - d : 0;
  c.missing = d > m ? d - m : 0;
  if (!c.equal) ReportDivergence(name, measured, derived);
  return c;
}

// Prints no newline, because callers append further columns. The widths must stay in step with
// PrintKindHeader.
void PrintCounts(const char* label, const char* what, const KindCounts& k) {
  std::printf("%-20s %-8s", label, what);
  for (std::size_t i = 0; i < kKinds; ++i) std::printf(" %9llu", static_cast<unsigned long long>(k.counts[i]));
  std::printf(" %7llu", static_cast<unsigned long long>(k.total()));
}

void PrintKindHeader(const char* first) {
  std::printf("%-20s %-8s", first, "count");
  for (std::size_t i = 0; i < kKinds; ++i) std::printf(" %9s", KindName(static_cast<Kind>(i)));
  std::printf(" %7s", "total");
}

// VmHWM of a process, in KiB; 0 when unreadable.
long HighWaterKiB(pid_t pid) {
  // Reads the process's status file under /proc, which exists only while the process does.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    // Stops at the first VmHWM line. kib stays 0 when there is no such line.
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Peak resident memory of one torvane-cli run, in KiB; 0 when it could not
// run or failed. The child's own high-water mark is read as it exits: the
// rusage of a child also counts what it inherited from this process before
// exec. Untraced, or where tracing is not allowed, that rusage figure (an
// upper bound) is taken instead and *upperBound set.
long PeakRssKiB(const std::string& cli, const std::string& spec, bool trace, bool* upperBound) {
  const std::string simulate = spec.empty() ? "--simulate" : "--simulate=" + spec;
  std::vector<std::string> args = {cli, "update", simulate};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The run's history entry goes to a file of the bench's own, not the
  // machine's or the user's history.
  const std::string history = "/tmp/torvane-bench-history-" + std::to_string(getpid()) + ".jsonl";
  // Flushing before fork keeps buffered output from being written a second time by the child.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    // In the child, stdout and stderr go to /dev/null so that only the bench's table is printed.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    setenv("TORVANE_HISTORY", history.c_str(), 1);
    // PTRACE_TRACEME makes the child stop with SIGTRAP at execv. The parent's loop takes that
    // first trap as the exec stop.
    if (trace) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(cli.c_str(), argv.data());
    // If exec fails, the child exits with 127. The parent then sees a non-zero exit and returns 0.
    _exit(127);
  }
  long peak = 0;
  bool traced = false;
  int status = 0;
  rusage usage{};
  // wait4 also returns the child's rusage once the child has ended, which is what the untraced
  // case reports.
  while (wait4(pid, &status, 0, &usage) == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    // An exit-event stop has SIGTRAP | (PTRACE_EVENT_EXIT << 8) in bits 8 and up. At that point
    // the process still exists, so its VmHWM can still be read.
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = HighWaterKiB(pid);
    } else if (WSTOPSIG(status) == SIGTRAP && !traced) {
      traced = true;  // the stop at exec
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
    } else {
      // Any other stop is a signal meant for the child, so it is passed on when the child
      // continues.
      deliver = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, nullptr, deliver);
  }
  unlink(history.c_str());
  // A run that failed or was killed gives 0, and *upperBound is left as the caller set it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  *upperBound = peak == 0;
  // On Linux, ru_maxrss is already in KiB.
  return peak > 0 ? peak : usage.ru_maxrss;
}

// One run of torvane-cli with these arguments, its output thrown away; the
// request lines of its trace (in file), or -1 when it did not exit 0.
long CliRequests(const std::string& cli, std::vector<std::string> args, const std::string& trace) {
  args.insert(args.begin(), cli);
  args.push_back("--trace");
  args.push_back(trace);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // Beside the trace: never the machine's or the user's history.
    setenv("TORVANE_HISTORY", (trace + ".history.jsonl").c_str(), 1);
    execv(cli.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::FILE* f = std::fopen(trace.c_str(), "r");
  if (!f) return -1;
  long requests = 0;
  char line[512];
  // A line longer than the buffer takes several fgets calls. Only the piece that starts a line
  // counts, and lines starting with '#' or SLEEP are not requests.
  bool lineStart = true;
  while (std::fgets(line, sizeof line, f)) {
    if (lineStart && line[0] != '#' && std::strncmp(line, "SLEEP", 5) != 0) ++requests;
    lineStart = std::strchr(line, '\n') != nullptr;
  }
  std::fclose(f);
  return requests;
}

// Any unknown argument, missing value or rejected number prints the usage and returns false. main
// then exits with 64.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](double* out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      *out = std::strtod(argv[++i], &end);
      // Only a number that uses the whole argument and is not negative is accepted. For example,
      // "2ms" and "-1" are both rejected.
      return end && *end == '\0' && *out >= 0;
    };
    double number = 0;
    if (arg == "--counts-only") {
      o->countsOnly = true;
    } else if (arg == "--runs" && value(&number) && number >= 1) {
      o->runs = static_cast<int>(number);
    } else if (arg == "--rtt-ms" && value(&number)) {
      o->rttMs = number;
    } else if (arg == "--erase-ms" && value(&number)) {
      o->eraseMs = number;
    } else if (arg == "--page-ms" && value(&number)) {
      o->pageMs = number;
    } else if (arg == "--status-write-ms" && value(&number)) {
      o->statusWriteMs = number;
    } else if (arg == "--cli" && i + 1 < argc) {
      o->cli = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: torvane-bench [--counts-only] [--runs N] [--rtt-ms MS] [--erase-ms MS]\n"
                   "                     [--page-ms MS] [--status-write-ms MS] [--cli PATH]\n");
      return false;
    }
  }
  return true;
}

// Prints every table, then returns 0 only if all measured and derived sequences agree.
int Run(const Options& o) {
  bool countsEqual = true;
  std::uint64_t extraTotal = 0;
  double worstCpuMs = 0;

  std::printf("Whole update against the emulated camera (busy 1 read per transfer, write in\n"
              "progress 2 status reads per operation), requests by kind, measured and derived\n"
              "from the protocol's rules; %d runs per CPU median; wall time modelled at %.2f ms\n"
              "per request, erase %.1f ms/sector, program %.2f ms/page, status write %.1f ms.\n\n",
              o.runs, o.rttMs, o.eraseMs, o.pageMs, o.statusWriteMs);
  PrintKindHeader("path");
  std::printf(" %6s %5s %8s %8s %9s %7s %8s\n", "added", "extra", "bytes", "cpu-ms", "camera-ms",
              "host-ms", "wall-ms");

  struct Breakdown {
    const char* name;
    WallModel wall;
  };
  std::vector<Breakdown> breakdowns;
  // For each path: record the emulated update, derive it from the rules, compare the two, and
  // model its wall time.
  for (const Path& path : UpdatePaths()) {
    const SimulatedDeviceSpec spec = Spec(path.spec);
    const Recording recording = RecordUpdate(spec);
    const ModelResult derived = ModelUpdate(path.setup);
    const Comparison c = Compare(path.name, recording.requests, derived.requests);
    // A path keeps countsEqual only if its sequences match, the update completed, and the emulated
    // waits equal the derived ones.
    countsEqual = countsEqual && c.equal && recording.outcome == UpdateOutcome::Completed &&
                  recording.waitMilliseconds == derived.waitMilliseconds;
    extraTotal += c.extra;
    // Wall time comes from a second model run with no owed busy or status reads, not from the
    // sequence compared above.
    const WallModel wall = ModelWall(ModelUpdate(RealHardware(path.setup)), o);
    breakdowns.push_back({path.name, wall});

    PrintCounts(path.name, "measured", c.measured);
    std::printf(" %6s %5llu %8llu", "", static_cast<unsigned long long>(c.extra),
                static_cast<unsigned long long>(DataBytes(recording.requests)));
    if (o.countsOnly) {
      std::printf("\n");
    } else {
      const CpuTimes cpu = MeasureCpu(spec, 0, o.runs);
      // The worst CPU total over all paths becomes the host-CPU figure in the targets line.
      worstCpuMs = std::max(worstCpuMs, cpu.totalMs);
      std::printf(" %8.3f %9.3f %7.3f %8.0f\n", cpu.totalMs, cpu.cameraMs, cpu.hostMs,
                  wall.total());
    }
    PrintCounts("", "derived", c.derived);
    // The derived row shows in its added column how many of its requests come from the updater's
    // own checks.
    std::printf(" %6llu %5s %8llu%s\n", static_cast<unsigned long long>(derived.added), "",
                static_cast<unsigned long long>(DataBytes(derived.requests)),
                c.equal ? "" : "  << differs");
    if (recording.outcome != UpdateOutcome::Completed) {
      std::printf("  (the update ended with \"%s\", not completed)\n", OutcomeName(recording.outcome));
    }
  }

  // update --all over one camera of each path above, one after the other
  // and four at once: the same requests as each camera's update --all
  // alone. Each camera is its own USB device, so that the four at once take
  // as long as the slowest of them. Besides the update itself a camera gets
  // the reads of --all's listing and those that report its flash afterwards.
  {
    std::printf("\nupdate --all over four cameras (one of each path above):\n");
    // mkdtemp fills in the XXXXXX in place. If it fails, directory is null and every command-line
    // run below counts as -1.
    char pattern[] = "/tmp/torvane-bench-XXXXXX";
    const char* directory = mkdtemp(pattern);
    const std::string trace = std::string(directory ? directory : "/tmp") + "/trace";
    const auto run = [&](const std::vector<const Path*>& cameras, const char* jobs) {
      std::vector<std::string> args = {"update", "--all", "--jobs", jobs, "--virtual-time"};
      for (const Path* path : cameras) {
        args.push_back(path->spec.empty() ? "--simulate" : "--simulate=" + path->spec);
      }
      // The trace and its history file are removed after each run, so the next run starts from
      // nothing.
      const long requests = directory ? CliRequests(o.cli, args, trace) : -1;
      std::remove(trace.c_str());
      std::remove((trace + ".history.jsonl").c_str());
      return requests;
    };
    const std::vector<Path> paths = UpdatePaths();
    std::vector<const Path*> all;
    long alone = 0;
    long besides = 0;
    double slowest = 0;
    double sum = 0;
    bool ran = true;
    for (const Path& path : paths) {
      all.push_back(&path);
      // Each camera alone, with --jobs 1. These counts are the yardstick for the two combined
      // runs.
      const long requests = run({&path}, "1");
      // ran turns false if any single run failed (-1) or counted no request.
      ran = ran && requests > 0;
      alone += requests;
      // Requests beyond the modelled update: the listing and flash reports of --all. For example,
      // 1230 counted against 1200 derived gives 30.
      const long extra = requests - static_cast<long>(ModelUpdate(path.setup).requests.size());
      besides += extra;
      // Each camera's wall time is its modelled update plus its extra requests at one round trip
      // each.
      const double wall = ModelWall(ModelUpdate(RealHardware(path.setup)), o).total() +
                          static_cast<double>(extra) * o.rttMs;
      // slowest models --jobs 4, where the cameras run at once on separate devices; sum models
      // --jobs 1.
      slowest = std::max(slowest, wall);
      sum += wall;
    }
    // A single update through the command line: the update's own
    // requests and nothing else (no search again after it).
    bool plainEqual = directory != nullptr;
    std::printf("%-20s %9s %9s\n", "update (one camera)", "requests", "derived");
    for (const Path& path : paths) {
      std::vector<std::string> args = {"update", "--virtual-time",
                                       path.spec.empty() ? "--simulate" : "--simulate=" + path.spec};
      const long requests = directory ? CliRequests(o.cli, args, trace) : -1;
      std::remove(trace.c_str());
      std::remove((trace + ".history.jsonl").c_str());
      const long derived = static_cast<long>(ModelUpdate(path.setup).requests.size());
      // A failed run's -1 never equals a derived count, so it marks the path as differing.
      plainEqual = plainEqual && requests == derived;
      std::printf("  %-18s %9ld %9ld%s\n", path.name, requests, derived,
                  requests == derived ? "" : "  << differs");
    }
    countsEqual = countsEqual && plainEqual;
    const char* const jobs[2] = {"1", "4"};
    long requests[2] = {run(all, jobs[0]), run(all, jobs[1])};
    if (directory) rmdir(directory);
    // Both --all runs must make exactly the sum of the single-camera counts.
    const bool same = ran && requests[0] == alone && requests[1] == alone && besides >= 0;
    countsEqual = countsEqual && same;
    std::printf("%-20s %9s %9s %9s\n", "", "requests", "besides", "wall-ms");
    for (int j = 0; j < 2; ++j) {
      std::printf("--all --jobs %-8s %9ld %9ld", jobs[j], requests[j], besides);
      if (o.countsOnly) {
        std::printf("%s\n", same ? "" : "  << differs");
      } else {
        // The first row shows the summed time (one at a time), the second the slowest camera (four
        // at once).
        std::printf(" %9.0f%s\n", j == 0 ? sum : slowest, same ? "" : "  << differs");
      }
    }
    if (!o.countsOnly) {
      // For example, cameras modelled at 1000, 1000, 1000 and 2000 ms give 2000 / 5000 = 0.40.
      std::printf("  --jobs 4 takes %.2f times the time of --jobs 1\n", slowest / sum);
    }
  }

  std::printf("\nGrowth, download step only (after the camera was opened):\n");
  PrintKindHeader("download step");
  std::printf(" %6s %7s %5s %8s %9s %9s\n", "block", "derived", "extra", "bytes", "cpu-ms",
              "wall-ms");
  struct Point {
    const char* name;
    const char* spec;
    Binding binding;
    std::uint32_t block;
    std::uint32_t length;
  };
  // The first seven points vary the block size with a 64 KiB image. The last six vary the image
  // length at each binding's default block.
  const Point points[] = {
      {"xu block 64", "block=64", Binding::ExtensionUnit, 64, 0x10000},
      {"xu block 256", "block=256", Binding::ExtensionUnit, 256, 0x10000},
      {"xu block 1024", "block=1024", Binding::ExtensionUnit, 1024, 0x10000},
      {"xu block 4096", "block=4096", Binding::ExtensionUnit, 4096, 0x10000},
      {"tunnel block 16", "binding=tunnel,block=16", Binding::Tunnel, 16, 0x10000},
      {"tunnel block 32", "binding=tunnel,block=32", Binding::Tunnel, 32, 0x10000},
      {"tunnel block 64", "binding=tunnel,block=64", Binding::Tunnel, 64, 0x10000},
      {"xu image 32 KiB", "", Binding::ExtensionUnit, 4096, 0x8000},
      {"xu image 48 KiB", "", Binding::ExtensionUnit, 4096, 0xC000},
      {"xu image 64 KiB", "", Binding::ExtensionUnit, 4096, 0x10000},
      {"tunnel image 32 KiB", "binding=tunnel", Binding::Tunnel, 64, 0x8000},
      {"tunnel image 48 KiB", "binding=tunnel", Binding::Tunnel, 64, 0xC000},
      {"tunnel image 64 KiB", "binding=tunnel", Binding::Tunnel, 64, 0x10000},
  };
  for (const Point& p : points) {
    const SimulatedDeviceSpec spec = Spec(p.spec);
    const CameraSetup setup = Setup(Family::Ax, p.binding, kPart79, p.block);
    // Only the download step is recorded and modelled, with no opening or identification before
    // it.
    const Recording recording = RecordDownload(spec, p.length);
    const ModelResult derived = ModelDownload(setup, p.length);
    const Comparison c = Compare(p.name, recording.requests, derived.requests);
    // For this step, success is the recording's downloadOk and not an update outcome.
    countsEqual = countsEqual && c.equal && recording.downloadOk;
    extraTotal += c.extra;
    PrintCounts(p.name, "measured", c.measured);
    std::printf(" %6u %7llu %5llu %8llu", p.block,
                static_cast<unsigned long long>(c.derived.total()),
                static_cast<unsigned long long>(c.extra),
                static_cast<unsigned long long>(DataBytes(recording.requests)));
    if (o.countsOnly) {
      std::printf("%s\n", c.equal ? "" : "  << differs");
      continue;
    }
    // Fewer repetitions than for whole updates: the default of 25 runs gives 8 here.
    const CpuTimes cpu = MeasureCpu(spec, p.length, std::max(3, o.runs / 3));
    const WallModel wall = ModelWall(ModelDownload(RealHardware(setup), p.length), o);
    std::printf(" %9.3f %9.0f%s\n", cpu.totalMs, wall.total(), c.equal ? "" : "  << differs");
  }
  std::printf("  host programming always writes and reads back the whole 64 KiB with\n"
              "  4,096-byte blocks: it does not grow with the image or the block size.\n");

  if (!o.countsOnly) {
    std::printf("\nWhere a real update's time goes (modelled, ms):\n");
    std::printf("%-20s %9s %9s %9s %9s %9s %9s\n", "path", "requests", "(bridge)", "waits",
                "erase", "program", "total");
    for (const Breakdown& b : breakdowns) {
      std::printf("%-20s %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f\n", b.name, b.wall.requestsMs,
                  b.wall.bridgeMs, b.wall.waitsMs, b.wall.eraseMs, b.wall.programMs,
                  b.wall.total());
    }

    std::printf("\nPeak resident memory of torvane-cli update --simulate (real waits):\n");
    long worstRss = 0;
    for (const Path& path : UpdatePaths()) {
      bool upperBound = false;
      // A sanitizer's leak check refuses to run under a tracer.
      long rss = PeakRssKiB(o.cli, path.spec, true, &upperBound);
      // If the traced run gives 0, it is run again untraced, and the figure from that run is
      // marked as an upper bound.
      if (rss == 0) rss = PeakRssKiB(o.cli, path.spec, false, &upperBound);
      worstRss = std::max(worstRss, rss);
      std::printf("  %-20s %s%s\n", path.name,
                  rss > 0 ? (std::to_string(rss) + " KiB").c_str() : "could not run",
                  upperBound ? " (at most; not traced)" : "");
    }
    // Requests are at the minimum only when every comparison agreed and no extra request was
    // counted. An RSS of 0, from a run that failed, prints ">=".
    std::printf("\nTargets: requests %s; host CPU %.3f ms %s 5 ms; peak RSS %ld KiB %s 16 MiB\n",
                countsEqual && extraTotal == 0 ? "at the minimum" : "NOT at the minimum",
                worstCpuMs, worstCpuMs < 5.0 ? "<" : ">=", worstRss,
                worstRss > 0 && worstRss < 16 * 1024 ? "<" : ">=");
  }
  if (!countsEqual) std::printf("\nmeasured and derived requests differ (details on stderr)\n");
  // This last line always prints, in a fixed form, whether or not --counts-only was given.
  std::printf("extra-requests %llu host-cpu-ms %.3f\n", static_cast<unsigned long long>(extraTotal),
              worstCpuMs);
  return countsEqual ? 0 : 1;
}

}  // namespace
}  // namespace torvane::bench

int main(int argc, char** argv) {
  torvane::bench::Options options;
  // Exit status 64 on a usage error; otherwise Run's 0 or 1.
  if (!torvane::bench::ParseOptions(argc, argv, &options)) return 64;
  return torvane::bench::Run(options);
}
