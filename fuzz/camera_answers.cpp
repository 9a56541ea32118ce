/*
 * A fuzz harness in which a fake extension unit takes every status and answer from the input
 * bytes, read through one shared Input in the order the updater makes requests. RunUpdates builds
 * a one-device emulated environment with fixed settings and no waits, runs a whole update through
 * the update procedure and, when given input, reopens the camera for a second pass. RecordingUnit
 * wraps a real emulated camera and writes its answers in the same byte form, so a clean run
 * becomes a seed that replays those answers through FuzzedUnit.
 */
#include <algorithm>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/update_procedure.h"
#include "app/update_view.h"
#include "channel/camera_discovery.h"
#include "flash/settings_source.h"
#include "platform/sleep.h"
#include "programming/camera_updater.h"
#include "emulator/device_environment.h"
#include "emulator/emulated_camera.h"
#include "harnesses.h"
#include "programming/firmware_image.h"

namespace torvane::fuzz {
namespace {

constexpr std::uint8_t kFirstFailureByte = 0xF0;
constexpr HRESULT kFailures[] = {STATUS_GEN_FAILURE, STATUS_SET_NOT_FOUND,
                                 STATUS_DEVICE_NOT_CONNECTED, E_FAIL};

constexpr emulator::BindingKind kBindings[] = {
    emulator::BindingKind::ExtensionUnit, emulator::BindingKind::ExtensionUnitSetB,
    emulator::BindingKind::Tunnel, emulator::BindingKind::Both};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Past the end Byte answers 0 without advancing, so every later read sees a steady zero.
  bool Empty() const { return next_ >= size_; }
  std::uint8_t Byte() { return Empty() ? 0 : data_[next_++]; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
};

// Every request spends a status byte from the shared Input first; SetCur ignores its payload and
// spends nothing else.
class FuzzedUnit final : public emulator::ExtensionUnitDevice {
 public:
  explicit FuzzedUnit(Input& input) : input_(input) {}

  HRESULT SetCur(std::uint32_t, std::span<const std::uint8_t>) override { return Status(); }
  HRESULT GetCur(std::uint32_t, std::span<std::uint8_t> data) override {
    const HRESULT status = Status();
    if (Failed(status)) return status;
    const std::uint8_t fill = input_.Byte();
    // An answer of zero bytes still spends its fill byte.
    if (fill == 0) {
      for (auto& byte : data) byte = input_.Byte();
    } else {
      const std::uint8_t value = fill == 1 ? input_.Byte() : fill;
      std::fill(data.begin(), data.end(), value);
    }
    return status;
  }
  HRESULT GetLen(std::uint32_t, std::uint32_t* length) override {
    const HRESULT status = Status();
    if (Failed(status)) return status;
    // Only the low two bits of the form byte count, so every byte value picks one of the four
    // forms.
    switch (input_.Byte() & 3) {
      case 0:
        *length = 4096;
        break;
      case 1:
        *length = input_.Byte();
        break;
      case 2:
        *length = input_.Byte() | static_cast<std::uint32_t>(input_.Byte()) << 8;
        break;
      default: {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(input_.Byte()) << (8 * i);
        *length = value;
        break;
      }
    }
    return status;
  }

 private:
  HRESULT Status() {
    // Checked before any byte is read, so a used-up input fails every request without consuming
    // anything.
    if (input_.Empty()) return STATUS_DEVICE_NOT_CONNECTED;
    const std::uint8_t byte = input_.Byte();
    // The failure is picked by the byte modulo four: 0xF0 gives STATUS_GEN_FAILURE, 0xF3 gives
    // E_FAIL.
    return byte < kFirstFailureByte ? S_OK : kFailures[byte % std::size(kFailures)];
  }

  Input& input_;
};

// Encodes what a real camera answers into the input format above.
class RecordingUnit final : public emulator::ExtensionUnitDevice {
 public:
  RecordingUnit(std::shared_ptr<emulator::EmulatedCamera> camera, std::vector<std::uint8_t>& out)
      : camera_(std::move(camera)), out_(out) {}

  HRESULT SetCur(std::uint32_t selector, std::span<const std::uint8_t> data) override {
    const HRESULT status = camera_->SetCur(selector, data);
    // Every failure is written as 0xF0, which FuzzedUnit replays as STATUS_GEN_FAILURE whatever
    // the camera returned.
    out_.push_back(StatusByte(status));
    return status;
  }
  HRESULT GetCur(std::uint32_t selector, std::span<std::uint8_t> data) override {
    const HRESULT status = camera_->GetCur(selector, data);
    out_.push_back(StatusByte(status));
    if (Succeeded(status)) {
      // A uniform answer is written as fill byte 1 plus its value, e.g. 4,096 equal bytes cost two
      // input bytes; form 1 is used even for a value above 1, and an empty answer takes the
      // verbatim form with no bytes.
      const bool uniform =
          !data.empty() && std::all_of(data.begin(), data.end(), [&](auto b) { return b == data[0]; });
      if (uniform) {
        out_.push_back(1);
        out_.push_back(data[0]);
      } else {
        out_.push_back(0);
        out_.insert(out_.end(), data.begin(), data.end());
      }
    }
    return status;
  }
  HRESULT GetLen(std::uint32_t selector, std::uint32_t* length) override {
    const HRESULT status = camera_->GetLen(selector, length);
    out_.push_back(StatusByte(status));
    if (Succeeded(status)) {
      // Lengths always go out in form 3, least significant byte first, which FuzzedUnit's default
      // case reads back.
      out_.push_back(3);
      for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(*length >> (8 * i)));
    }
    return status;
  }

 private:
  static std::uint8_t StatusByte(HRESULT status) { return Succeeded(status) ? 0 : 0xF0; }

  std::shared_ptr<emulator::EmulatedCamera> camera_;
  std::vector<std::uint8_t>& out_;
};

class FixedSettings final : public SettingsSource {
 public:
  explicit FixedSettings(int gpio) : gpio_(gpio) {}
  int ReadGpioSetting() const override { return gpio_; }
  std::string ReadProjectSetting() const override { return "ASDF"; }

 private:
  int gpio_;
};

UpdateOutcome RunUpdates(std::shared_ptr<emulator::ExtensionUnitDevice> unit,
                         emulator::BindingKind binding, int gpio, Input* input) {
  emulator::EmulatedDevice device;
  device.name = "camera";
  device.device = std::move(unit);
  device.binding = binding;
  emulator::EmulatedDeviceEnvironment devices({device});
  FixedSettings settings(gpio);
  NoSleeper sleeper;
  UpdaterEnvironment environment;
  environment.devices = &devices;
  environment.settings = &settings;
  environment.sleeper = &sleeper;

  SilentView view;
  FirmwareImage image;
  UpdateProcedure procedure(view, environment, image);
  procedure.OnInitDialog();
  procedure.OnBnClickedUpdate();
  // Without input only the whole update runs; that is how seeds are recorded.
  if (!input) return procedure.lastOutcome();

  // Again, straight to a download of the kind the input names (7 is out of
  // range), so that both programming paths are reached.
  CameraUpdater updater(environment);
  // Same unit and Input as the update, so the second pass draws bytes where the update stopped;
  // the outcome returned is always the first update's.
  if (updater.Open(AnyFamily) != 0) return procedure.lastOutcome();
  FlashTypeCode code = 0;
  updater.DetectFlashType(&code);
  std::vector<std::uint8_t> block(0x10000);
  updater.ReadFirstBlock(block.data(), block.size(), 0, code & 7);
  std::uint32_t version = 0;
  updater.ReadFirmwareVersion(&version);
  FirmwareImage second;
  std::uint8_t hostChecksum = 0;
  std::uint8_t deviceChecksum = 0;
  ProgressReport progress;
  // A fresh image of its full size is downloaded; the checksums and progress it yields are not
  // looked at.
  updater.Download(second.data(), second.size(), input->Byte() & 7, &hostChecksum, &deviceChecksum,
                   &progress);
  return procedure.lastOutcome();
}

}  // namespace

int CameraAnswers(const std::uint8_t* data, std::size_t size, UpdateOutcome* outcome) {
  Input input(data, size);
  // Low two bits pick the binding from kBindings, bit 2 the GPIO setting 0 or 1.
  const std::uint8_t choice = input.Byte();
  const UpdateOutcome result = RunUpdates(std::make_shared<FuzzedUnit>(input), kBindings[choice & 3],
                                          (choice >> 2) & 1, &input);
  if (outcome) *outcome = result;
  return 0;
}

std::vector<std::uint8_t> RecordCleanUpdate(std::uint8_t chip, std::uint8_t part,
                                            std::uint8_t bindingChoice) {
  // The binding choice leads the output because CameraAnswers reads it first.
  std::vector<std::uint8_t> out = {bindingChoice};
  emulator::CameraConfig config;
  config.chipId = chip;
  config.flashPart = part;
  if (kBindings[bindingChoice & 3] == emulator::BindingKind::Tunnel ||
      kBindings[bindingChoice & 3] == emulator::BindingKind::Both) {
    // The emulated camera gets a 64-byte download block when the binding is Tunnel or Both.
    config.downloadBlockSize = 64;
  }
  auto camera = std::make_shared<emulator::EmulatedCamera>(config);
  // Recorded without input, so when the seed is replayed the second pass finds the input used up
  // and every request fails as from an unplugged camera.
  RunUpdates(std::make_shared<RecordingUnit>(camera, out), kBindings[bindingChoice & 3],
             (bindingChoice >> 2) & 1, nullptr);
  return out;
}

}  // namespace torvane::fuzz
