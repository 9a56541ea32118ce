/*
 * Emulates a camera's USB extension-unit controls in front of an SPI NOR flash. Each SET_CUR,
 * GET_CUR or GET_LEN first advances the flash clock by one request's time, is then dispatched by
 * selector in State, and is logged with its status. Selectors reach a register file whose SPI
 * registers drive the flash through a bridge that runs one transfer at a time, an opcode table the
 * host may reload, a download mode that erases and programs the flash sector by sector, and block
 * reads and writes at a flash address. Refused requests return a stalled-endpoint status and add a
 * line to rejections. Power cuts are placed from a seed within the flash operations that ran.
 */
#include "emulator/emulated_camera.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>

#include "protocol/camera_protocol.h"
#include "emulator/spi_nor_flash.h"
#include "platform/file_io.h"

namespace torvane::emulator {
namespace {


// A USB control request takes about a millisecond.
constexpr std::uint32_t kMicrosPerRequest = 1000;

// Every refused request answers this, as a stalled control endpoint does.
constexpr HRESULT kRefused = STATUS_GEN_FAILURE;

// Length of the host-programming block on SEL_FLASH_DATA, and its layout:
// every 64-byte group carries data in its upper 32 bytes only.
constexpr std::uint32_t kProgramBlockLength = 4096;
constexpr std::uint32_t kProgramGroup = 64;
constexpr std::uint32_t kProgramGroupData = 32;

enum class Family { A6x9x, A8x, Ax, Unknown };

// Only the high nibble counts: 0xA3 & 0xF0 = 0xA0 gives Ax, and 0x69 and 0x95 both give A6x9x.
Family FamilyOf(std::uint8_t chipId) {
  switch (chipId & 0xF0) {
    case 0x60:
    case 0x90:
      return Family::A6x9x;
    case 0x80:
      return Family::A8x;
    case 0xA0:
      return Family::Ax;
    default:
      return Family::Unknown;
  }
}

// Gives zero-padded upper-case hex with a 0x prefix, so Hex(0x5, 2) gives "0x05". The 16-byte
// buffer holds the prefix, up to eight digits of a 32-bit value and the terminator.
std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
  return text;
}

// Data read on a 0x6_/0x9_ chip whose project code is wrong: never equal to
// the flash byte.
std::uint8_t ScrambleMask(std::uint32_t address) {
  // Bit 7 of the mask is always set, so the XOR changes every byte. The low seven bits vary with
  // the address; for example, address 0 gives 0x80 | 0x2B = 0xAB.
  return static_cast<std::uint8_t>(0x80 | ((address * 37u + 0x2Bu) & 0x7F));
}

}  // namespace

// This is the REG_SPI_CS value that selects the flash. An unknown family has none, so no write to
// REG_SPI_CS can ever select the flash on such a chip.
std::optional<std::uint8_t> ChipSelectAssertLevel(std::uint8_t chipId) {
  switch (FamilyOf(chipId)) {
    case Family::A6x9x:
      return std::uint8_t{2};
    case Family::A8x:
    case Family::Ax:
      return std::uint8_t{0};
    case Family::Unknown:
      break;
  }
  return std::nullopt;
}

std::uint8_t DefaultByte0(std::uint8_t chipId) {
  return FamilyOf(chipId) == Family::Ax ? 0x89 : 0x55;
}

// Unknown families get version 0, and FactoryFlash stores no version for them anyway.
std::uint32_t DefaultVersion(std::uint8_t chipId) {
  switch (FamilyOf(chipId)) {
    case Family::Ax:
      return 0x12801;
    case Family::A8x:
      return 0x12800;
    case Family::A6x9x:
      return 0x9001;
    case Family::Unknown:
      break;
  }
  return 0;
}

// Part codes not listed here give 0x00; this includes 0x79, the spec's default part.
std::uint8_t FirmwareFlashTypeByte(std::uint8_t partCode) {
  switch (partCode) {
    case 0x7A: return 0x01;
    case 0x7B:
    case 0x7C: return 0x04;
    case 0x7D: return 0x03;
    case 0x7E: return 0x05;
    case 0x7F: return 0x06;
    case 0x80:
    case 0x81: return 0x07;
    default: return 0x00;
  }
}

// Builds a full kFlashSize image: a fixed pattern, byte0 at offset 0, then the version and the
// flash-type byte at the offsets used by the chip's family. An unknown family keeps the pattern
// everywhere except byte 0.
std::vector<std::uint8_t> FactoryFlash(std::uint8_t chipId, std::uint8_t byte0,
                                       std::uint32_t version, std::uint8_t flashTypeByte) {
  std::vector<std::uint8_t> flash(kFlashSize);
  for (std::uint32_t i = 0; i < kFlashSize; ++i) {
    // An arbitrary but fixed body, so that tests can tell old from new.
    flash[i] = static_cast<std::uint8_t>((i * 167u) ^ (i >> 8) * 13u ^ 0x5Au);
  }
  flash[0] = byte0;
  // What a confirmed download leaves besides the version: the whole valid
  // marker and the flash-type byte of the fitted part.
  switch (FamilyOf(chipId)) {
    case Family::A6x9x:
      // Only the low 16 bits of the version are kept here, so 0x9001 is stored as the bytes 0x01,
      // 0x90.
      PutLe16(flash.data() + 0x800C, static_cast<std::uint16_t>(version & 0xFFFF));
      flash[0xC006] = flashTypeByte;
      break;
    case Family::A8x:
      // The A8x and Ax layouts split the version: bits 8 to 23 go into a little-endian word and
      // bits 0 to 7 into a separate byte. For example, 0x12801 stores 0x0128 and 0x01.
      PutLe16(flash.data() + 0xB70E, static_cast<std::uint16_t>((version >> 8) & 0xFFFF));
      flash[0xDB40] = static_cast<std::uint8_t>(version & 0xFF);
      flash[0x501F] = flashTypeByte;
      break;
    case Family::Ax:
      PutLe16(flash.data() + 0x678E, static_cast<std::uint16_t>((version >> 8) & 0xFFFF));
      flash[0x6040] = static_cast<std::uint8_t>(version & 0xFF);
      flash[0x6010] = flashTypeByte;
      if (byte0 == 0x89) flash[1] = 0x16;
      break;
    case Family::Unknown:
      break;
  }
  return flash;
}

// Holds all of one camera's mutable state. Members are built in declaration order, so rejections
// exists before the flash that reports into it. The constructor body then seeds the registers and
// loads the factory image.
struct EmulatedCamera::State {
  explicit State(const CameraConfig& cfg)
      : config(cfg),
        family(FamilyOf(cfg.chipId)),
        assertLevel(ChipSelectAssertLevel(cfg.chipId)),
        flash(FlashPartFor(cfg.flashPart), cfg.wipPollsPerOperation, cfg.stuckWip,
              [this](const std::string& line) { rejections.push_back(line); }),
        registers(0x10000, 0) {
    // The register file covers the whole 16-bit address space, so any address set through
    // SEL_REG_ADDRESS indexes it directly.
    registers[REG_CHIP_ID] = cfg.chipId;
    // The camera's own start-up sets the project code its build expects, so
    // reads come out right until a host writes another code.
    registers[REG_PROJECT_CODE] = cfg.expectedProjectCode;
    // Chip select starts released whatever the family's polarity.
    registers[REG_SPI_CS] = static_cast<std::uint8_t>(assertLevel && *assertLevel == 0 ? 2 : 0);
    // Always uses the family's default byte 0 and version, with the type byte of the configured
    // flash part. A different image has to be loaded afterwards.
    flash.Load(FactoryFlash(cfg.chipId, DefaultByte0(cfg.chipId), DefaultVersion(cfg.chipId),
                            FirmwareFlashTypeByte(cfg.flashPart)));
    flash.SetStatus(kPowerOnFlashStatus);
    flash.SetLostOperations(cfg.lostFlashOperations);
    // When slowFlash is set, the slow timing replaces the part's typical timing outright.
    if (cfg.slowFlash) {
      flash.SetTiming(kSlowFlashTiming);
    } else {
      flash.SetTiming(TypicalTiming(FlashPartFor(cfg.flashPart)), BusyUntil::TimeAndPolls);
    }
  }

  void Reject(const std::string& line) { rejections.push_back(line); }

  // --- Register file and SPI bridge ---

  void WriteRegister(std::uint16_t address, std::uint8_t value);
  std::uint8_t ReadRegister(std::uint16_t address);
  bool BridgeEnabled() const { return (registers[REG_SPI_CONTROL] & kSpiBridgeEnable) != 0; }
  // The bridge has one shift register: a transfer runs until a read of
  // REG_SPI_BUSY finds it done. A byte written or a reception started
  // meanwhile is lost, except that a reception may follow a transmission
  // straight away (the bridge queues it behind the byte going out).
  enum class Transfer { None, Transmit, Receive };
  // A reception may start while a transmit is running, provided no reception is already queued. A
  // second reception, or any transmit, before REG_SPI_BUSY reads done is rejected and its byte is
  // lost.
  bool MayStart(Transfer kind, const std::string& what) {
    const bool queued = kind == Transfer::Receive && running == Transfer::Transmit && !rxQueued;
    if (running == Transfer::None || queued) return true;
    Reject(what + " while the bridge is busy, lost");
    return false;
  }
  // A queued reception extends the busy count rather than replacing it. With busyReadsPerTransfer
  // 2, a transmit followed at once by a reception keeps REG_SPI_BUSY at 1 for four reads, and the
  // fifth read answers 0.
  void StartTransfer(Transfer kind) {
    if (running == Transfer::Transmit && kind == Transfer::Receive) {
      rxQueued = true;
      busyRemaining += config.busyReadsPerTransfer;
      return;
    }
    running = kind;
    busyRemaining = config.busyReadsPerTransfer;
  }
  // Ends the transmit and any queued reception together. The received byte becomes visible in
  // REG_SPI_RX only at this point.
  void FinishTransfer() {
    if (pendingRx) registers[REG_SPI_RX] = *pendingRx;
    pendingRx.reset();
    running = Transfer::None;
    rxQueued = false;
  }

  // --- The camera firmware's own flash work, with the loaded opcodes ---

  // The bridge and the firmware share the flash; while the host holds chip
  // select the firmware cannot use it.
  bool FlashFree(const char* operation) {
    if (!flash.selected()) return true;
    Reject(std::string("camera: ") + operation + " refused, the bridge holds chip select");
    return false;
  }
  // Sends the three address bytes most significant first: 0x012345 goes out as 0x01, 0x23, 0x45.
  void SendAddress(std::uint32_t address) {
    flash.Transfer(static_cast<std::uint8_t>((address >> 16) & 0xFF));
    flash.Transfer(static_cast<std::uint8_t>((address >> 8) & 0xFF));
    flash.Transfer(static_cast<std::uint8_t>(address & 0xFF));
  }
  // Each poll sends the table's current read-status opcode, so a host change to that slot changes
  // what the camera polls with. The camera gives up after kCameraFlashPollLimit reads.
  bool WaitFlashReady() {
    for (std::uint32_t poll = 0; poll < kCameraFlashPollLimit; ++poll) {
      flash.Select();
      flash.Transfer(table.Slot(kSlotReadStatus));
      const std::uint8_t status = flash.Transfer(0x00);
      flash.Deselect();
      if ((status & kStatusWip) == 0) return true;
    }
    Reject("camera: flash still busy after " + std::to_string(kCameraFlashPollLimit) +
           " status reads");
    return false;
  }
  void WriteEnableFlash() {
    flash.Select();
    flash.Transfer(table.Slot(kSlotWriteEnable));
    flash.Deselect();
  }
  // If the flash is still busy beforehand, the erase is skipped and only the rejection shows it.
  // The result of the final wait is ignored, so a timeout there is left only as a rejection.
  void EraseSector(std::uint32_t address) {
    if (!WaitFlashReady()) return;
    WriteEnableFlash();
    flash.Select();
    flash.Transfer(table.Slot(kSlotSectorErase));
    SendAddress(address);
    flash.Deselect();
    WaitFlashReady();
  }
  // With the table's flag set the camera programs byte by byte with the
  // auto-address-increment command of slot 10 and ends the sequence with
  // slot 5's write disable; otherwise it splits at page boundaries, one
  // program command (slot 9) per page piece.
  void ProgramFlash(std::uint32_t address, std::span<const std::uint8_t> data) {
    if (table.flag != 0) {
      ProgramFlashAai(address, data);
      return;
    }
    std::size_t done = 0;
    while (done < data.size()) {
      const std::uint32_t at = address + static_cast<std::uint32_t>(done);
      // Each piece stops at the next page boundary. For example, 32 bytes starting 16 bytes before
      // a boundary go out as two pieces of 16.
      const std::size_t piece =
          std::min<std::size_t>(data.size() - done, kPageSize - at % kPageSize);
      // A busy timeout abandons the rest of the data, and no error reaches the caller.
      if (!WaitFlashReady()) return;
      WriteEnableFlash();
      flash.Select();
      flash.Transfer(table.Slot(kSlotProgram));
      SendAddress(at);
      for (std::size_t i = 0; i < piece; ++i) flash.Transfer(data[done + i]);
      flash.Deselect();
      done += piece;
    }
    WaitFlashReady();
  }
  // Write enable is sent once. The address goes out only with the first byte, and each later byte
  // first waits for the flash to be ready.
  void ProgramFlashAai(std::uint32_t address, std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    if (!WaitFlashReady()) return;
    WriteEnableFlash();
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i > 0 && !WaitFlashReady()) break;
      flash.Select();
      flash.Transfer(table.Slot(kSlotAutoIncrementProgram));
      if (i == 0) SendAddress(address);
      flash.Transfer(data[i]);
      flash.Deselect();
    }
    // Write disable ends the sequence even when a failed wait broke the loop early.
    WaitFlashReady();
    flash.Select();
    flash.Transfer(table.Slot(kSlotWriteDisable));
    flash.Deselect();
  }
  // A flash that stays busy reads as all 0xFF; the request itself does not fail.
  void ReadFlash(std::uint32_t address, std::span<std::uint8_t> out) {
    if (!WaitFlashReady()) {
      std::fill(out.begin(), out.end(), std::uint8_t{0xFF});
      return;
    }
    flash.Select();
    flash.Transfer(table.Slot(kSlotRead));
    SendAddress(address);
    for (auto& byte : out) byte = flash.Transfer(0x00);
    flash.Deselect();
  }

  // --- Selectors ---

  HRESULT SetSelector(std::uint32_t selector, std::span<const std::uint8_t> data);
  HRESULT GetSelector(std::uint32_t selector, std::span<std::uint8_t> data);
  std::optional<std::uint32_t> SelectorLength(std::uint32_t selector) const;
  HRESULT EnterDownloadMode();
  HRESULT DownloadBlock(std::span<const std::uint8_t> data);
  HRESULT ProgramBlock(std::span<const std::uint8_t> data);
  HRESULT ReadBlock(std::span<std::uint8_t> data);

  CameraConfig config;
  Family family;
  std::optional<std::uint8_t> assertLevel;
  std::vector<std::string> rejections;  // before flash: the flash reports into it
  SpiNorFlash flash;
  std::vector<std::uint8_t> registers;
  std::uint16_t registerAddress = 0;
  Transfer running = Transfer::None;
  bool rxQueued = false;
  std::uint32_t busyRemaining = 0;
  // The byte being received; REG_SPI_RX takes it when the transfer ends.
  std::optional<std::uint8_t> pendingRx;

  // These are the opcodes the camera's own flash work uses. The table starts as the power-on table
  // and changes only through SEL_OPCODE_VALUE and SEL_OPCODE_FLAGS.
  CameraOpcodeTable table = kPowerOnOpcodeTable;
  std::uint8_t opcodeIndex = 0;  // 0: no slot chosen yet

  // SEL_FLASH_DATA reads and writes share this address; reads move it on, writes do not.
  std::uint32_t flashAddress = 0;
  bool downloadMode = false;
  std::uint8_t checksum = 0;
  std::uint32_t downloadPosition = 0;
  // Sectors erased since download mode was entered; each is erased just
  // before the first block byte lands in it.
  std::vector<bool> downloadErased = std::vector<bool>(kFlashSize / kSectorSize, false);
  // Set by the 0xA_ prepare selector. DownloadBlock on an Ax chip refuses blocks until this is
  // true, and leaving download mode clears it.
  bool axPrepared = false;

  std::vector<LoggedRequest> log;
};

// Read-only registers keep their value and only add a rejection. Registers without a case here
// simply store the byte.
void EmulatedCamera::State::WriteRegister(std::uint16_t address, std::uint8_t value) {
  switch (address) {
    case REG_CHIP_ID:
    case REG_SPI_BUSY:
    case REG_SPI_RX_START:
    case REG_SPI_RX:
      Reject("register " + Hex(address, 4) + " is read-only, write of " + Hex(value, 2) +
             " ignored");
      return;
    case REG_SPI_CS: {
      // The byte is stored whatever it is. Only the family's assert level selects the flash; any
      // other value deselects it.
      registers[address] = value;
      const bool assert = assertLevel && value == *assertLevel;
      if (assert) {
        flash.Select();
      } else {
        flash.Deselect();
      }
      return;
    }
    case REG_SPI_TX:
      // REG_SPI_TX keeps the byte even when the transfer is then refused or finds chip select
      // released.
      registers[address] = value;
      if (!BridgeEnabled()) {
        Reject("SPI TX " + Hex(value, 2) + " with the bridge disabled");
        return;
      }
      if (!MayStart(Transfer::Transmit, "SPI TX " + Hex(value, 2))) return;
      // The transfer starts, and REG_SPI_BUSY has to be read down to done, even when chip select
      // is released and the byte never reaches the flash.
      StartTransfer(Transfer::Transmit);
      if (!flash.selected()) {
        Reject("SPI TX " + Hex(value, 2) + " with chip select released (CS " +
               Hex(registers[REG_SPI_CS], 2) + ")");
        return;
      }
      flash.Transfer(value);
      return;
    default:
      registers[address] = value;
      return;
  }
}

std::uint8_t EmulatedCamera::State::ReadRegister(std::uint16_t address) {
  switch (address) {
    case REG_SPI_BUSY:
      // A stuck bridge answers 1 forever and never finishes a transfer, so REG_SPI_RX is never
      // updated.
      if (config.stuckBusy) return 0x01;
      // Each read counts down by one. The first read that finds zero ends the running transfer and
      // answers 0.
      if (busyRemaining > 0) {
        --busyRemaining;
        return 0x01;
      }
      if (running != Transfer::None) FinishTransfer();
      return 0x00;
    case REG_SPI_RX_START: {
      // Reading starts a reception; what the read itself returns is the
      // previous byte, which the host must not take for the new one.
      const std::uint8_t previous = registers[REG_SPI_RX];
      if (!BridgeEnabled()) {
        Reject("SPI reception with the bridge disabled");
        return previous;
      }
      if (!MayStart(Transfer::Receive, "SPI reception")) return previous;
      StartTransfer(Transfer::Receive);
      if (!flash.selected()) {
        Reject("SPI reception with chip select released (CS " + Hex(registers[REG_SPI_CS], 2) + ")");
        pendingRx = 0xFF;  // nobody drives the line
        return previous;
      }
      // The flash is clocked at once, but the byte waits in pendingRx until REG_SPI_BUSY reads
      // done.
      pendingRx = flash.Transfer(0x00);
      return previous;
    }
    default:
      return registers[address];
  }
}

// Gives what GET_LEN answers: the block selectors report the configured sizes, and unknown
// selectors give nullopt.
std::optional<std::uint32_t> EmulatedCamera::State::SelectorLength(std::uint32_t selector) const {
  switch (selector) {
    case SEL_REG_ADDRESS:
      return 2;
    case SEL_REG_VALUE:
    case SEL_OPCODE_INDEX:
    case SEL_OPCODE_VALUE:
    case SEL_DOWNLOAD_MODE:
    case SEL_DOWNLOAD_CHECKSUM:
    case SEL_OPCODE_FLAGS:
      return 1;
    case SEL_DOWNLOAD_BLOCK:
      return config.downloadBlockSize;
    case SEL_PROGRAM_ADDRESS:
    case SEL_FLASH_ADDRESS:
      return 4;
    case SEL_FLASH_DATA:
      return config.flashDataBlockLength;
    case SEL_FAMILY_AX_PREPARE:
      // Only the 0xA_ chips have this control.
      if (family == Family::Ax) return 1;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Each case checks the exact length before acting, so a wrong-sized request changes nothing.
// Unknown selectors, and the 0xA_ prepare selector on other families, fall through to the
// unknown-selector rejection.
HRESULT EmulatedCamera::State::SetSelector(std::uint32_t selector,
                                           std::span<const std::uint8_t> data) {
  const auto expectLength = [&](std::size_t length) {
    if (data.size() == length) return true;
    Reject("selector " + std::to_string(selector) + ": SET_CUR of " + std::to_string(data.size()) +
           " bytes, expected " + std::to_string(length));
    return false;
  };
  switch (selector) {
    case SEL_REG_ADDRESS:
      if (!expectLength(2)) return kRefused;
      // The address is little-endian: the bytes 0x34, 0x12 select register 0x1234.
      registerAddress = static_cast<std::uint16_t>(data[0] | data[1] << 8);
      return S_OK;
    case SEL_REG_VALUE:
      if (!expectLength(1)) return kRefused;
      WriteRegister(registerAddress, data[0]);
      return S_OK;
    case SEL_OPCODE_INDEX:
      if (!expectLength(1)) return kRefused;
      // Slots are numbered from 1, and slot n is stored in slots[n - 1]. Index 0 stays reserved to
      // mean that no slot has been chosen.
      if (data[0] < 1 || data[0] > kOpcodeSlots) {
        Reject("opcode slot " + std::to_string(data[0]) + " does not exist");
        return kRefused;
      }
      opcodeIndex = data[0];
      return S_OK;
    case SEL_OPCODE_VALUE:
      if (!expectLength(1)) return kRefused;
      if (opcodeIndex == 0) {
        Reject("opcode value without a slot chosen");
        return kRefused;
      }
      table.slots[opcodeIndex - 1] = data[0];
      return S_OK;
    case SEL_OPCODE_FLAGS:
      if (!expectLength(1)) return kRefused;
      table.flag = data[0];
      return S_OK;
    case SEL_DOWNLOAD_MODE:
      if (!expectLength(1)) return kRefused;
      if (data[0] == 1) return EnterDownloadMode();
      // Leaving download mode also drops the 0xA_ prepare step, so the next download has to
      // prepare again. Leaving is accepted even while the bridge holds chip select.
      if (data[0] == 0) {
        downloadMode = false;
        axPrepared = false;
        return S_OK;
      }
      Reject("download mode value " + Hex(data[0], 2) + " not understood");
      return kRefused;
    case SEL_DOWNLOAD_BLOCK:
      return DownloadBlock(data);
    case SEL_PROGRAM_ADDRESS:
      if (!expectLength(4)) return kRefused;
      // The erase runs at once, at the given address, using the table's erase opcode.
      if (!FlashFree("sector erase")) return kRefused;
      EraseSector(GetLe32(data.data()));
      return S_OK;
    case SEL_FLASH_ADDRESS:
      if (!expectLength(4)) return kRefused;
      flashAddress = GetLe32(data.data());
      return S_OK;
    case SEL_FLASH_DATA:
      // Programming writes at the address set through SEL_FLASH_ADDRESS and does not advance it.
      return ProgramBlock(data);
    case SEL_FAMILY_AX_PREPARE:
      if (family != Family::Ax) break;
      if (!expectLength(1)) return kRefused;
      if (data[0] > 1) {
        Reject("prepare value " + Hex(data[0], 2) + " not understood");
        return kRefused;
      }
      axPrepared = data[0] == 1;
      return S_OK;
    default:
      break;
  }
  Reject("SET_CUR of unknown selector " + std::to_string(selector));
  return kRefused;
}

// Only four selectors answer GET_CUR; every other selector, including the write-only ones, is
// refused.
HRESULT EmulatedCamera::State::GetSelector(std::uint32_t selector, std::span<std::uint8_t> data) {
  const auto expectLength = [&](std::size_t length) {
    if (data.size() == length) return true;
    Reject("selector " + std::to_string(selector) + ": GET_CUR of " + std::to_string(data.size()) +
           " bytes, expected " + std::to_string(length));
    return false;
  };
  switch (selector) {
    case SEL_REG_ADDRESS:
      if (!expectLength(2)) return kRefused;
      data[0] = static_cast<std::uint8_t>(registerAddress & 0xFF);
      data[1] = static_cast<std::uint8_t>(registerAddress >> 8);
      return S_OK;
    case SEL_REG_VALUE:
      if (!expectLength(1)) return kRefused;
      data[0] = ReadRegister(registerAddress);
      return S_OK;
    case SEL_DOWNLOAD_CHECKSUM:
      if (!expectLength(1)) return kRefused;
      if (!downloadMode) {
        Reject("checksum asked outside download mode");
        return kRefused;
      }
      data[0] = checksum;
      return S_OK;
    case SEL_FLASH_DATA:
      return ReadBlock(data);
    default:
      break;
  }
  Reject("GET_CUR of selector " + std::to_string(selector) + ", which offers none");
  return kRefused;
}

HRESULT EmulatedCamera::State::EnterDownloadMode() {
  if (!FlashFree("download mode")) return kRefused;
  // Nothing is erased yet: the camera erases each sector, with the loaded
  // table's erase command, right before the first block byte lands in it.
  // Entering and leaving without blocks (as host programming does at its
  // end) leaves the flash alone.
  downloadMode = true;
  // The checksum, the write position and the erased-sector map all start over on every entry, even
  // when the camera is already in download mode.
  checksum = 0;
  downloadPosition = 0;
  std::fill(downloadErased.begin(), downloadErased.end(), false);
  return S_OK;
}

// Blocks land one after another from offset 0: the first at 0, the next at one block size, and so
// on.
HRESULT EmulatedCamera::State::DownloadBlock(std::span<const std::uint8_t> data) {
  if (!downloadMode) {
    Reject("download block outside download mode");
    return kRefused;
  }
  if (data.size() != config.downloadBlockSize) {
    Reject("download block of " + std::to_string(data.size()) + " bytes, announced " +
           std::to_string(config.downloadBlockSize));
    return kRefused;
  }
  if (family == Family::Ax && !axPrepared) {
    Reject("download block before the 0xA_ prepare step");
    return kRefused;
  }
  if (!FlashFree("download block")) return kRefused;
  // The checksum is an XOR over every byte of every accepted block, including bytes that fall past
  // the end of the flash.
  for (std::uint8_t byte : data) checksum ^= byte;
  if (downloadPosition < kFlashSize) {
    // kept cuts the last block off at the end of the flash. Every sector from the one holding
    // downloadPosition to the one holding the last kept byte is erased once before programming.
    const std::size_t kept = std::min<std::size_t>(data.size(), kFlashSize - downloadPosition);
    const std::uint32_t last = downloadPosition + static_cast<std::uint32_t>(kept) - 1;
    for (std::uint32_t sector = downloadPosition / kSectorSize; kept && sector <= last / kSectorSize;
         ++sector) {
      if (downloadErased[sector]) continue;
      downloadErased[sector] = true;
      EraseSector(sector * kSectorSize);
    }
    ProgramFlash(downloadPosition, data.first(kept));
  }
  // Saturating, so that endless blocks cannot wrap back into the flash.
  downloadPosition = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{downloadPosition} + data.size(), kFlashSize));
  return S_OK;
}

// Of each 64-byte group, only bytes 32 to 63 are written, at flashAddress plus 64 times the group
// number. Group 1's data goes to flashAddress + 64 to + 95, while flashAddress + 32 to + 63 keep
// their old contents.
HRESULT EmulatedCamera::State::ProgramBlock(std::span<const std::uint8_t> data) {
  if (data.size() != kProgramBlockLength) {
    Reject("flash data block of " + std::to_string(data.size()) + " bytes, expected " +
           std::to_string(kProgramBlockLength));
    return kRefused;
  }
  if (!FlashFree("flash data block")) return kRefused;
  for (std::uint32_t group = 0; group < kProgramBlockLength / kProgramGroup; ++group) {
    const auto upperHalf = data.subspan(group * kProgramGroup + (kProgramGroup - kProgramGroupData),
                                        kProgramGroupData);
    ProgramFlash(flashAddress + group * kProgramGroup, upperHalf);
  }
  return S_OK;
}

HRESULT EmulatedCamera::State::ReadBlock(std::span<std::uint8_t> data) {
  if (data.size() != config.flashDataBlockLength) {
    Reject("flash data read of " + std::to_string(data.size()) + " bytes, announced " +
           std::to_string(config.flashDataBlockLength));
    return kRefused;
  }
  if (!FlashFree("flash data read")) return kRefused;
  ReadFlash(flashAddress, data);
  // On a 0x6_ or 0x9_ chip whose REG_PROJECT_CODE differs from the expected code, every byte comes
  // back XORed with ScrambleMask of its address.
  if (family == Family::A6x9x && registers[REG_PROJECT_CODE] != config.expectedProjectCode) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] ^= ScrambleMask(flashAddress + static_cast<std::uint32_t>(i));
    }
  }
  // The address advances by the block size, so repeated reads stream through the flash.
  flashAddress += static_cast<std::uint32_t>(data.size());
  return S_OK;
}

EmulatedCamera::EmulatedCamera(const CameraConfig& config)
    : state_(std::make_unique<State>(config)) {}

EmulatedCamera::~EmulatedCamera() = default;

// A powered-off camera answers not connected, with no time passing and no log entry. Otherwise the
// clock moves on by one request before dispatch, so the time counts even when the request is
// refused.
HRESULT EmulatedCamera::SetCur(std::uint32_t selector, std::span<const std::uint8_t> data) {
  if (!powered()) return STATUS_DEVICE_NOT_CONNECTED;
  state_->flash.Elapse(kMicrosPerRequest);
  const HRESULT status = state_->SetSelector(selector, data);
  // The log keeps the bytes that were sent, whatever the status.
  state_->log.push_back({LoggedOp::Set, selector,
                         std::vector<std::uint8_t>(data.begin(), data.end()),
                         static_cast<std::uint32_t>(data.size()), status});
  return status;
}

HRESULT EmulatedCamera::GetCur(std::uint32_t selector, std::span<std::uint8_t> data) {
  if (!powered()) return STATUS_DEVICE_NOT_CONNECTED;
  state_->flash.Elapse(kMicrosPerRequest);
  const HRESULT status = state_->GetSelector(selector, data);
  std::vector<std::uint8_t> answered;
  // Only a successful read logs its bytes; the logged length is the size that was asked for.
  if (Succeeded(status)) answered.assign(data.begin(), data.end());
  state_->log.push_back({LoggedOp::Get, selector, std::move(answered),
                         static_cast<std::uint32_t>(data.size()), status});
  return status;
}

HRESULT EmulatedCamera::GetLen(std::uint32_t selector, std::uint32_t* length) {
  if (!powered()) return STATUS_DEVICE_NOT_CONNECTED;
  state_->flash.Elapse(kMicrosPerRequest);
  HRESULT status = S_OK;
  std::uint32_t answered = 0;
  // A null length fails with E_POINTER but adds no rejection, and the log records a length of 0.
  if (length == nullptr) {
    status = E_POINTER;
  } else if (const auto known = state_->SelectorLength(selector)) {
    answered = *known;
    *length = answered;
  } else {
    state_->Reject("GET_LEN of unknown selector " + std::to_string(selector));
    status = kRefused;
  }
  state_->log.push_back({LoggedOp::Length, selector, {}, answered, status});
  return status;
}

const CameraConfig& EmulatedCamera::config() const { return state_->config; }

std::span<const std::uint8_t> EmulatedCamera::flash() const { return state_->flash.contents(); }

// A failed load is only recorded as a rejection; LoadFlashFile is the call that returns the result
// of Load.
void EmulatedCamera::LoadFlash(std::span<const std::uint8_t> contents) {
  if (!state_->flash.Load(contents)) {
    state_->Reject("flash image of " + std::to_string(contents.size()) + " bytes not loaded");
  }
}

std::uint8_t EmulatedCamera::flashStatusRegister() const { return state_->flash.PeekStatus(); }

void EmulatedCamera::SetFlashStatusRegister(std::uint8_t value) { state_->flash.SetStatus(value); }

// Unlike ReadRegister, this has no side effects: REG_SPI_BUSY is computed without counting down or
// finishing a transfer.
std::uint8_t EmulatedCamera::Register(std::uint16_t address) const {
  if (address == REG_SPI_BUSY) {
    return (state_->config.stuckBusy || state_->busyRemaining > 0) ? 0x01 : 0x00;
  }
  return state_->registers[address];
}

bool EmulatedCamera::InDownloadMode() const { return state_->downloadMode; }

const CameraOpcodeTable& EmulatedCamera::opcodeTable() const { return state_->table; }

bool EmulatedCamera::FamilyAxPrepared() const { return state_->axPrepared; }

std::uint32_t EmulatedCamera::flashAddress() const { return state_->flashAddress; }

std::uint8_t EmulatedCamera::downloadChecksum() const { return state_->checksum; }

std::uint32_t EmulatedCamera::flashOperations() const { return state_->flash.operationCount(); }

std::uint64_t EmulatedCamera::clockMicros() const { return state_->flash.now(); }

bool EmulatedCamera::powered() const { return state_->flash.powered(); }

// Cuts power at an instant drawn uniformly between now and the end of the flash operation running
// now. Returns false, with nothing changed, when no operation is running.
bool EmulatedCamera::CutRunningOperation(std::uint64_t seed) {
  SpiNorFlash& flash = state_->flash;
  const std::uint64_t now = flash.now();
  if (!flash.RunningAt(now)) return false;
  const FlashOperation& running = *flash.lastOperation();
  SplitMix64 random(seed);
  flash.LosePower(now + random.Below(running.start + running.duration - now), random);
  return true;
}

void EmulatedCamera::WatchRequest() { state_->flash.Watch(); }

// For example, watched operations of 300 and 700 µs with a draw of 450 skip the first (450 - 300 =
// 150) and cut 150 µs into the second. The same random stream then goes on into LosePower.
void EmulatedCamera::CutWatchedRequest(std::uint64_t seed) {
  SpiNorFlash& flash = state_->flash;
  SplitMix64 random(seed);
  // The instant is drawn over the time the operations ran, one after the
  // other; none at all: at the request's end.
  std::uint64_t total = 0;
  for (const FlashOperation& operation : flash.watchedOperations()) total += operation.duration;
  std::uint64_t point = random.Below(total);
  std::uint64_t instant = flash.now();
  for (const FlashOperation& operation : flash.watchedOperations()) {
    if (point < operation.duration) {
      instant = operation.start + point;
      break;
    }
    point -= operation.duration;
  }
  flash.LosePower(instant, random);
}

const std::vector<LoggedRequest>& EmulatedCamera::log() const { return state_->log; }

void EmulatedCamera::ClearLog() { state_->log.clear(); }

const std::vector<std::string>& EmulatedCamera::rejections() const { return state_->rejections; }

void EmulatedCamera::ClearRejections() { state_->rejections.clear(); }

bool EmulatedCamera::LoadFlashFile(const std::string& path, std::string* error) {
  std::vector<std::uint8_t> contents;
  std::string problem;
  const ReadStatus status = ReadFileCapped(path, kFlashSize, &contents, &problem);
  // Only exactly kFlashSize bytes are accepted. A short file and a file too large for the cap each
  // get their own message; other read failures keep the message from ReadFileCapped.
  if (status == ReadStatus::Ok && contents.size() != kFlashSize) {
    problem = "'" + path + "' holds " + std::to_string(contents.size()) + " bytes, not " +
              std::to_string(kFlashSize);
  } else if (status == ReadStatus::TooLarge) {
    problem = "'" + path + "' is too large: it holds more than " + std::to_string(kFlashSize) +
              " bytes";
  }
  if (status != ReadStatus::Ok || contents.size() != kFlashSize) {
    if (error) *error = problem;
    return false;
  }
  // A file of the right size can still fail in Load, and error is then left untouched.
  return state_->flash.Load(contents);
}

bool EmulatedCamera::SaveFlashFile(const std::string& path, std::string* error) const {
  std::error_code ignored;
  // Through a link to the file it names: the link stays a link.
  const std::filesystem::path target = std::filesystem::weakly_canonical(path, ignored);
  const std::string resolved = target.empty() ? path : target.string();
  const auto contents = state_->flash.contents();
  std::string problem;
  if (WriteFileWhole(resolved, contents, true, &problem) == WriteStatus::Ok) return true;
  // The message names the file as the user gave it, too.
  if (error) *error = resolved == path ? problem : problem + " (named as '" + path + "')";
  return false;
}

}  // namespace torvane::emulator
