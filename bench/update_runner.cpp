/*
 * Runs the updater in this process against a simulation built from one device spec, with a virtual
 * sleeper whose waits are summed instead of slept. A Recorder set as the environment's observer
 * turns each request into the model's Request form, so a recording can be compared with the
 * protocol model directly. MeasureCpu times each run on this thread's CPU clock, then replays the
 * emulated camera's own request log on a second fresh simulation to split the camera's share from
 * the host's.
 */
#include "update_runner.h"

#include <time.h>

#include <algorithm>
#include <memory>

#include "app/update_procedure.h"
#include "app/update_view.h"
#include "channel/camera_discovery.h"
#include "programming/camera_updater.h"
#include "programming/firmware_image.h"

namespace torvane::bench {

namespace {

class Recorder final : public RequestObserver {
 public:
  // A length query is stored with length 0, as Request's rule has it, and the key is worked out
  // from the bytes the request carried.
  void OnRequest(const RequestRecord& record) override {
    Op op = Op::Set;
    if (record.op == RequestOp::Get) op = Op::Get;
    if (record.op == RequestOp::Length) op = Op::Length;
    requests.push_back({op, record.selector, op == Op::Length ? 0 : record.length,
                        RequestKey(op, record.selector, record.data)});
  }
  std::vector<Request> requests;
};

// Thread CPU time, so virtual waits and other threads do not count; seconds and nanoseconds are
// both turned into milliseconds.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Takes the values by copy so the sort leaves the caller's list alone; an even count averages the
// two middle values, e.g. 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5, and no values gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The fresh camera and the objects an update works with; building them is
// not part of what is timed.
struct Rig {
  // The environment keeps pointers into this Rig, so the Rig must outlive every updater or
  // procedure built on it.
  explicit Rig(const SimulatedDeviceSpec& spec) : simulation({spec}) {
    environment.devices = &simulation.devices();
    environment.sleeper = &sleeper;
  }
  Simulation simulation;
  VirtualSleeper sleeper;
  UpdaterEnvironment environment;
  FirmwareImage image;
  SilentView view;
};

// Runs the download step on an opened updater; false when it failed.
bool Download(CameraUpdater& updater, FirmwareImage& image, std::uint32_t length) {
  // Uses the flash kind the open found; the null outputs skip checksums and progress, and only a
  // zero result counts as success.
  return updater.Download(image.data(), length, updater.engine().flashKind, nullptr, nullptr,
                          nullptr) == 0;
}

// The camera alone, answering what it was asked in one run.
void Replay(emulator::EmulatedCamera& camera, const std::vector<emulator::LoggedRequest>& log) {
  std::vector<std::uint8_t> buffer;
  for (const emulator::LoggedRequest& r : log) {
    switch (r.op) {
      case emulator::LoggedOp::Set:
        camera.SetCur(r.selector, r.data);
        break;
      case emulator::LoggedOp::Get:
        // The answer lands in a buffer of the logged length and is thrown away; only the camera's
        // work matters here.
        buffer.resize(r.length);
        camera.GetCur(r.selector, buffer);
        break;
      case emulator::LoggedOp::Length: {
        std::uint32_t length = 0;
        camera.GetLen(r.selector, &length);
        break;
      }
    }
  }
}

}  // namespace

Recording RecordUpdate(const SimulatedDeviceSpec& spec) {
  Rig rig(spec);
  Recorder recorder;
  // The observer is set before the procedure exists, so requests made in OnInitDialog are recorded
  // too.
  rig.environment.observer = &recorder;
  UpdateProcedure procedure(rig.view, rig.environment, rig.image);
  procedure.OnInitDialog();
  procedure.OnBnClickedUpdate();
  Recording recording;
  recording.requests = std::move(recorder.requests);
  recording.waitMilliseconds = rig.sleeper.total;
  recording.outcome = procedure.lastOutcome();
  return recording;
}

Recording RecordDownload(const SimulatedDeviceSpec& spec, std::uint32_t length) {
  Rig rig(spec);
  Recorder recorder;
  rig.environment.observer = &recorder;
  CameraUpdater updater(rig.environment);
  Recording recording;
  if (updater.Open(AnyFamily) != 0) return recording;
  // Dropping what the open asked leaves only the download step's requests.
  recorder.requests.clear();
  recording.downloadOk = Download(updater, rig.image, length);
  recording.requests = std::move(recorder.requests);
  recording.waitMilliseconds = rig.sleeper.total;
  return recording;
}

CpuTimes MeasureCpu(const SimulatedDeviceSpec& spec, std::uint32_t downloadLength, int runs) {
  std::vector<double> totals;
  std::vector<double> cameras;
  std::vector<double> hosts;
  for (int run = 0; run < runs; ++run) {
    std::vector<emulator::LoggedRequest> log;
    {
      Rig rig(spec);
      rig.simulation.camera(0).ClearLog();
      if (downloadLength == 0) {
        UpdateProcedure procedure(rig.view, rig.environment, rig.image);
        procedure.OnInitDialog();
        const double start = ThreadCpuMs();
        procedure.OnBnClickedUpdate();
        totals.push_back(ThreadCpuMs() - start);
      } else {
        CameraUpdater updater(rig.environment);
        updater.Open(AnyFamily);
        // Clearing again after the untimed open leaves only the download's requests for the
        // replay.
        rig.simulation.camera(0).ClearLog();
        const double start = ThreadCpuMs();
        Download(updater, rig.image, downloadLength);
        totals.push_back(ThreadCpuMs() - start);
      }
      // The log is copied out before the Rig and its camera go out of scope.
      log = rig.simulation.camera(0).log();
    }
    Rig replay(spec);
    if (downloadLength != 0) {
      // Bring the camera to where the download found it, untimed.
      CameraUpdater updater(replay.environment);
      updater.Open(AnyFamily);
    }
    replay.simulation.camera(0).ClearLog();
    const double start = ThreadCpuMs();
    Replay(replay.simulation.camera(0), log);
    cameras.push_back(ThreadCpuMs() - start);
    // Total and replay come from different cameras and timings, so the difference can come out
    // negative; it is clamped at zero.
    hosts.push_back(std::max(0.0, totals.back() - cameras.back()));
  }
  return {Median(totals), Median(cameras), Median(hosts)};
}

}  // namespace torvane::bench
