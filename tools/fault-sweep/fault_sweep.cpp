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
//
// Exit status 0 when there were no false successes, crashes, overtime runs
// or unrecovered cameras; 1 otherwise; 64 for a usage error.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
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
  std::uint64_t longestMs = 0;

  void Add(const Tally& other) {
    runs += other.runs;
    failed += other.failed;
    completed += other.completed;
    falseSuccesses += other.falseSuccesses;
    crashes += other.crashes;
    overtime += other.overtime;
    unrecovered += other.unrecovered;
    if (other.longestMs > longestMs) longestMs = other.longestMs;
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
    std::printf("  overtime: %s %s: %llu ms\n", scenario.name.c_str(), label.c_str(),
                static_cast<unsigned long long>(run.milliseconds));
  }
  if (run.outcome == UpdateOutcome::None) {
    ++tally.crashes;
    std::printf("  no outcome: %s %s\n", scenario.name.c_str(), label.c_str());
    return;
  }
  if (scenario.goal == Goal::NeverWrite) {
    if (run.outcome == UpdateOutcome::Completed) ++tally.completed;
    if (run.outcome == UpdateOutcome::Completed || run.flashOperations != 0) {
      ++tally.falseSuccesses;
      std::printf("  written: %s %s (%s, %u flash operations)\n", scenario.name.c_str(),
                  label.c_str(), OutcomeName(run.outcome), run.flashOperations);
    } else {
      ++tally.failed;
    }
    return;
  }
  if (run.outcome == UpdateOutcome::Completed) {
    ++tally.completed;
    if (run.flash != (scenario.goal == Goal::Restore ? scenario.backup : confirmed)) {
      ++tally.falseSuccesses;
      std::printf("  false success: %s %s\n", scenario.name.c_str(), label.c_str());
    }
    return;
  }
  ++tally.failed;
  const RunResult recovery = Run(scenario, Faults{}, run.flash, run.status, Goal::Update);
  // A camera the first run had already finished may rightly say so.
  const bool endedWell =
      recovery.outcome == UpdateOutcome::Completed || recovery.outcome == UpdateOutcome::NotQualified;
  if (!endedWell || recovery.flash != confirmed) {
    ++tally.unrecovered;
    std::printf("  unrecovered: %s %s (first run: %s, recovery: %s)\n", scenario.name.c_str(),
                label.c_str(), OutcomeName(run.outcome), OutcomeName(recovery.outcome));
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
  std::vector<std::string> scenarios;  // empty: all
  std::uint64_t runs = 20'000;
  std::uint64_t seed = 0;
  bool seedGiven = false;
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
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    std::uint64_t number = 0;
    if (arg == "--stride" && ParseNumber(value, &number) && number > 0) {
      options->stride = static_cast<std::uint32_t>(number);
    } else if (arg == "--runs" && ParseNumber(value, &number)) {
      options->runs = number;
    } else if (arg == "--seed" && ParseNumber(value, &number)) {
      options->seed = number;
      options->seedGiven = true;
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

int Main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 64;
  std::vector<Scenario> scenarios;
  for (const Scenario& s : AllScenarios()) {
    bool wanted = options.scenarios.empty();
    for (const std::string& name : options.scenarios) wanted = wanted || name == s.name;
    if (wanted) scenarios.push_back(s);
  }
  if (scenarios.empty()) {
    std::fprintf(stderr, "torvane-fault-sweep: no such scenario\n");
    return 64;
  }

  Tally total;
  struct Clean {
    std::uint64_t requests;
    std::uint64_t milliseconds;
    std::uint32_t flashOperations;
  };
  std::vector<Clean> cleans;
  for (const Scenario& scenario : scenarios) {
    const auto confirmed = ConfirmedImage(scenario);
    const RunResult clean = RunFirst(scenario, Faults{});
    cleans.push_back({clean.requests, clean.milliseconds, clean.flashOperations});
    const bool cleanAsMeant =
        scenario.goal == Goal::NeverWrite
            ? clean.outcome == UpdateOutcome::NotQualified && clean.flashOperations == 0
            : clean.outcome == UpdateOutcome::Completed &&
                  clean.flash == (scenario.goal == Goal::Restore ? scenario.backup : confirmed);
    if (!cleanAsMeant) {
      std::printf("%s: the fault-free run does not end as it must (%s)\n", scenario.name.c_str(),
                  OutcomeName(clean.outcome));
      ++total.unrecovered;
      continue;
    }
    const auto n = static_cast<std::uint32_t>(clean.requests);
    std::printf("\n== %s: %u requests, %u flash operations, %llu ms fault-free\n",
                scenario.name.c_str(), n, clean.flashOperations,
                static_cast<unsigned long long>(clean.milliseconds));
    PrintHeader();
    Tally single;
    Tally unplug;
    for (std::uint32_t k = 1; k <= n; k += options.stride) {
      Faults fail;
      fail.failAt = k;
      Judge(scenario, confirmed, clean.milliseconds, fail, "fail=" + std::to_string(k), single);
      Faults cut;
      cut.unplugFrom = k;
      Judge(scenario, confirmed, clean.milliseconds, cut, "unplug=" + std::to_string(k), unplug);
    }
    PrintRow("  fail=k", n, single, clean.milliseconds);
    PrintRow("  unplug=k", n, unplug, clean.milliseconds);
    MeasureBoundedWaits(scenario);
    total.Add(single);
    total.Add(unplug);
  }

  if (options.runs > 0) {
    std::uint64_t seed = options.seed;
    if (!options.seedGiven) {
      seed = static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
    }
    std::printf("\n== random multi-fault runs: %llu, seed %llu\n",
                static_cast<unsigned long long>(options.runs),
                static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    const auto below = [&](std::uint64_t bound) {
      return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random);
    };
    Tally multi;
    for (std::uint64_t r = 0; r < options.runs; ++r) {
      const std::size_t which = below(scenarios.size());
      const Scenario& scenario = scenarios[which];
      const Clean& clean = cleans[which];
      Faults faults;
      std::string label = "seed " + std::to_string(seed) + " run " + std::to_string(r) + ":";
      const std::uint64_t count = 1 + below(3);
      for (std::uint64_t f = 0; f < count; ++f) {
        switch (below(3)) {
          case 0: {
            const auto k = static_cast<std::uint32_t>(1 + below(clean.requests));
            faults.failRequests.push_back(k);
            label += " fail=" + std::to_string(k);
            break;
          }
          case 1: {
            const auto k = static_cast<std::uint32_t>(1 + below(clean.requests));
            const auto bit = static_cast<std::uint32_t>(below(64));
            faults.flips.push_back({k, bit});
            label += " flip=" + std::to_string(k) + "/" + std::to_string(bit);
            break;
          }
          default: {
            const auto op = static_cast<std::uint32_t>(1 + below(clean.flashOperations + 1));
            faults.lostFlashOperations.push_back(op);
            label += " lost-op=" + std::to_string(op);
            break;
          }
        }
      }
      Judge(scenario, ConfirmedImage(scenario), clean.milliseconds, faults, label, multi);
    }
    PrintHeader();
    PrintRow("random", 0, multi, 0);
    total.Add(multi);
  }

  std::printf("\nscenarios %zu runs %llu false-successes %llu crashes %llu overtime %llu "
              "unrecovered %llu\n",
              scenarios.size(), static_cast<unsigned long long>(total.runs),
              static_cast<unsigned long long>(total.falseSuccesses),
              static_cast<unsigned long long>(total.crashes),
              static_cast<unsigned long long>(total.overtime),
              static_cast<unsigned long long>(total.unrecovered));
  const bool clean = total.falseSuccesses == 0 && total.crashes == 0 && total.overtime == 0 &&
                     total.unrecovered == 0;
  return clean ? 0 : 1;
}

}  // namespace
}  // namespace torvane

int main(int argc, char** argv) { return torvane::Main(argc, argv); }
