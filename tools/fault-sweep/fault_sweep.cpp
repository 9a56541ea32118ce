// torvane-fault-sweep: the whole update procedure, in-process, against
// emulated cameras with virtual waits, under every single fault (request k
// fails; unplugged from request k) and under random multi-fault runs. Every
// run that does not complete is followed by one fault-free update on the
// same flash, which must leave the carried image under its valid marker.
// Restore scenarios write a backup back instead, under the same faults; the
// cameras of families the updater never writes, and cameras that are up to
// date, must not see a single program or erase whatever the faults.
//
//   torvane-fault-sweep                    every scenario, every k, then 20,000 random runs
//   torvane-fault-sweep --stride S         every S-th k only
//   torvane-fault-sweep --scenarios a,b    only the named scenarios
//   torvane-fault-sweep --runs N --seed S  random runs (0 runs: none)
//   torvane-fault-sweep --torn             power lost at every request k
//                                          instead, within the flash operation
//                                          it starts or finds running, with
//                                          --seeds N seeds each (default 3),
//                                          on the update of every path and the
//                                          restores unless --scenarios names
//                                          others
//   torvane-fault-sweep --workers N        runs on N threads (default: one
//                                          per core)
//
// Exit status 0 when there were no false successes, crashes, overtime runs,
// hangs or unrecovered cameras; 1 otherwise; 64 for a usage error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/flash_backup.h"
#include "app/outcome.h"
#include "app/update_procedure.h"
#include "app/update_view.h"
#include "channel/chip_family.h"
#include "emulator/device_environment.h"
#include "emulator/emulated_camera.h"
#include "flash/flash_identification.h"
#include "flash/settings_source.h"
#include "programming/firmware_image.h"

namespace torvane {
namespace {

using emulator::BindingKind;

// Every request is taken to cost a millisecond on the bus.
constexpr std::uint64_t kMillisecondsPerRequest = 1;
// A run may take this much longer than the scenario's clean run before it
// counts as overtime: enough for every busy bound of one operation, far less
// than a user waits before pulling the plug.
constexpr std::uint64_t kOvertimeAllowanceMs = 60'000;
// A run still going after this much wall-clock time is taken for a hang.
constexpr auto kHangTime = std::chrono::seconds(120);

// The paths a power cut is tried on when --torn names no scenarios: the
// update on each programming path and binding family, and restore on both
// programming paths.
const char* const kTornScenarios[] = {"ax-device-xu-4096", "8x-device-xu-4096", "8x-host-xu",
                                      "8x-device-tunnel-64", "ax-restore-xu",
                                      "8x-restore-host-xu"};

enum class Goal {
  Update,     // the update completes, or a fault-free one repairs the camera
  Restore,    // the backup is written back, or a fault-free update repairs it
  NeverWrite  // the flash sees no program or erase at all
};

struct Scenario {
  std::string name;
  emulator::CameraConfig config;
  BindingKind binding;
  Goal goal = Goal::Update;
  std::vector<std::uint8_t> start;   // the flash at the start; empty: a new camera's
  std::vector<std::uint8_t> backup;  // Restore: the copy written back
};

// The carried image as the scenario's camera must hold it after an update:
// the flash-type byte stamped, the valid marker at address 0.
std::vector<std::uint8_t> ConfirmedImage(const emulator::CameraConfig& config) {
  FirmwareImage image;
  std::vector<std::uint8_t> bytes(image.bytes().begin(), image.bytes().end());
  const ChipFamily family = FamilyForChipId(config.chipId).value_or(FamilyUnknown);
  const FlashKind kind = FlashKindForCode(config.flashPart).value_or(0);
  if (const auto offset = FlashTypeOffsetFor(family)) bytes[*offset] = FlashTypeByteFor(kind);
  if (family == FamilyAx) {
    bytes[0] &= MARK_VALID_AX[0];
    bytes[1] &= MARK_VALID_AX[1];
  } else {
    bytes[0] &= MARK_VALID;
  }
  return bytes;
}

std::vector<std::uint8_t> ConfirmedImage(const Scenario& scenario) {
  return ConfirmedImage(scenario.config);
}

std::vector<Scenario> AllScenarios() {
  std::vector<Scenario> all;
  const auto add = [&](std::string name, std::uint8_t chip, std::uint8_t part,
                       BindingKind binding, std::uint32_t block) {
    emulator::CameraConfig config;
    config.chipId = chip;
    config.flashPart = part;
    config.downloadBlockSize = block;
    all.push_back({std::move(name), config, binding, Goal::Update, {}, {}});
  };
  // The families that reach a download: Ax and 8x (6x and 9x cameras carry
  // a 16-bit version that never qualifies). Device-assisted on both, host
  // programming (part 0x80, kind 6) on 8x; the two property sets and the
  // tunnel; block sizes 4,096, 64 and 7. Host programming never runs
  // through the tunnel (it refuses before sending anything), so that pairing
  // has no update to sweep.
  for (const auto& [family, chip] : {std::pair{"ax", 0xA3}, std::pair{"8x", 0x85}}) {
    const std::string f = family;
    const auto c = static_cast<std::uint8_t>(chip);
    add(f + "-device-xu-4096", c, 0x79, BindingKind::ExtensionUnit, 4096);
    add(f + "-device-xub-4096", c, 0x79, BindingKind::ExtensionUnitSetB, 4096);
    add(f + "-device-xu-64", c, 0x79, BindingKind::ExtensionUnit, 64);
    add(f + "-device-xu-7", c, 0x79, BindingKind::ExtensionUnit, 7);
    add(f + "-device-tunnel-64", c, 0x79, BindingKind::Tunnel, 64);
    add(f + "-device-tunnel-7", c, 0x79, BindingKind::Tunnel, 7);
  }
  add("8x-host-xu", 0x85, 0x80, BindingKind::ExtensionUnit, 4096);
  add("8x-host-xub", 0x85, 0x80, BindingKind::ExtensionUnitSetB, 4096);
  // The slowest flash in the field must still take the update.
  add("ax-device-xu-4096-slow", 0xA3, 0x79, BindingKind::ExtensionUnit, 4096);
  all.back().config.slowFlash = true;
  add("8x-host-xu-slow", 0x85, 0x80, BindingKind::ExtensionUnit, 4096);
  all.back().config.slowFlash = true;

  // 6x and 9x cameras are never written, even where flash byte 0 looks like
  // an update of ours that never finished.
  for (const auto& [family, chip] : {std::pair{"6x", 0x6A}, std::pair{"9x", 0x9A}}) {
    for (const auto& [what, byte0] :
         {std::pair{"blank", 0xFF}, std::pair{"zero", 0x00}, std::pair{"pending", 0xF5}}) {
      const auto c = static_cast<std::uint8_t>(chip);
      add(std::string(family) + "-" + what, c, 0x79, BindingKind::ExtensionUnit, 4096);
      all.back().goal = Goal::NeverWrite;
      all.back().start = emulator::FactoryFlash(c, static_cast<std::uint8_t>(byte0),
                                                emulator::DefaultVersion(c));
    }
  }
  // The reads the decision rests on: an up-to-date camera is left alone
  // whatever they deliver, and a pending one is repaired.
  for (const auto& [family, chip] : {std::pair{"ax", 0xA3}, std::pair{"8x", 0x85}}) {
    const auto c = static_cast<std::uint8_t>(chip);
    const std::uint8_t marker = c >= 0xA0 ? MARK_VALID_AX[0] : MARK_VALID;
    add(std::string(family) + "-decide-up-to-date", c, 0x79, BindingKind::ExtensionUnit, 4096);
    all.back().goal = Goal::NeverWrite;
    all.back().start = emulator::FactoryFlash(c, marker, kCarriedCodeVersion << 8);
    add(std::string(family) + "-decide-pending", c, 0x79, BindingKind::ExtensionUnit, 4096);
    all.back().start = emulator::FactoryFlash(c, PendingMarkerFor(FamilyForChipId(c).value()),
                                              kCarriedCodeVersion << 8);
  }
  // Restores of an older firmware's backup over the carried one, on both
  // programming paths.
  const auto restore = [&](std::string name, std::uint8_t chip, std::uint8_t part) {
    add(std::move(name), chip, part, BindingKind::ExtensionUnit, 4096);
    Scenario& scenario = all.back();
    scenario.goal = Goal::Restore;
    // An untouched camera already holds what the recovery update writes.
    scenario.start = ConfirmedImage(scenario.config);
    scenario.backup = emulator::FactoryFlash(chip, emulator::DefaultByte0(chip),
                                             emulator::DefaultVersion(chip),
                                             emulator::FirmwareFlashTypeByte(part));
    // A backup's bytes beyond the markers are its own.
    for (std::size_t i = 0x100; i < scenario.backup.size(); i += 0x101) {
      scenario.backup[i] = static_cast<std::uint8_t>(i * 7);
    }
  };
  restore("ax-restore-xu", 0xA3, 0x79);
  restore("8x-restore-xu", 0x85, 0x79);
  restore("8x-restore-host-xu", 0x85, 0x80);
  return all;
}

class RequestCounter final : public RequestObserver {
 public:
  void OnRequest(const RequestRecord&) override { ++count; }
  std::uint64_t count = 0;
};

struct Faults {
  std::uint32_t failAt = 0;
  std::uint32_t unplugFrom = 0;
  std::vector<std::uint32_t> failRequests;
  std::vector<emulator::AnswerBitFlip> flips;
  std::vector<std::uint32_t> lostFlashOperations;
  std::uint32_t powerCutAt = 0;
  std::uint64_t powerCutSeed = 0;
};

struct RunResult {
  UpdateOutcome outcome = UpdateOutcome::None;
  std::uint64_t requests = 0;
  std::uint64_t milliseconds = 0;
  std::uint32_t flashOperations = 0;
  std::vector<std::uint8_t> flash;
  std::uint8_t status = 0;
};

// The restore command's work: the camera found, the backup checked against
// it and written back.
UpdateOutcome Restore(const UpdaterEnvironment& environment, const std::vector<std::uint8_t>& backup) {
  CameraUpdater updater(environment);
  if (updater.Open(AnyFamily) != 0) return UpdateOutcome::NoCamera;
  if (!RestoreLayoutProblem(backup, updater.channel()->chipFamily).empty()) {
    return UpdateOutcome::HeaderMismatch;
  }
  return RestoreFlashCopy(updater, backup) == 0 ? UpdateOutcome::Completed
                                                : UpdateOutcome::DownloadFailed;
}

// One press of "Update" (or one restore) on a camera of the scenario whose
// flash (and status register) start as given, or as a new camera's when
// flash is empty.
RunResult Run(const Scenario& scenario, const Faults& faults,
              const std::vector<std::uint8_t>& flash, std::uint8_t status, Goal goal) {
  emulator::CameraConfig config = scenario.config;
  config.lostFlashOperations = faults.lostFlashOperations;
  auto camera = std::make_shared<emulator::EmulatedCamera>(config);
  if (!flash.empty()) {
    camera->LoadFlash(flash);
    camera->SetFlashStatusRegister(status);
  }
  auto plan = std::make_shared<emulator::FaultPlan>();
  plan->failAt = faults.failAt;
  plan->unplugFrom = faults.unplugFrom;
  plan->failRequests = faults.failRequests;
  plan->flipAnswers = faults.flips;
  plan->powerCutAt = faults.powerCutAt;
  plan->powerCutSeed = faults.powerCutSeed;
  plan->powerTarget = camera;
  emulator::EmulatedDevice device;
  device.name = "camera";
  device.device = camera;
  device.binding = scenario.binding;
  device.faults = plan;
  emulator::EmulatedDeviceEnvironment devices({device});

  DefaultSettings settings;
  VirtualSleeper sleeper;
  RequestCounter counter;
  SilentView view;
  FirmwareImage image;
  UpdaterEnvironment environment;
  environment.devices = &devices;
  environment.settings = &settings;
  environment.sleeper = &sleeper;
  environment.observer = &counter;
  RunResult result;
  if (goal == Goal::Restore) {
    result.outcome = Restore(environment, scenario.backup);
  } else {
    UpdateProcedure procedure(view, environment, image);
    procedure.OnBnClickedUpdate();
    result.outcome = procedure.lastOutcome();
  }
  // Requests the plan saw include those the channel did not report.
  result.requests = plan->requestsSeen > counter.count ? plan->requestsSeen : counter.count;
  result.milliseconds = result.requests * kMillisecondsPerRequest + sleeper.total;
  result.flashOperations = camera->flashOperations();
  result.flash.assign(camera->flash().begin(), camera->flash().end());
  result.status = camera->flashStatusRegister();
  return result;
}

struct Tally {
  std::uint64_t runs = 0;
  std::uint64_t failed = 0;
  std::uint64_t completed = 0;
  std::uint64_t falseSuccesses = 0;
  std::uint64_t crashes = 0;
  std::uint64_t overtime = 0;
  std::uint64_t unrecovered = 0;
  std::uint64_t hangs = 0;
  std::uint64_t longestMs = 0;
  // One line for each problem, in the order of the runs.
  std::string problems;

  void Note(const char* format, const std::string& scenario, const std::string& label,
            const std::string& more = "") {
    char line[512];
    std::snprintf(line, sizeof line, format, scenario.c_str(), label.c_str(), more.c_str());
    problems += line;
  }

  void Add(const Tally& other) {
    runs += other.runs;
    failed += other.failed;
    completed += other.completed;
    falseSuccesses += other.falseSuccesses;
    crashes += other.crashes;
    overtime += other.overtime;
    unrecovered += other.unrecovered;
    hangs += other.hangs;
    if (other.longestMs > longestMs) longestMs = other.longestMs;
    problems += other.problems;
  }
};

// The first run of a scenario, from its own flash.
RunResult RunFirst(const Scenario& scenario, const Faults& faults) {
  return Run(scenario, faults, scenario.start, emulator::kPowerOnFlashStatus, scenario.goal);
}

// Runs one faulted update (or restore) and, when it did not complete, the
// recovery update; counts what went wrong. Prints a line for each problem.
void Judge(const Scenario& scenario, const std::vector<std::uint8_t>& confirmed,
           std::uint64_t cleanMs, const Faults& faults, const std::string& label, Tally& tally) {
  const RunResult run = RunFirst(scenario, faults);
  ++tally.runs;
  if (run.milliseconds > tally.longestMs) tally.longestMs = run.milliseconds;
  if (run.milliseconds > cleanMs + kOvertimeAllowanceMs) {
    ++tally.overtime;
    tally.Note("  overtime: %s %s: %s ms\n", scenario.name, label, std::to_string(run.milliseconds));
  }
  if (run.outcome == UpdateOutcome::None) {
    ++tally.crashes;
    tally.Note("  no outcome: %s %s%s\n", scenario.name, label);
    return;
  }
  if (scenario.goal == Goal::NeverWrite) {
    if (run.outcome == UpdateOutcome::Completed) ++tally.completed;
    if (run.outcome == UpdateOutcome::Completed || run.flashOperations != 0) {
      ++tally.falseSuccesses;
      tally.Note("  written: %s %s (%s)\n", scenario.name, label,
                 std::string(OutcomeName(run.outcome)) + ", " +
                     std::to_string(run.flashOperations) + " flash operations");
    } else {
      ++tally.failed;
    }
    return;
  }
  if (run.outcome == UpdateOutcome::Completed) {
    ++tally.completed;
    if (run.flash != (scenario.goal == Goal::Restore ? scenario.backup : confirmed)) {
      ++tally.falseSuccesses;
      tally.Note("  false success: %s %s%s\n", scenario.name, label);
    }
    return;
  }
  ++tally.failed;
  const RunResult recovery = Run(scenario, Faults{}, run.flash, run.status, Goal::Update);
  // A camera the first run had already finished may rightly say so.
  // "Up to date" (or any completion) on a flash other than the carried
  // image is a false success of the recovery.
  const bool endedWell =
      recovery.outcome == UpdateOutcome::Completed || recovery.outcome == UpdateOutcome::NotQualified;
  if (endedWell && recovery.flash != confirmed) {
    ++tally.falseSuccesses;
    tally.Note("  false success: %s %s (recovery: %s)\n", scenario.name, label,
               OutcomeName(recovery.outcome));
  }
  if (!endedWell || recovery.flash != confirmed) {
    ++tally.unrecovered;
    tally.Note("  unrecovered: %s %s (%s)\n", scenario.name, label,
               std::string("first run: ") + OutcomeName(run.outcome) +
                   ", recovery: " + OutcomeName(recovery.outcome));
  }
}

void PrintHeader() {
  std::printf("%-20s %7s %8s %8s %9s %6s %7s %8s %11s %10s %9s\n", "scenario", "N", "runs",
              "failed", "completed", "false", "crash", "overtime", "unrecovered", "clean-ms",
              "max-ms");
}

void PrintRow(const std::string& name, std::uint64_t n, const Tally& t, std::uint64_t cleanMs) {
  std::printf("%-20s %7llu %8llu %8llu %9llu %6llu %7llu %8llu %11llu %10llu %9llu\n",
              name.c_str(), static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(t.runs), static_cast<unsigned long long>(t.failed),
              static_cast<unsigned long long>(t.completed),
              static_cast<unsigned long long>(t.falseSuccesses),
              static_cast<unsigned long long>(t.crashes),
              static_cast<unsigned long long>(t.overtime),
              static_cast<unsigned long long>(t.unrecovered),
              static_cast<unsigned long long>(cleanMs),
              static_cast<unsigned long long>(t.longestMs));
}

struct Options {
  std::uint32_t stride = 1;
  std::vector<std::string> scenarios;  // empty: all (--torn: kTornScenarios)
  std::uint64_t runs = 20'000;
  bool runsGiven = false;
  std::uint64_t seed = 0;
  bool seedGiven = false;
  bool torn = false;
  std::uint64_t seeds = 3;
  unsigned workers = 0;  // 0: one per core
};

bool ParseNumber(const char* text, std::uint64_t* value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  *value = std::strtoull(text, &end, 0);
  return end && *end == '\0';
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--torn") {
      options->torn = true;
      continue;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    std::uint64_t number = 0;
    if (arg == "--stride" && ParseNumber(value, &number) && number > 0) {
      options->stride = static_cast<std::uint32_t>(number);
    } else if (arg == "--runs" && ParseNumber(value, &number)) {
      options->runs = number;
      options->runsGiven = true;
    } else if (arg == "--seed" && ParseNumber(value, &number)) {
      options->seed = number;
      options->seedGiven = true;
    } else if (arg == "--seeds" && ParseNumber(value, &number) && number > 0) {
      options->seeds = number;
    } else if (arg == "--workers" && ParseNumber(value, &number) && number > 0 &&
               number <= 1024) {
      options->workers = static_cast<unsigned>(number);
    } else if (arg == "--scenarios" && value) {
      std::string list = value;
      std::size_t start = 0;
      while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        const std::size_t end = comma == std::string::npos ? list.size() : comma;
        if (end > start) options->scenarios.push_back(list.substr(start, end - start));
        start = end + 1;
      }
    } else {
      std::fprintf(stderr, "torvane-fault-sweep: bad option %s\n", arg.c_str());
      return false;
    }
    ++i;
  }
  // The torn mode is its own sweep; random runs only when asked for.
  if (options->torn && !options->runsGiven) options->runs = 0;
  return true;
}

// Time from the press to the failure text with the camera dead or stuck.
void MeasureBoundedWaits(const Scenario& scenario) {
  Faults dead;
  dead.unplugFrom = 1;
  const RunResult deadRun = RunFirst(scenario, dead);
  Scenario busy = scenario;
  busy.config.stuckBusy = true;
  const RunResult busyRun = RunFirst(busy, Faults{});
  Scenario wip = scenario;
  wip.config.stuckWip = true;
  const RunResult wipRun = RunFirst(wip, Faults{});
  std::printf("bounded waits (%s, %llu ms per request): dead %llu ms (%s), busy stuck %llu ms (%s), "
              "write-in-progress stuck %llu ms (%s)\n",
              scenario.name.c_str(), static_cast<unsigned long long>(kMillisecondsPerRequest),
              static_cast<unsigned long long>(deadRun.milliseconds), OutcomeName(deadRun.outcome),
              static_cast<unsigned long long>(busyRun.milliseconds), OutcomeName(busyRun.outcome),
              static_cast<unsigned long long>(wipRun.milliseconds), OutcomeName(wipRun.outcome));
}

// One faulted run (and its recovery) of the sweep, judged into its own
// tally; group is the row it is counted in.
struct Job {
  std::size_t scenario = 0;
  std::size_t group = 0;
  Faults faults;
  std::string label;
};

// Runs every job on the given number of threads, each job's tally in its
// own slot. A job still running after kHangTime is reported as a hang and
// ends the sweep: a thread caught in a loop cannot be stopped otherwise.
std::vector<Tally> RunJobs(const std::vector<Scenario>& scenarios,
                           const std::vector<std::vector<std::uint8_t>>& confirmed,
                           const std::vector<std::uint64_t>& cleanMs, const std::vector<Job>& jobs,
                           unsigned workers) {
  using Clock = std::chrono::steady_clock;
  std::vector<Tally> tallies(jobs.size());
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  unsigned running = workers;
  // What each worker is on, and since when (guarded by mutex).
  std::vector<std::size_t> current(workers, jobs.size());
  std::vector<Clock::time_point> since(workers);
  const auto work = [&](unsigned worker) {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        current[worker] = i;
        since[worker] = Clock::now();
      }
      const Job& job = jobs[i];
      Judge(scenarios[job.scenario], confirmed[job.scenario], cleanMs[job.scenario], job.faults,
            job.label, tallies[i]);
    }
    const std::lock_guard<std::mutex> lock(mutex);
    current[worker] = jobs.size();
    --running;
    finished.notify_all();
  };
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work, w);
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, std::chrono::seconds(1), [&] { return running == 0; })) {
      for (unsigned w = 0; w < workers; ++w) {
        if (current[w] == jobs.size() || Clock::now() - since[w] < kHangTime) continue;
        const Job& job = jobs[current[w]];
        std::printf("  hang: %s %s\n\nscenarios %zu runs - false-successes - crashes - "
                    "overtime - unrecovered - hangs 1\n",
                    scenarios[job.scenario].name.c_str(), job.label.c_str(), scenarios.size());
        std::fflush(stdout);
        std::_Exit(1);
      }
    }
  }
  for (std::thread& thread : threads) thread.join();
  return tallies;
}

int Main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 64;
  std::vector<std::string> wantedNames = options.scenarios;
  if (options.torn && wantedNames.empty()) {
    wantedNames.assign(std::begin(kTornScenarios), std::end(kTornScenarios));
  }
  std::vector<Scenario> scenarios;
  for (const Scenario& s : AllScenarios()) {
    bool wanted = wantedNames.empty();
    for (const std::string& name : wantedNames) wanted = wanted || name == s.name;
    if (wanted) scenarios.push_back(s);
  }
  if (scenarios.empty()) {
    std::fprintf(stderr, "torvane-fault-sweep: no such scenario\n");
    return 64;
  }
  const unsigned workers =
      options.workers != 0 ? options.workers : std::max(1u, std::thread::hardware_concurrency());

  Tally total;
  struct Clean {
    std::uint64_t requests = 0;
    std::uint64_t milliseconds = 0;
    std::uint32_t flashOperations = 0;
    bool asMeant = false;
  };
  std::vector<Clean> cleans;
  std::vector<std::vector<std::uint8_t>> confirmed;
  std::vector<std::uint64_t> cleanMs;
  // Rows: per scenario, fail=k and unplug=k, or powercut=k with each seed.
  std::vector<std::string> groupNames;
  std::vector<std::size_t> groupScenario;
  std::vector<Job> jobs;
  for (std::size_t index = 0; index < scenarios.size(); ++index) {
    const Scenario& scenario = scenarios[index];
    confirmed.push_back(ConfirmedImage(scenario));
    const RunResult clean = RunFirst(scenario, Faults{});
    Clean c{clean.requests, clean.milliseconds, clean.flashOperations, false};
    c.asMeant = scenario.goal == Goal::NeverWrite
                    ? clean.outcome == UpdateOutcome::NotQualified && clean.flashOperations == 0
                    : clean.outcome == UpdateOutcome::Completed &&
                          clean.flash ==
                              (scenario.goal == Goal::Restore ? scenario.backup : confirmed.back());
    cleans.push_back(c);
    cleanMs.push_back(clean.milliseconds);
    if (!c.asMeant) {
      std::printf("%s: the fault-free run does not end as it must (%s)\n", scenario.name.c_str(),
                  OutcomeName(clean.outcome));
      ++total.unrecovered;
      continue;
    }
    const auto n = static_cast<std::uint32_t>(clean.requests);
    const auto group = [&](const char* name) {
      groupNames.push_back(name);
      groupScenario.push_back(index);
      return groupNames.size() - 1;
    };
    if (options.torn) {
      const std::size_t cut = group("  powercut=k");
      for (std::uint32_t k = 1; k <= n; k += options.stride) {
        for (std::uint64_t seed = 1; seed <= options.seeds; ++seed) {
          Job job{index, cut, {}, "powercut=" + std::to_string(k) + ",seed=" + std::to_string(seed)};
          job.faults.powerCutAt = k;
          job.faults.powerCutSeed = seed;
          jobs.push_back(std::move(job));
        }
      }
    } else {
      const std::size_t single = group("  fail=k");
      const std::size_t unplug = group("  unplug=k");
      for (std::uint32_t k = 1; k <= n; k += options.stride) {
        Job fail{index, single, {}, "fail=" + std::to_string(k)};
        fail.faults.failAt = k;
        jobs.push_back(std::move(fail));
        Job cut{index, unplug, {}, "unplug=" + std::to_string(k)};
        cut.faults.unplugFrom = k;
        jobs.push_back(std::move(cut));
      }
    }
  }

  // The random runs are drawn here, in order, so that a seed names the
  // same runs whatever the number of workers.
  std::uint64_t seed = options.seed;
  std::size_t randomGroup = 0;
  if (options.runs > 0) {
    if (!options.seedGiven) {
      seed = static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
    }
    groupNames.push_back("random");
    groupScenario.push_back(scenarios.size());
    randomGroup = groupNames.size() - 1;
    std::mt19937_64 random(seed);
    const auto below = [&](std::uint64_t bound) {
      return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random);
    };
    for (std::uint64_t r = 0; r < options.runs; ++r) {
      const std::size_t which = below(scenarios.size());
      const Clean& clean = cleans[which];
      Job job{which, randomGroup, {}, "seed " + std::to_string(seed) + " run " + std::to_string(r) + ":"};
      const std::uint64_t count = 1 + below(3);
      for (std::uint64_t f = 0; f < count; ++f) {
        switch (below(3)) {
          case 0: {
            const auto k = static_cast<std::uint32_t>(1 + below(clean.requests));
            job.faults.failRequests.push_back(k);
            job.label += " fail=" + std::to_string(k);
            break;
          }
          case 1: {
            const auto k = static_cast<std::uint32_t>(1 + below(clean.requests));
            const auto bit = static_cast<std::uint32_t>(below(64));
            job.faults.flips.push_back({k, bit});
            job.label += " flip=" + std::to_string(k) + "/" + std::to_string(bit);
            break;
          }
          default: {
            const auto op = static_cast<std::uint32_t>(1 + below(clean.flashOperations + 1));
            job.faults.lostFlashOperations.push_back(op);
            job.label += " lost-op=" + std::to_string(op);
            break;
          }
        }
      }
      if (clean.asMeant) jobs.push_back(std::move(job));
    }
  }

  const auto started = std::chrono::steady_clock::now();
  const std::vector<Tally> tallies = RunJobs(scenarios, confirmed, cleanMs, jobs, workers);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  std::vector<Tally> groups(groupNames.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) groups[jobs[i].group].Add(tallies[i]);

  // Scenario by scenario, in order, then the random runs.
  std::size_t g = 0;
  for (std::size_t index = 0; index < scenarios.size(); ++index) {
    if (!cleans[index].asMeant) continue;
    const Scenario& scenario = scenarios[index];
    const Clean& clean = cleans[index];
    std::printf("\n== %s: %llu requests, %u flash operations, %llu ms fault-free\n",
                scenario.name.c_str(), static_cast<unsigned long long>(clean.requests),
                clean.flashOperations, static_cast<unsigned long long>(clean.milliseconds));
    PrintHeader();
    for (; g < groupNames.size() && groupScenario[g] == index; ++g) {
      std::fputs(groups[g].problems.c_str(), stdout);
      PrintRow(groupNames[g], clean.requests, groups[g], clean.milliseconds);
      total.Add(groups[g]);
    }
    if (!options.torn) MeasureBoundedWaits(scenario);
  }
  if (options.runs > 0) {
    std::printf("\n== random multi-fault runs: %llu, seed %llu\n",
                static_cast<unsigned long long>(options.runs),
                static_cast<unsigned long long>(seed));
    PrintHeader();
    std::fputs(groups[randomGroup].problems.c_str(), stdout);
    PrintRow("random", 0, groups[randomGroup], 0);
    total.Add(groups[randomGroup]);
  }

  std::printf("\nscenarios %zu runs %llu false-successes %llu crashes %llu overtime %llu "
              "unrecovered %llu hangs %llu (%u workers, %.1f s)\n",
              scenarios.size(), static_cast<unsigned long long>(total.runs),
              static_cast<unsigned long long>(total.falseSuccesses),
              static_cast<unsigned long long>(total.crashes),
              static_cast<unsigned long long>(total.overtime),
              static_cast<unsigned long long>(total.unrecovered),
              static_cast<unsigned long long>(total.hangs), workers, seconds.count());
  const bool clean = total.falseSuccesses == 0 && total.crashes == 0 && total.overtime == 0 &&
                     total.unrecovered == 0 && total.hangs == 0;
  return clean ? 0 : 1;
}

}  // namespace
}  // namespace torvane

int main(int argc, char** argv) { return torvane::Main(argc, argv); }
