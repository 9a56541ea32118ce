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

  const std::int32_t result = DiscoverCamera(*environment_.devices, familyFilter,
                                             engine_.connection, environment_.observer);
  if (result != 0) return result;

  // The flash primitives need the chip-select level before identification.
  engine_.chipSelectLevel = ChipSelectLevelFor(engine_.channel()->chipFamily);
  FlashTypeCode code = 0;
  DetectFlashType(&code);
  if (const auto kind = FlashKindForCode(code)) engine_.flashKind = *kind;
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
  return torvane::DetectFlashType(engine_, code);
}

std::int32_t CameraUpdater::ReadFirstBlock(std::uint8_t* buffer, std::size_t bufferSize,
                                           std::uint32_t blockIndex, std::uint32_t kind) {
  return torvane::ReadFirstBlock(engine_, buffer, bufferSize, blockIndex, kind);
}

std::int32_t CameraUpdater::ReadFirmwareVersion(std::uint32_t* version) {
  return torvane::ReadFirmwareVersion(engine_, Settings(), version);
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
