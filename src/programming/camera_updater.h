// The object of one update attempt: it finds and binds the camera, then
// reads and writes its flash.
#pragma once

#include <cstdint>
#include <optional>

#include "channel/camera_discovery.h"
#include "flash/flash_engine.h"
#include "flash/settings_source.h"
#include "platform/device_enumeration.h"
#include "platform/sleep.h"
#include "programming/progress.h"

namespace torvane {

// What an attempt works with, all borrowed and outliving the updater.
struct UpdaterEnvironment {
  DeviceEnvironment* devices = nullptr;
  const SettingsSource* settings = nullptr;
  Sleeper* sleeper = nullptr;
  RequestObserver* observer = nullptr;  // optional: sees every channel request
};

class CameraUpdater {
 public:
  explicit CameraUpdater(const UpdaterEnvironment& environment);
  CameraUpdater(const CameraUpdater&) = delete;
  CameraUpdater& operator=(const CameraUpdater&) = delete;

  // 0 bound, 1 no camera, 160 filter outside 101..105.
  std::int32_t Open(std::uint8_t familyFilter);
  // 0, with code 0x78 for an unrecognised flash; 1 when a request of the
  // identification failed, the SPI bridge never became ready, or the code
  // differs from the one Open identified.
  std::int32_t DetectFlashType(FlashTypeCode* code);
  // Both fail (1) when any request of theirs failed, even one whose status
  // the read itself does not examine, or a wait for the bridge ran out.
  std::int32_t ReadFirstBlock(std::uint8_t* buffer, std::size_t bufferSize,
                              std::uint32_t blockIndex, std::uint32_t kind);
  std::int32_t ReadFirmwareVersion(std::uint32_t* version);
  // 0 written and confirmed, 1 failure, 160 kind above 6.
  std::int32_t Download(std::uint8_t* image, std::uint32_t length, std::uint32_t kind,
                        std::uint8_t* hostChecksumOut, std::uint8_t* deviceChecksumOut,
                        ProgressReport* progress);

  // What the system says of the bound camera; empty before Open.
  const BoundDevice& bound() const { return engine_.connection.bound(); }
  // The bound camera's channel; null before Open and after a failed one.
  const ControlChannel* channel() const { return engine_.channel(); }
  // The chip ID read through the bound channel; 0xFF without a camera or on
  // a failed read.
  std::uint8_t ReadChipId();

  // For the flash and programming operations that take the engine.
  FlashEngine& engine() { return engine_; }
  const FlashEngine& engine() const { return engine_; }

 private:
  // The environment's settings, or the defaults when it has none.
  const SettingsSource& Settings() const;
  std::uint32_t FailedRequests() const;

  UpdaterEnvironment environment_;
  FlashEngine engine_;
  // The flash identified by the last successful Open.
  std::optional<FlashTypeCode> openedCode_;
};

}  // namespace torvane
