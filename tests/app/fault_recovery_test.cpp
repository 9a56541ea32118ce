// One fault at the places where an update used to report success the flash
// did not hold, or left a camera the next update refused: the update ends in
// "Upgrade failed" (or completes with the image confirmed), and the next,
// fault-free update leaves the image with its valid marker.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/outcome.h"
#include "app/simulation.h"
#include "app/update_procedure.h"
#include "channel/register_access.h"
#include "protocol/camera_protocol.h"
#include "programming/firmware_image.h"
#include "support/recording_sleeper.h"
#include "support/recording_view.h"
#include "support/scripted_camera.h"

namespace torvane {
namespace {

struct Request {
  RequestOp op;
  std::uint32_t selector;
  std::vector<std::uint8_t> data;
};

class RequestLog final : public RequestObserver {
 public:
  void OnRequest(const RequestRecord& record) override {
    requests.push_back({record.op, record.selector, {record.data.begin(), record.data.end()}});
  }
  std::vector<Request> requests;
};

SimulatedDeviceSpec Spec(const std::string& text) {
  SimulatedDeviceSpec spec;
  std::string error;
  EXPECT_TRUE(ParseSimulateSpec(text, &spec, &error)) << text << ": " << error;
  return spec;
}

// One press of "Update" on a camera of spec whose flash starts as given
// (the factory flash when empty).
struct Press {
  Press(const std::string& spec, const std::vector<std::uint8_t>& flash)
      : simulation({Spec(spec)}) {
    if (!flash.empty()) simulation.camera(0).LoadFlash(flash);
    environment.devices = &simulation.devices();
    environment.settings = &settings;
    environment.sleeper = &sleeper;
    environment.observer = &log;
    UpdateProcedure procedure(view, environment, image);
    procedure.OnBnClickedUpdate();
    outcome = procedure.lastOutcome();
    const auto contents = simulation.camera(0).flash();
    after.assign(contents.begin(), contents.end());
  }

  Simulation simulation;
  fakes::ScriptedSettings settings;
  RecordingSleeper sleeper;
  RequestLog log;
  fakes::RecordingView view;
  FirmwareImage image;
  UpdaterEnvironment environment;
  UpdateOutcome outcome = UpdateOutcome::None;
  std::vector<std::uint8_t> after;
};

// Whether flash holds the carried image under the family's valid marker.
bool HoldsConfirmedImage(const std::vector<std::uint8_t>& flash, bool ax) {
  FirmwareImage expected;
  std::vector<std::uint8_t> bytes(expected.bytes().begin(), expected.bytes().end());
  if (ax) {
    bytes[0] = MARK_VALID_AX[0];
    bytes[1] = MARK_VALID_AX[1];
  } else {
    bytes[0] = MARK_VALID;
  }
  // The flash-type byte is the only byte a download stamps into the image.
  for (std::uint32_t offset : {0x6010u, 0x501Fu, 0xC006u}) bytes[offset] = flash[offset];
  return flash == bytes;
}

// Index (1-based, as the fault plan counts) of the request that finds.
using Finder = std::function<std::uint32_t(const std::vector<Request>&)>;

// The register written by the SEL_REG_VALUE set at index i.
std::optional<std::pair<std::uint16_t, std::uint8_t>> RegisterWriteAt(
    const std::vector<Request>& requests, std::size_t i) {
  if (i == 0 || requests[i].op != RequestOp::Set || requests[i].selector != SEL_REG_VALUE ||
      requests[i - 1].selector != SEL_REG_ADDRESS || requests[i - 1].data.size() != 2) {
    return std::nullopt;
  }
  const auto address = static_cast<std::uint16_t>(requests[i - 1].data[0] |
                                                  requests[i - 1].data[1] << 8);
  return std::make_pair(address, requests[i].data.at(0));
}

// The first status-register write: the opcode 0x01 clocked out.
std::uint32_t StatusWriteOpcode(const std::vector<Request>& requests) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto write = RegisterWriteAt(requests, i);
    if (write && write->first == REG_SPI_TX && write->second == 0x01) return i + 1;
  }
  return 0;
}

// The write enable (0x06 clocked out) of the record that programs byte0 at
// flash address 0.
Finder WriteEnableBeforeMarker(std::uint8_t byte0) {
  return [byte0](const std::vector<Request>& requests) -> std::uint32_t {
    std::vector<std::pair<std::size_t, std::uint8_t>> sent;  // request index, byte
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto write = RegisterWriteAt(requests, i);
      if (write && write->first == REG_SPI_TX) sent.emplace_back(i, write->second);
    }
    for (std::size_t k = 4; k < sent.size(); ++k) {
      if (sent[k].second == byte0 && sent[k - 4].second == 0x02 && sent[k - 3].second == 0 &&
          sent[k - 2].second == 0 && sent[k - 1].second == 0) {
        for (std::size_t j = k - 4; j-- > 0;) {
          if (sent[j].second == 0x06) return sent[j].first + 1;
        }
      }
    }
    return 0;
  };
}

// The nth set of a selector.
Finder NthSet(std::uint32_t selector, int n) {
  return [selector, n](const std::vector<Request>& requests) -> std::uint32_t {
    int seen = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].op == RequestOp::Set && requests[i].selector == selector && ++seen == n) {
        return i + 1;
      }
    }
    return 0;
  };
}

struct RecoveryCase {
  const char* name;
  std::string spec;  // the camera
  bool ax;
  Finder where;
  const char* fault;  // "fail" or "unplug"
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class FaultRecovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(FaultRecovery, NoFalseSuccessAndTheNextUpdateRepairs) {
  const RecoveryCase& c = GetParam();
  const Press clean(c.spec, {});
  ASSERT_EQ(clean.outcome, UpdateOutcome::Completed);
  const std::uint32_t k = c.where(clean.log.requests);
  ASSERT_NE(k, 0u);

  const std::string faulted = c.spec + (c.spec.empty() ? "" : ",") + c.fault + "=" + std::to_string(k);
  const Press first(faulted, {});
  SCOPED_TRACE(faulted);
  if (first.outcome == UpdateOutcome::Completed) {
    EXPECT_TRUE(HoldsConfirmedImage(first.after, c.ax)) << "completed without the image";
  } else {
    EXPECT_EQ(first.outcome, UpdateOutcome::DownloadFailed);
  }

  const Press next(c.spec, first.after);
  if (first.outcome != UpdateOutcome::Completed) {
    EXPECT_EQ(next.outcome, UpdateOutcome::Completed);
  }
  EXPECT_TRUE(HoldsConfirmedImage(next.after, c.ax));
}

INSTANTIATE_TEST_SUITE_P(
    Examples, FaultRecovery,
    ::testing::Values(
        // Block protection left on: every program ignored, the checksum
        // still matching.
        RecoveryCase{"AxStatusClear", "", true, StatusWriteOpcode, "fail"},
        RecoveryCase{"EightXStatusClear", "chip=0x85", false, StatusWriteOpcode, "fail"},
        RecoveryCase{"EightXHostStatusClear", "chip=0x85,part=0x80", false, StatusWriteOpcode,
                     "fail"},
        // The valid marker's write enable lost: the flash keeps the pending
        // marker.
        RecoveryCase{"AxValidMarkerWriteEnable", "", true,
                     WriteEnableBeforeMarker(MARK_VALID_AX[0]), "fail"},
        RecoveryCase{"EightXValidMarkerWriteEnable", "chip=0x85", false,
                     WriteEnableBeforeMarker(MARK_VALID), "fail"},
        RecoveryCase{"EightXHostValidMarkerWriteEnable", "chip=0x85,part=0x80", false,
                     WriteEnableBeforeMarker(MARK_VALID), "fail"},
        // Interrupted downloads: a pending marker over a half-written
        // version field, an old valid marker under the pending one, an
        // erased first sector.
        RecoveryCase{"AxUnplugAfterFirstBlock", "", true, NthSet(SEL_DOWNLOAD_BLOCK, 2), "unplug"},
        RecoveryCase{"AxFirstBlockLost", "", true, NthSet(SEL_DOWNLOAD_BLOCK, 1), "fail"},
        RecoveryCase{"AxTunnelUnplugMidway", "binding=tunnel", true,
                     NthSet(SEL_DOWNLOAD_BLOCK, 300), "unplug"},
        RecoveryCase{"EightXHostUnplugAfterErase", "chip=0x85,part=0x80", false,
                     NthSet(SEL_FLASH_DATA, 1), "unplug"},
        RecoveryCase{"EightXHostUnplugMidway", "chip=0x85,part=0x80", false,
                     NthSet(SEL_PROGRAM_ADDRESS, 12), "unplug"}),
    [](const ::testing::TestParamInfo<RecoveryCase>& param) { return param.param.name; });

}  // namespace
}  // namespace torvane
