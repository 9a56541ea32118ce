#include "programming/camera_updater.h"

#include <utility>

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
  engine.ClearTimeout();

  CameraBinding binding;
  binding.channel = std::move(engine.channel);
  binding.filter = std::move(engine.filter);
  binding.tunnel = std::move(engine.tunnel);
  binding.control = std::move(engine.control);
  const std::int32_t result =
      DiscoverCamera(*environment_.devices, familyFilter, binding, environment_.observer);
  engine.channel = std::move(binding.channel);
  engine.filter = std::move(binding.filter);
  engine.tunnel = std::move(binding.tunnel);
  engine.control = std::move(binding.control);
  if (result != 0) return result;

  // The flash primitives need the chip-select level before identification.
  engine.chipSelectLevel = ChipSelectLevelFor(engine.channel->chipFamily);
  FlashTypeCode code = 0;
  const std::uint32_t failuresBefore = engine.channel->failedRequests();
  torvane::DetectFlashType(engine, &code);
  if (const auto kind = FlashKindForCode(code)) engine.flashKind = *kind;
  // An identification built on failed requests is no reference.
  openedCode_.reset();
  if (engine.channel->failedRequests() == failuresBefore) openedCode_ = code;
  return 0;
}

std::int32_t CameraUpdater::DetectFlashType(FlashTypeCode* code) {
  if (!engine.channel) {
    if (code) *code = kFlashTypeUnrecognised;
    return 0;
  }
  engine.ClearTimeout();
  // An answer built on a failed request, or one that disagrees with a
  // trusted identification, is garbled; going on would stamp a wrong
  // flash-type byte into the firmware. Without a trusted identification
  // from the open, the flash is identified twice.
  std::optional<FlashTypeCode> reference = openedCode_;
  for (;;) {
    const std::uint32_t failuresBefore = engine.channel->failedRequests();
    const std::int32_t result = torvane::DetectFlashType(engine, code);
    if (result != 0 || !code) return result;
    if (engine.channel->failedRequests() != failuresBefore) return 1;
    if (reference) return *code == *reference ? 0 : 1;
    reference = *code;
  }
}

std::int32_t CameraUpdater::ReadFirstBlock(std::uint8_t* buffer, std::size_t bufferSize,
                                           std::uint32_t blockIndex, std::uint32_t kind) {
  engine.ClearTimeout();
  return torvane::ReadFirstBlock(engine, buffer, bufferSize, blockIndex, kind);
}

std::int32_t CameraUpdater::ReadFirmwareVersion(std::uint32_t* version) {
  engine.ClearTimeout();
  return torvane::ReadFirmwareVersion(engine, Settings(), version);
}

std::int32_t CameraUpdater::Download(std::uint8_t* image, std::uint32_t length, std::uint32_t kind,
                                     std::uint8_t* hostChecksumOut,
                                     std::uint8_t* deviceChecksumOut, ProgressReport* progress) {
  SystemSleeper realSleeper;
  Sleeper& sleeper = environment_.sleeper ? *environment_.sleeper : realSleeper;
  return DownloadImage(engine, Settings(), sleeper, image, length, kind, hostChecksumOut,
                       deviceChecksumOut, progress);
}

}  // namespace torvane
