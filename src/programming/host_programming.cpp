#include "programming/host_programming.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "protocol/camera_protocol.h"
#include "flash/flash_identification.h"
#include "flash/flash_readback.h"
#include "programming/firmware_image.h"
#include "programming/flash_confirmation.h"

namespace torvane {

namespace {

constexpr std::uint32_t kGroupSize = 64;
constexpr std::uint32_t kHalfGroup = 32;

std::array<std::uint8_t, 4> AddressField(std::uint32_t address) {
  std::array<std::uint8_t, 4> field;
  PutLe32(field.data(), address & 0xFFFF);
  return field;
}

// The outputs of a run that ends without a confirmed image: the two
// checksums disagree and the run is reported as ended.
int Fail(std::uint8_t checksum, std::uint8_t* hostChecksumOut, std::uint8_t* deviceChecksumOut,
         ProgressReport* progress) {
  if (hostChecksumOut) *hostChecksumOut = checksum;
  if (deviceChecksumOut) *deviceChecksumOut = static_cast<std::uint8_t>(~checksum);
  Report(progress, PROGRESS_END, 100);
  return 0;
}

// A driver that serves SEL_FLASH_DATA only at the length the camera announced
// (uvcvideo caches it) refuses 4,096-byte blocks from a camera that announces
// another: that run would erase sectors and then fail to fill them, so it is
// refused before the first erase.
bool BlocksFitTheDriver(ControlChannel& channel) {
  if (channel.mode != ChannelMode::ExtensionUnit || !channel.announcedLengthsOnly) return true;
  std::uint32_t announced = 0;
  const HRESULT status = channel.GetSelectorLength(SEL_FLASH_DATA, &announced);
  if (Succeeded(status) && announced == kHostChunkSize) return true;
  channel.Note(Succeeded(status)
                   ? "host programming refused before erasing: the camera announces " +
                         std::to_string(announced) + "-byte flash data blocks, the driver carries " +
                         "no other length, and programming needs " +
                         std::to_string(kHostChunkSize)
                   : "host programming refused before erasing: the flash data block length "
                     "could not be read");
  return false;
}

// The binding host programming goes through: a camera that offers both
// takes the 4,096-byte data blocks through its extension unit, since the
// tunnel's frame cannot carry them. The channel's binding is given back at
// the end.
class HostProgrammingBinding {
 public:
  explicit HostProgrammingBinding(ControlChannel& channel) : channel_(channel), mode_(channel.mode) {
    if (channel.mode == ChannelMode::Tunnel && channel.extensionUnitFound()) {
      channel.mode = ChannelMode::ExtensionUnit;
    }
  }
  ~HostProgrammingBinding() { channel_.mode = mode_; }
  HostProgrammingBinding(const HostProgrammingBinding&) = delete;
  HostProgrammingBinding& operator=(const HostProgrammingBinding&) = delete;

 private:
  ControlChannel& channel_;
  ChannelMode mode_;
};

}  // namespace

void BuildChunkBlocks(const std::uint8_t* chunk, std::array<std::uint8_t, 4096>& blockA,
                      std::array<std::uint8_t, 4096>& blockB) {
  blockA.fill(0xFF);
  blockB.fill(0xFF);
  for (std::uint32_t group = 0; group < kHostChunkSize / kGroupSize; ++group) {
    const std::uint32_t base = group * kGroupSize;
    for (std::uint32_t j = 0; j < kHalfGroup; ++j) {
      blockA[base + kHalfGroup + j] = chunk[base + j];
      blockB[base + kHalfGroup + j] = chunk[base + kHalfGroup + j];
    }
  }
}

void ProgramChunk(FlashEngine& engine, const std::uint8_t* source, std::uint32_t address) {
  ControlChannel* channel = engine.channel();
  if (!channel || !source) return;
  std::array<std::uint8_t, 4096> blockA;
  std::array<std::uint8_t, 4096> blockB;
  BuildChunkBlocks(source, blockA, blockB);
  const auto field = AddressField(address);
  const auto upperField = AddressField(address + kHalfGroup);
  channel->SetSelector(SEL_PROGRAM_ADDRESS, 4, field.data());
  std::uint32_t unused = 0;
  channel->GetSelectorLength(SEL_FLASH_DATA, &unused);
  channel->SetSelector(SEL_FLASH_ADDRESS, 4, field.data());
  channel->SetSelector(SEL_FLASH_DATA, kHostChunkSize, blockA.data());
  channel->SetSelector(SEL_FLASH_ADDRESS, 4, upperField.data());
  channel->SetSelector(SEL_FLASH_DATA, kHostChunkSize, blockB.data());
}

void ProgramRange(FlashEngine& engine, const std::uint8_t* image, std::uint32_t start,
                  std::uint32_t end, ProgressReport* progress) {
  end = std::min(end, kImageSize);
  for (std::uint32_t offset = start; offset < end; offset += kHostChunkSize) {
    // Each chunk erases its sector and programs it: the bulk of the time.
    Report(progress, PROGRESS_DATA, static_cast<std::uint8_t>(offset * 90u / kImageSize + 5u));
    ProgramChunk(engine, image + offset, offset);
  }
}

int VerifyImage(FlashEngine& engine, const SettingsSource& settings, const std::uint8_t* image) {
  if (!image) return 0;
  return FlashHolds(engine, settings, image, kImageSize) ? 1 : 0;
}

int ProgramFromHost(FlashEngine& engine, const SettingsSource& settings, std::uint8_t* image,
                    std::uint32_t length, std::uint8_t* hostChecksumOut,
                    std::uint8_t* deviceChecksumOut, ProgressReport* progress) {
  const bool wholeImage = image && length == kImageSize;
  const std::uint8_t checksum = wholeImage ? ImageChecksum(image, length) : 0;
  std::optional<HostProgrammingBinding> binding;
  if (engine.channel()) binding.emplace(*engine.channel());
  // Through the tunnel the 4,096-byte blocks would not arrive, yet each
  // program address would erase a sector: refuse before anything is sent, so
  // that the camera keeps its old firmware.
  if (!wholeImage || !engine.channel() || engine.channel()->mode == ChannelMode::Tunnel) {
    return Fail(checksum, hostChecksumOut, deviceChecksumOut, progress);
  }
  if (!BlocksFitTheDriver(*engine.channel())) {
    return Fail(checksum, hostChecksumOut, deviceChecksumOut, progress);
  }
  engine.ClearTimeout();
  if (hostChecksumOut) *hostChecksumOut = checksum;

  LoadOpcodeTable(engine, 0);
  // Reads the status and clears it only when it is nonzero.
  const std::uint8_t status = engine.WriteStatusRegister(0x00, false);
  // A flash whose status cannot even be read back, or whose block
  // protection stayed set, is not erased. Nor is download mode cycled: a
  // camera may erase its flash on entering it, and the status clear above
  // may have lifted the protection that would have kept the old firmware.
  if (engine.TimedOut() || !FlashEngine::StatusHolds(status, 0x00)) {
    return Fail(checksum, hostChecksumOut, deviceChecksumOut, progress);
  }

  image[0] = MARK_PENDING;
  ProgramRange(engine, image, 0, kImageSize, progress);
  Report(progress, PROGRESS_CHECK, 95);

  bool confirmed = false;
  if (VerifyImage(engine, settings, image) == 1 && !engine.TimedOut()) {
    FlashWriteRecord valid;
    valid.data[0] = MARK_VALID;
    valid.count = 1;
    // Read back once more under the valid marker before the status
    // register protects the flash again.
    if (engine.ProgramRecord(valid) == 1) {
      image[0] = MARK_VALID;
      if (VerifyImage(engine, settings, image) == 1) {
        engine.WriteStatusRegister(0x0C, false);
        confirmed = !engine.TimedOut();
      } else {
        image[0] = MARK_PENDING;
      }
    }
  }
  // The sectors were erased: a flash that does not end confirmed, even one
  // whose first sector kept an old valid marker, must show it.
  if (!confirmed) MarkFlashForRepair(engine, settings);
  engine.CycleDownloadMode();
  if (!confirmed) return Fail(checksum, hostChecksumOut, deviceChecksumOut, progress);
  if (deviceChecksumOut) *deviceChecksumOut = checksum;
  Report(progress, PROGRESS_END, 100);
  return 1;
}

}  // namespace torvane
