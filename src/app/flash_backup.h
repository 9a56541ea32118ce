// Copies of the camera's whole flash: reading one, keeping it in a file,
// comparing one with the camera's, and checking that a copy fits a camera
// before it is written back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "programming/progress.h"

#include "channel/chip_family.h"
#include "flash/flash_engine.h"
#include "flash/settings_source.h"
#include "programming/camera_updater.h"

namespace torvane {

struct FlashCopy {
  std::vector<std::uint8_t> bytes;       // flash addresses 0 to 0xFFFF
  FlashTypeCode code = 0;
  std::optional<std::uint32_t> version;  // as the update reads it; none when unreadable
};

// Reads the whole flash of the camera an updater has opened, the way the
// update reads the first block: the flash is identified and its opcode table
// loaded first. 0 read, 1 failure.
std::int32_t ReadFlashCopy(CameraUpdater& updater, const SettingsSource& settings, FlashCopy* copy);

// Where two flash copies differ: the lowest differing address and how many
// bytes differ, counted over the common length; a difference in length
// counts as differing bytes at the end.
struct FlashDifference {
  std::optional<std::uint32_t> firstAddress;  // none when equal
  std::size_t count = 0;
};
FlashDifference CompareFlash(std::span<const std::uint8_t> flash,
                             std::span<const std::uint8_t> file);

// Why a flash copy cannot go back to a camera of this family (in words for
// the user), or empty when it fits: 65,536 bytes, the family's valid marker
// at flash address 0, and a flash-type byte that some flash kind writes at
// the family's offset.
std::string RestoreLayoutProblem(std::span<const std::uint8_t> copy, ChipFamily family);

// Writes through the camera's programming path and verification, as an update
// does, without the version decision. copy must fit (RestoreLayoutProblem).
// The result is the download's: 0 written and confirmed.
// progress, where given, is filled as the download fills it.
std::int32_t RestoreFlashCopy(CameraUpdater& updater, std::vector<std::uint8_t> copy,
                              ProgressReport* progress = nullptr);

// Why path cannot take a new backup (it exists and force is not set), or
// empty. Checked before the camera is touched.
std::string BackupTargetProblem(const std::string& path, bool force);
// Writes the copy whole or not at all: to a scratch file beside path first,
// then moved into place. False with a message on failure.
bool WriteBackupFile(const std::string& path, std::span<const std::uint8_t> bytes, bool force,
                     std::string* error);
// Reads a backup file; false with a message when it cannot be read or does not
// hold exactly 65,536 bytes.
bool ReadBackupFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error);

}  // namespace torvane
