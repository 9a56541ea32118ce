// A camera that answers badly, through the whole update procedure: block
// lengths that do not fit, length queries and register reads that fail,
// bridge and flash bits that never clear, a checksum that never matches and
// answers shorter than asked. Each run must end in one of the procedure's
// outcomes, never claim an update the flash does not hold, and (in the
// sanitizer build) touch no memory it does not own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/outcome.h"
#include "app/update_procedure.h"
#include "emulator/device_environment.h"
#include "emulator/emulated_camera.h"
#include "programming/firmware_image.h"
#include "support/recording_sleeper.h"
#include "support/recording_view.h"
#include "support/scripted_camera.h"

namespace torvane {
namespace {

using emulator::BindingKind;
using emulator::CameraConfig;
using emulator::EmulatedCamera;

// What the camera gets wrong, on top of an emulated camera.
struct Hostility {
  std::optional<std::uint32_t> failLengthOf;  // every length query of it fails
  bool failChipIdRead = false;                // every read of register 0x20FF fails
  bool wrongChecksum = false;                 // the download checksum is always off
  // Gets of this selector succeed but fill only the first half of the
  // caller's buffer (nothing of a one-byte get); the rest stays as it was.
  std::optional<std::uint32_t> shortAnswerOf;
};

class HostileUnit final : public emulator::ExtensionUnitDevice {
 public:
  HostileUnit(std::shared_ptr<EmulatedCamera> camera, Hostility hostility)
      : camera_(std::move(camera)), hostility_(hostility) {}

  HRESULT SetCur(std::uint32_t selector, std::span<const std::uint8_t> data) override {
    const HRESULT status = camera_->SetCur(selector, data);
    if (selector == 2 && data.size() == 2 && Succeeded(status)) {
      address_ = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    }
    return status;
  }
  HRESULT GetCur(std::uint32_t selector, std::span<std::uint8_t> data) override {
    if (hostility_.failChipIdRead && selector == 3 && address_ == 0x20FF) {
      return STATUS_GEN_FAILURE;
    }
    std::vector<std::uint8_t> answer(data.size());
    const HRESULT status = camera_->GetCur(selector, answer);
    if (Failed(status)) return status;
    if (hostility_.wrongChecksum && selector == 11 && !answer.empty()) answer[0] ^= 0x5A;
    const std::size_t delivered =
        hostility_.shortAnswerOf == selector ? answer.size() / 2 : answer.size();
    std::copy_n(answer.begin(), delivered, data.begin());
    return status;
  }
  HRESULT GetLen(std::uint32_t selector, std::uint32_t* length) override {
    if (hostility_.failLengthOf == selector) return STATUS_GEN_FAILURE;
    return camera_->GetLen(selector, length);
  }

 private:
  std::shared_ptr<EmulatedCamera> camera_;
  Hostility hostility_;
  std::uint16_t address_ = 0;
};

struct Camera {
  std::uint8_t chip = 0xA3;
  std::uint8_t part = 0x79;
  BindingKind binding = BindingKind::ExtensionUnit;
  std::uint32_t readBlock = 4096;
  std::uint32_t downloadBlock = 4096;
  bool stuckBusy = false;
  bool stuckWip = false;
};

struct HostileCase {
  const char* name;
  Camera camera;
  Hostility hostility;
  UpdateOutcome outcome;
};

// Whether the flash holds the patched image with the valid marker.
bool HoldsImageMarkedValid(std::span<const std::uint8_t> flash, const FirmwareImage& image,
                           bool ax) {
  const auto bytes = image.bytes();
  if (ax) {
    return flash[0] == 0x89 && flash[1] == 0x16 &&
           std::equal(bytes.begin() + 2, bytes.end(), flash.begin() + 2);
  }
  return flash[0] == 0x55 && std::equal(bytes.begin() + 1, bytes.end(), flash.begin() + 1);
}

UpdateOutcome RunUpdate(const HostileCase& c, bool* flashHoldsImage) {
  CameraConfig config;
  config.chipId = c.camera.chip;
  config.flashPart = c.camera.part;
  config.flashDataBlockLength = c.camera.readBlock;
  config.downloadBlockSize = c.camera.downloadBlock;
  config.stuckBusy = c.camera.stuckBusy;
  config.stuckWip = c.camera.stuckWip;
  auto camera = std::make_shared<EmulatedCamera>(config);
  emulator::EmulatedDevice device;
  device.name = "hostile camera";
  device.device = std::make_shared<HostileUnit>(camera, c.hostility);
  device.binding = c.camera.binding;
  emulator::EmulatedDeviceEnvironment devices({device});

  fakes::ScriptedSettings settings;
  RecordingSleeper sleeper;
  fakes::RecordingView view;
  FirmwareImage image;
  UpdaterEnvironment environment;
  environment.devices = &devices;
  environment.settings = &settings;
  environment.sleeper = &sleeper;
  UpdateProcedure procedure(view, environment, image);
  procedure.OnInitDialog();
  procedure.OnBnClickedUpdate();
  *flashHoldsImage = HoldsImageMarkedValid(camera->flash(), image, (c.camera.chip & 0xF0) == 0xA0);
  return procedure.lastOutcome();
}

Camera ReadBlock(std::uint32_t length, Camera c = {}) {
  c.readBlock = length;
  return c;
}
Camera DownloadBlock(std::uint32_t size, Camera c = {}) {
  c.downloadBlock = size;
  return c;
}
Camera Tunnel(Camera c = {}) {
  c.binding = BindingKind::Tunnel;
  return c;
}
// A camera whose flash the host programs itself (flash kind 6).
Camera HostProgrammed(Camera c = {}) {
  c.chip = 0x85;
  c.part = 0x80;
  return c;
}
Camera StuckBusy(Camera c = {}) {
  c.stuckBusy = true;
  return c;
}
Camera StuckWip(Camera c = {}) {
  c.stuckWip = true;
  return c;
}
Hostility FailLength(std::uint32_t selector) {
  Hostility h;
  h.failLengthOf = selector;
  return h;
}
Hostility FailChipId() {
  Hostility h;
  h.failChipIdRead = true;
  return h;
}
Hostility WrongChecksum() {
  Hostility h;
  h.wrongChecksum = true;
  return h;
}
Hostility ShortAnswer(std::uint32_t selector) {
  Hostility h;
  h.shortAnswerOf = selector;
  return h;
}

TEST(HostileAnswers, EveryRunEndsInAnOutcomeTheFlashBearsOut) {
  using O = UpdateOutcome;
  const Hostility none;
  const HostileCase cases[] = {
      {"flash block length 0", ReadBlock(0), none, O::FirstBlockFailed},
      {"flash block length 1", ReadBlock(1), none, O::Completed},
      {"flash block length 4,095", ReadBlock(4095), none, O::Completed},
      {"flash block length 4,097", ReadBlock(4097), none, O::Completed},
      {"flash block length 4,097 through the tunnel", ReadBlock(4097, Tunnel()), none,
       O::FirstBlockFailed},
      {"flash block length 65,536", ReadBlock(65536), none, O::Completed},
      {"flash block length 65,537", ReadBlock(65537), none, O::FirstBlockFailed},
      {"host programming, flash block length 0", ReadBlock(0, HostProgrammed()), none,
       O::FirstBlockFailed},
      {"host programming, flash block length 4,097", ReadBlock(4097, HostProgrammed()), none,
       O::Completed},
      {"host programming, flash block length 65,537", ReadBlock(65537, HostProgrammed()), none,
       O::FirstBlockFailed},
      {"download block size 0", DownloadBlock(0), none, O::DownloadFailed},
      {"download block size 68 through the tunnel", DownloadBlock(68, Tunnel()), none,
       O::Completed},
      {"download block size 69 through the tunnel", DownloadBlock(69, Tunnel()), none,
       O::DownloadFailed},
      {"download block size 4,097", DownloadBlock(4097), none, O::DownloadFailed},
      {"flash data length query always fails", Camera{}, FailLength(15), O::FirstBlockFailed},
      {"download block length query always fails", Camera{}, FailLength(10), O::DownloadFailed},
      {"chip ID read fails", Camera{}, FailChipId(), O::NoCamera},
      {"chip ID read fails through the tunnel", Tunnel(), FailChipId(), O::NoCamera},
      // Identification already waits on the bridge: nothing is decided, let
      // alone written, on a flash that cannot be reached.
      {"bridge busy never clears", StuckBusy(), none, O::FlashTypeFailed},
      {"host programming, bridge busy never clears", StuckBusy(HostProgrammed()), none,
       O::FlashTypeFailed},
      {"write in progress never clears", StuckWip(), none, O::DownloadFailed},
      {"host programming, write in progress never clears", StuckWip(HostProgrammed()), none,
       O::DownloadFailed},
      {"checksum never matches", Camera{}, WrongChecksum(), O::DownloadFailed},
      {"checksum never matches through the tunnel", DownloadBlock(64, Tunnel()), WrongChecksum(),
       O::DownloadFailed},
      // The download itself goes through, but the flash cannot be read
      // back to confirm it.
      {"flash blocks answered half", Camera{}, ShortAnswer(15), O::DownloadFailed},
      {"host programming, flash blocks answered half", HostProgrammed(), ShortAnswer(15),
       O::DownloadFailed},
      {"flash blocks answered half through the tunnel", Tunnel(), ShortAnswer(15),
       O::DownloadFailed},
      {"register values answered empty", Camera{}, ShortAnswer(3), O::NoCamera},
      {"checksum answered empty", Camera{}, ShortAnswer(11), O::DownloadFailed},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool holdsImage = false;
    const UpdateOutcome outcome = RunUpdate(c, &holdsImage);
    EXPECT_EQ(OutcomeName(outcome), std::string(OutcomeName(c.outcome)));
    if (outcome == UpdateOutcome::Completed) {
      EXPECT_TRUE(holdsImage) << "completed, but the flash does not hold the image";
    }
  }
}

}  // namespace
}  // namespace torvane
