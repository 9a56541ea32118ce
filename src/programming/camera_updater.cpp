#include "programming/camera_updater.h"

#include "flash/flash_identification.h"
#include "flash/flash_readback.h"
#include "programming/download.h"

namespace torvane {

CameraUpdater::CameraUpdater(const UpdaterEnvironment& environment) : environment_(environment) {}

const SettingsSource& CameraUpdater::Settings() const {
  static const DefaultSettings kDefaults;
  return environment_.settings ? *environment_.settings : kDefaults;
}

std::int32_t CameraUpdater::Open(std::uint8_t familyFilter) {
  if (familyFilter < AnyFamily || familyFilter > OnlyAx) return 160;
  if (!environment_.devices) return 1;
  // Each operation starts with real waits: a busy bound that expired in an
  // earlier one must not shorten this one's.
  engine_.ClearTimeout();

  const std::int32_t result = DiscoverCamera(*environment_.devices, familyFilter,
                                             engine_.connection, environment_.observer);
  if (result != 0) return result;

  // The flash primitives need the chip-select level before identification.
  engine_.chipSelectLevel = ChipSelectLevelFor(engine_.channel()->chipFamily);
  FlashTypeCode code = 0;
  const std::uint32_t failuresBefore = engine_.channel()->failedRequests();
  torvane::DetectFlashType(engine_, &code);
  if (const auto kind = FlashKindForCode(code)) engine_.flashKind = *kind;
  // An identification built on failed requests is no reference.
  openedCode_.reset();
  if (engine_.channel()->failedRequests() == failuresBefore) openedCode_ = code;
  return 0;
}

std::uint8_t CameraUpdater::ReadChipId() {
  ControlChannel* channel = engine_.channel();
  return channel ? torvane::ReadChipId(*channel) : 0xFF;
}

std::int32_t CameraUpdater::DetectFlashType(FlashTypeCode* code) {
  if (!engine_.channel()) {
    if (code) *code = kFlashTypeUnrecognised;
    return 0;
  }
  engine_.ClearTimeout();
  // An answer built on a failed request, or one that disagrees with a
  // trusted identification, is garbled; going on would stamp a wrong
  // flash-type byte into the firmware. Without a trusted identification
  // from the open, the flash is identified twice.
  std::optional<FlashTypeCode> reference = openedCode_;
  for (;;) {
    const std::uint32_t failuresBefore = engine_.channel()->failedRequests();
    const std::int32_t result = torvane::DetectFlashType(engine_, code);
    if (result != 0 || !code) return result;
    if (engine_.channel()->failedRequests() != failuresBefore || engine_.TimedOut()) return 1;
    if (reference) return *code == *reference ? 0 : 1;
    reference = *code;
  }
}

std::int32_t CameraUpdater::ReadFirstBlock(std::uint8_t* buffer, std::size_t bufferSize,
                                           std::uint32_t blockIndex, std::uint32_t kind) {
  engine_.ClearTimeout();
  // The update decides from this block: one built on any failed request
  // (the opcode table it loads among them) is no reading at all.
  const std::uint32_t failuresBefore = FailedRequests();
  const std::int32_t result = torvane::ReadFirstBlock(engine_, buffer, bufferSize, blockIndex, kind);
  const bool garbled = FailedRequests() != failuresBefore || engine_.TimedOut();
  return result == 0 && garbled ? 1 : result;
}

std::int32_t CameraUpdater::ReadFirmwareVersion(std::uint32_t* version) {
  engine_.ClearTimeout();
  const std::uint32_t failuresBefore = FailedRequests();
  std::uint32_t value = 0;
  const std::int32_t result = torvane::ReadFirmwareVersion(engine_, Settings(), &value);
  if (result != 0) return result;
  if (FailedRequests() != failuresBefore || engine_.TimedOut()) return 1;
  if (version) *version = value;
  return 0;
}

std::uint32_t CameraUpdater::FailedRequests() const {
  return engine_.channel() ? engine_.channel()->failedRequests() : 0;
}

std::int32_t CameraUpdater::Download(std::uint8_t* image, std::uint32_t length, std::uint32_t kind,
                                     std::uint8_t* hostChecksumOut,
                                     std::uint8_t* deviceChecksumOut, ProgressReport* progress) {
  SystemSleeper realSleeper;
  Sleeper& sleeper = environment_.sleeper ? *environment_.sleeper : realSleeper;
  return DownloadImage(engine_, Settings(), sleeper, image, length, kind, hostChecksumOut,
                       deviceChecksumOut, progress);
}

}  // namespace torvane
