#include "app/flash_backup.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "flash/flash_identification.h"
#include "flash/flash_readback.h"
#include "platform/file_io.h"
#include "programming/firmware_image.h"

namespace torvane {

namespace {

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

}  // namespace

std::int32_t ReadFlashCopy(CameraUpdater& updater, const SettingsSource& settings, FlashCopy* copy) {
  if (!copy || !updater.channel()) return 1;
  // The opcode table for the reads comes from the identification: one that
  // failed would read with the wrong commands.
  if (updater.DetectFlashType(&copy->code) != 0) return 1;
  const FlashKind kind = FlashKindForCode(copy->code).value_or(0);
  copy->bytes.assign(kImageSize, 0);
  // The first-block read loads the opcode table, as in the update.
  if (updater.ReadFirstBlock(copy->bytes.data(), copy->bytes.size(), 0, kind) != 0) return 1;
  if (ReadFlashRange(updater.engine(), settings, copy->bytes.data(), copy->bytes.size(), 0,
                     kImageSize) != 1) {
    return 1;
  }
  std::uint32_t version = 0;
  copy->version.reset();
  if (updater.ReadFirmwareVersion(&version) == 0) copy->version = version;
  return 0;
}

FlashDifference CompareFlash(std::span<const std::uint8_t> flash,
                             std::span<const std::uint8_t> file) {
  FlashDifference difference;
  const std::size_t common = std::min(flash.size(), file.size());
  for (std::size_t address = 0; address < common; ++address) {
    if (flash[address] == file[address]) continue;
    if (!difference.firstAddress) difference.firstAddress = static_cast<std::uint32_t>(address);
    ++difference.count;
  }
  const std::size_t longer = std::max(flash.size(), file.size());
  if (longer > common) {
    if (!difference.firstAddress) difference.firstAddress = static_cast<std::uint32_t>(common);
    difference.count += longer - common;
  }
  return difference;
}

std::string RestoreLayoutProblem(std::span<const std::uint8_t> copy, ChipFamily family) {
  if (copy.size() != kImageSize) {
    return "it holds " + std::to_string(copy.size()) + " bytes, not 65536";
  }
  const ChipFamilyTraits* traits = TraitsFor(family);
  if (!traits) return "the camera's chip family is unknown";
  if (!traits->updatable) {
    return std::string("this program does not write the flash of ") + traits->name + " cameras";
  }
  // A download ends by programming the valid marker over address 0 without an
  // erase, so only a copy that already holds it comes back unchanged.
  const std::span<const std::uint8_t> marker = traits->validMarker;
  if (!std::equal(marker.begin(), marker.end(), copy.begin())) {
    std::string held;
    std::string wanted;
    for (std::size_t i = 0; i < marker.size(); ++i) {
      if (i != 0) {
        held += ' ';
        wanted += ' ';
      }
      held += Hex(copy[i]);
      wanted += Hex(marker[i]);
    }
    return "flash address 0 holds " + held +
           ", not the marker of a confirmed firmware of the camera's family (" + traits->name +
           ": " + wanted + ")";
  }
  const std::uint32_t typeOffset = traits->flashTypeOffset;
  const std::uint8_t typeByte = copy[typeOffset];
  for (FlashKind kind = 0; kind <= 6; ++kind) {
    if (FlashTypeByteFor(kind) == typeByte) return {};
  }
  char offset[16];
  std::snprintf(offset, sizeof offset, "0x%04x", static_cast<unsigned>(typeOffset));
  return "the flash-type byte at " + std::string(offset) + " is " + Hex(typeByte) +
         ", which no flash part of the camera's family (" + FamilyName(family) + ") uses";
}

std::int32_t RestoreFlashCopy(CameraUpdater& updater, std::vector<std::uint8_t> copy,
                              ProgressReport* progress) {
  if (copy.size() != kImageSize || !updater.channel()) return 1;
  const ChipFamilyTraits* traits = TraitsFor(updater.channel()->chipFamily);
  if (!traits || !traits->updatable) return 1;
  FlashTypeCode code = 0;
  if (updater.DetectFlashType(&code) != 0) return 1;
  const FlashKind kind = FlashKindForCode(code).value_or(0);
  // The copy's valid marker goes on last, as an update's does: sent blank,
  // the pending marker shows while the rest is written, and the download
  // programs the family's valid marker (the copy's own, RestoreLayoutProblem
  // holds them equal) only after the whole flash read back equal.
  std::fill_n(copy.begin(), traits->validMarker.size(), kErasedFlashByte);
  return updater.Download(copy.data(), static_cast<std::uint32_t>(copy.size()), kind, nullptr,
                          nullptr, progress);
}

std::string BackupTargetProblem(const std::string& path, bool force) {
  if (path.empty()) return "no backup file named";
  // The entry itself: a link is not followed to what it names.
  const FileKind kind = KindOfFile(path, false);
  if (kind == FileKind::Missing) return WritableFileProblem(path);
  if (KindOfFile(path) == FileKind::Directory) return "'" + path + "' is a directory";
  if (!force) return "'" + path + "' exists; use --force to replace it";
  if (kind != FileKind::Regular) {
    return "'" + path + "' is " + FileKindText(kind) + "; --force replaces only a regular file";
  }
  return WritableFileProblem(path);
}

bool WriteBackupFile(const std::string& path, std::span<const std::uint8_t> bytes, bool force,
                     std::string* error) {
  if (const std::string problem = BackupTargetProblem(path, force); !problem.empty()) {
    *error = problem;
    return false;
  }
  switch (WriteFileWhole(path, bytes, force, error)) {
    case WriteStatus::Ok: return true;
    case WriteStatus::Exists:
      // Made by someone else since the check: theirs, not ours to replace.
      *error = "'" + path + "' exists; use --force to replace it";
      return false;
    case WriteStatus::Refused: *error += " (--force replaces only a regular file)"; return false;
    case WriteStatus::Failed: return false;
  }
  return false;
}

bool ReadBackupFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
  std::string problem;
  switch (ReadFileCapped(path, kImageSize, bytes, &problem)) {
    case ReadStatus::Ok: break;
    case ReadStatus::TooLarge:
      *error = "'" + path + "' is not a flash backup: it is too large (more than 65536 bytes)";
      return false;
    case ReadStatus::Failed: *error = problem; return false;
  }
  if (bytes->size() != kImageSize) {
    *error = "'" + path + "' is not a flash backup: it holds " + std::to_string(bytes->size()) +
             " bytes, not 65536";
    return false;
  }
  return true;
}

}  // namespace torvane
