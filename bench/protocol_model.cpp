/*
 * Derives, rule by rule, the request sequence an update should make over the camera's
 * extension-unit protocol, and classifies and sizes any request sequence for the bench. A private
 * Sequence class appends requests to its ModelResult. It tracks the flash status byte and how many
 * busy and write-in-progress reads are still owed, so each wait costs as many requests as the
 * setup's behaviour asks. ModelUpdate drives it through opening, identification, reads and the
 * download. ModelDownload runs only the download, with the kind from ModelFlashKind. Classify
 * sorts requests into kinds by looking at their neighbours, and RequestKey extracts the key a set
 * request carries.
 */
#include "protocol_model.h"

#include <algorithm>

namespace torvane::bench {

namespace {

// Selectors and registers, as the extension unit's protocol numbers them.
constexpr std::uint32_t kSelRegAddress = 2;
// Read or written after a set of kSelRegAddress has named the register (see WriteRegister and
// ReadRegister).
constexpr std::uint32_t kSelRegValue = 3;
constexpr std::uint32_t kSelOpcodeIndex = 7;
constexpr std::uint32_t kSelOpcodeValue = 8;
constexpr std::uint32_t kSelDownloadMode = 9;
constexpr std::uint32_t kSelDownloadBlock = 10;
constexpr std::uint32_t kSelDownloadChecksum = 11;
constexpr std::uint32_t kSelProgramAddress = 13;
constexpr std::uint32_t kSelFlashAddress = 14;
constexpr std::uint32_t kSelFlashData = 15;
constexpr std::uint32_t kSelOpcodeFlags = 16;
constexpr std::uint32_t kSelAxPrepare = 20;

// The bridge registers run from 0x2020 to 0x2025 inclusive. IsBridgeRegister relies on this
// contiguous range, so Classify counts any access to them as Spi.
constexpr std::uint16_t kRegSpiControl = 0x2020;
constexpr std::uint16_t kRegSpiBusy = 0x2021;
constexpr std::uint16_t kRegSpiTx = 0x2022;
constexpr std::uint16_t kRegSpiRxStart = 0x2023;
constexpr std::uint16_t kRegSpiRx = 0x2024;
constexpr std::uint16_t kRegSpiCs = 0x2025;
constexpr std::uint16_t kRegChipId = 0x20FF;

// Size of a whole image. ModelUpdate downloads exactly this much, and host programming and the
// read-backs always cover all of it.
constexpr std::uint32_t kImageLength = 0x10000;
constexpr std::uint32_t kSectorSize = 4096;
constexpr std::uint32_t kPageSize = 256;
constexpr std::uint32_t kHostChunk = 4096;
// A fixed wait after the checksum request, added once per download.
constexpr std::uint32_t kChecksumWaitMs = 1000;

bool IsBridgeRegister(std::uint32_t address) {
  return address >= kRegSpiControl && address <= kRegSpiCs;
}

// Works out the request sequence one rule at a time, keeping what the
// camera's answers depend on: the flash status and a pending
// write-in-progress count.
class Sequence {
 public:
  // status_ starts from the behaviour's initialStatus, so WriteStatusRegister skips its write when
  // that value already matches.
  explicit Sequence(const CameraSetup& setup) : setup_(setup) {
    status_ = setup.behaviour.initialStatus;
  }

  // Public so that ModelUpdate and ModelDownload can move it out once the sequence is complete.
  ModelResult result;

  // --- Register bridge ---
  void Set(std::uint32_t selector, std::uint32_t length, std::uint32_t key = 0) {
    Add({Op::Set, selector, length, key});
  }
  void Get(std::uint32_t selector, std::uint32_t length) { Add({Op::Get, selector, length, 0}); }
  void Length(std::uint32_t selector) { Add({Op::Length, selector, 0, 0}); }
  // Every request goes through here. It also counts as added while any Added guard is alive;
  // guards can nest.
  void Add(const Request& request) {
    result.requests.push_back(request);
    if (adding_ > 0) ++result.added;
  }
  // Requests made while one lives are not the protocol's own.
  struct Added {
    // A guard whose lifetime marks requests as the updater's own. Copying is deleted so that the
    // counter goes up and down exactly once.
    explicit Added(Sequence& s) : s_(s) { ++s_.adding_; }
    ~Added() { --s_.adding_; }
    Added(const Added&) = delete;
    Added& operator=(const Added&) = delete;
    Sequence& s_;
  };

  // Each register access costs two requests: a set of the address, with the register as its key,
  // then the value.
  void WriteRegister(std::uint16_t address) {
    Set(kSelRegAddress, 2, address);
    Set(kSelRegValue, 1);
  }
  void ReadRegister(std::uint16_t address) {
    Set(kSelRegAddress, 2, address);
    Get(kSelRegValue, 1);
  }
  // Reads busy until it reads 0: right after a byte transfer the bridge
  // answers busy for a while, otherwise the first read finds it idle.
  void Wait() {
    // Runs busyPending_ + 1 times. With busyReads 1, a wait after a transfer reads busy twice; any
    // other wait reads it once.
    for (std::uint32_t i = 0; i <= busyPending_; ++i) ReadRegister(kRegSpiBusy);
    busyPending_ = 0;
  }
  // Only records the reads that are owed; the next Wait pays for them.
  void Transfer() { busyPending_ = setup_.behaviour.busyReads; }
  void Send() {
    WriteRegister(kRegSpiTx);
    Transfer();
  }
  // Assert and Release make the same register write and differ only in where they are called.
  void Assert() { WriteRegister(kRegSpiCs); }
  void Release() { WriteRegister(kRegSpiCs); }
  // Starts a receive, waits for the transfer, then reads the received byte.
  void Receive() {
    ReadRegister(kRegSpiRxStart);
    Transfer();
    Wait();
    ReadRegister(kRegSpiRx);
  }

  void SendWriteDisable() {
    WriteRegister(kRegSpiControl);
    Send();
    Wait();
  }

  // For any command other than 0x9F, three more sends, each with a wait, come before the three
  // receives.
  void ReadFlashId(std::uint8_t command) {
    SendWriteDisable();
    Assert();
    Send();
    if (command != 0x9F) {
      Wait();
      for (int i = 0; i < 3; ++i) {
        Send();
        Wait();
      }
    }
    for (int i = 0; i < 3; ++i) {
      Receive();
      Wait();
    }
    Release();
  }

  void EnableCommand() {  // write enable, or enable-write-status
    WriteRegister(kRegSpiControl);
    Assert();
    Send();
    Wait();
    Release();
  }

  // Returns the status byte read last.
  std::uint8_t PollFlashStatus() {
    WriteRegister(kRegSpiControl);
    // With wipReads 2 after a flash operation, this makes three assert-send-receive-release
    // cycles; otherwise it makes one.
    const std::uint32_t cycles = wipPending_ + 1;
    wipPending_ = 0;
    for (std::uint32_t i = 0; i < cycles; ++i) {
      Assert();
      Send();
      Wait();
      Receive();
      Release();
    }
    // Returns the status the model tracks, not a value read from a camera.
    return status_;
  }

  // An operation the flash carries out (write enable was latched).
  void FlashOperation() { wipPending_ = setup_.behaviour.wipReads; }

  void ProgramRecord(std::uint32_t count) {
    WriteRegister(kRegSpiControl);
    EnableCommand();
    // The updater's extra status poll after write enable. The guard counts it as added.
    if (setup_.added.confirmWriteEnable) {
      Added added(*this);
      PollFlashStatus();
    }
    Assert();
    Send();
    Wait();
    for (int i = 0; i < 3; ++i) {
      Send();
      Wait();
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      Send();
      Wait();
    }
    Release();
    // FlashOperation must come before the poll, so that the poll pays the owed write-in-progress
    // reads.
    FlashOperation();
    ++result.flash.recordPrograms;
    PollFlashStatus();
    SendWriteDisable();
    WriteRegister(kRegSpiControl);
  }

  void WriteStatusRegister(std::uint8_t value) {
    // When the status already equals value, the only cost is this one poll.
    if (PollFlashStatus() == value) return;
    EnableCommand();
    WriteRegister(kRegSpiControl);
    Assert();
    Send();
    Wait();
    Send();
    Wait();
    Release();
    // status_ is set before the closing poll, so later polls return the new value.
    status_ = value;
    FlashOperation();
    ++result.flash.statusWrites;
    PollFlashStatus();
  }

  // --- Identification, tables, reads ---

  std::uint8_t DetectFlashType() {
    // Reads with 0x90 first. Only an answer that is all 0xFF or all 0x00 goes on to 0xAB and then
    // 0x9F, and each fallback adds a full ReadFlashId sequence.
    const PartAnswers& part = setup_.part;
    ReadFlashId(0x90);
    const auto& a = part.to90;
    const bool allFF = a[0] == 0xFF && a[1] == 0xFF && a[2] == 0xFF;
    const bool all00 = a[0] == 0x00 && a[1] == 0x00 && a[2] == 0x00;
    if (!allFF && !all00) return KindFor90(a);
    ReadFlashId(0xAB);
    if (part.toAB == std::array<std::uint8_t, 3>{0x9D, 0x7B, 0x7F}) return 2;
    ReadFlashId(0x9F);
    const auto& j = part.to9F;
    if (j == std::array<std::uint8_t, 3>{0x1F, 0x65, 0x00}) return 5;
    if (j[0] == 0xC2 && j[1] == 0x22 && (j[2] == 0x10 || j[2] == 0x11)) return 6;
    return kNoKind;
  }

  // Only exact answer triples map to a kind; any other triple gives kNoKind.
  static std::uint8_t KindFor90(const std::array<std::uint8_t, 3>& a) {
    using A = std::array<std::uint8_t, 3>;
    if (a == A{0xC2, 0x05, 0xC2}) return 0;
    if (a == A{0xBF, 0x48, 0xBF}) return 1;
    if (a == A{0x1C, 0x05, 0x1C}) return 3;
    if (a == A{0x42, 0x05, 0xC2}) return 4;
    if (a == A{0x9D, 0x05, 0x7F}) return 2;
    return kNoKind;
  }

  // Slots 1 to 12, each an index set and a value set, then the flags and a length: 26 requests in
  // all.
  void LoadOpcodeTable() {
    for (std::uint32_t slot = 1; slot <= 12; ++slot) {
      Set(kSelOpcodeIndex, 1, slot);
      Set(kSelOpcodeValue, 1);
    }
    Set(kSelOpcodeFlags, 1);
    Length(kSelFlashData);
  }

  void ReadFirstBlock() {
    LoadOpcodeTable();
    Length(kSelFlashData);
    Set(kSelFlashAddress, 4, 0);
    Get(kSelFlashData, setup_.readBlock);
  }

  // Addresses are cut to 16 bits. With 4096-byte blocks, the address is set once and the reads
  // follow each other. Any other block size sets the address before every read, plus one more
  // Length.
  void ReadFlashRange(std::uint32_t start, std::uint32_t end) {
    LoadOpcodeTable();
    Length(kSelFlashData);
    const std::uint32_t block = setup_.readBlock;
    if (block == 4096) {
      Set(kSelFlashAddress, 4, start & 0xFFFF);
      for (std::uint32_t a = start; a < end; a += block) Get(kSelFlashData, block);
    } else {
      Length(kSelFlashData);
      for (std::uint32_t a = start; a < end; a += block) {
        Set(kSelFlashAddress, 4, a & 0xFFFF);
        Get(kSelFlashData, block);
      }
    }
  }

  // Family Ax reads one 4 KiB range; the other family reads two.
  void ReadFirmwareVersion() {
    if (setup_.family == Family::Ax) {
      ReadFlashRange(0x6000, 0x7000);
    } else {
      ReadFlashRange(0xB000, 0xC000);
      ReadFlashRange(0xD000, 0xE000);
    }
  }

  void Open() {
    if (setup_.binding == Binding::ExtensionUnit) Get(kSelRegAddress, 2);  // node probe
    ReadRegister(kRegChipId);
    // ModelUpdate runs DetectFlashType once more afterwards and uses that second result.
    storedKind_ = DetectFlashType();
  }

  // --- Programming ---

  void Download(std::uint32_t length, std::uint8_t kind) {
    const bool ax = setup_.family == Family::Ax;
    // Kind 6 on a family other than Ax is programmed from the host instead.
    if (kind == 6 && !ax) return ProgramFromHost();
    LoadOpcodeTable();
    if (ax) Set(kSelAxPrepare, 1);
    WriteStatusRegister(0x00);
    Set(kSelDownloadMode, 1, 1);
    Length(kSelDownloadBlock);
    Length(kSelDownloadBlock);
    const std::uint32_t block = setup_.downloadBlock;
    // The 4-byte record is written only when the image reaches past this offset. For Ax, 0x8000
    // qualifies (0x678E + 4 ≤ 0x8000), but 0x4000 does not.
    const std::uint32_t versionOffset = ax ? 0x678E : 0xB70E;
    bool first = true;
    // One set per block, rounding up: 0x10000 / 64 gives 1024 sets.
    for (std::uint32_t offset = 0; offset < length; offset += block) {
      Set(kSelDownloadBlock, block);
      // Both records are programmed right after the first block only.
      if (first) {
        first = false;
        ProgramRecord(1);
        if (versionOffset + 4 <= length) ProgramRecord(4);
      }
    }
    // Rounded up: a 0xC000 image costs 12 sector erases and 192 page programs.
    result.flash.sectorErases += (length + kSectorSize - 1) / kSectorSize;
    result.flash.pagePrograms += (length + kPageSize - 1) / kPageSize;
    Get(kSelDownloadChecksum, 1);
    result.waitMilliseconds += kChecksumWaitMs;
    if (setup_.added.readBackAroundValidMarker) {
      Added added(*this);
      ReadFlashRange(0, kImageLength);
    }
    // Ax programs a 2-byte record here; the other family programs 1 byte.
    ProgramRecord(ax ? 2 : 1);
    if (setup_.added.readBackAroundValidMarker) {
      Added added(*this);
      ReadFlashRange(0, kImageLength);
    }
    WriteStatusRegister(0x0C);
    Set(kSelDownloadMode, 1, 0);
  }

  void ProgramFromHost() {
    result.hostProgrammed = true;
    LoadOpcodeTable();
    WriteStatusRegister(0x00);
    // Sixteen 4 KiB chunks, six requests each. Each chunk counts one erase and 2 × 4096 / 256 = 32
    // page programs.
    for (std::uint32_t offset = 0; offset < kImageLength; offset += kHostChunk) {
      Set(kSelProgramAddress, 4, offset);
      Length(kSelFlashData);
      Set(kSelFlashAddress, 4, offset);
      Set(kSelFlashData, kHostChunk);
      Set(kSelFlashAddress, 4, offset + 32);
      Set(kSelFlashData, kHostChunk);
      ++result.flash.sectorErases;
      result.flash.pagePrograms += 2 * kHostChunk / kPageSize;
    }
    ReadFlashRange(0, kImageLength);
    ProgramRecord(1);
    if (setup_.added.readBackAroundValidMarker) {
      Added added(*this);
      ReadFlashRange(0, kImageLength);
    }
    WriteStatusRegister(0x0C);
    Set(kSelDownloadMode, 1, 1);
    Set(kSelDownloadMode, 1, 0);
  }

  std::uint8_t storedKind() const { return storedKind_; }

  static constexpr std::uint8_t kNoKind = 0xFF;

 private:
  const CameraSetup& setup_;
  std::uint8_t status_ = 0;
  std::uint32_t wipPending_ = 0;
  std::uint32_t busyPending_ = 0;
  int adding_ = 0;
  std::uint8_t storedKind_ = 0;
};

}  // namespace

// Assembles the key little-endian from the bytes sent, so that measured requests carry the same
// keys the model gives. A payload that is too short gives 0, and only set requests have a key.
std::uint32_t RequestKey(Op op, std::uint32_t selector, std::span<const std::uint8_t> sent) {
  if (op != Op::Set) return 0;
  switch (selector) {
    case kSelRegAddress:
      // For example, sent bytes 0x21 then 0x20 give 0x2021.
      return sent.size() >= 2 ? static_cast<std::uint32_t>(sent[0] | sent[1] << 8) : 0;
    case kSelFlashAddress:
    case kSelProgramAddress:
      return sent.size() >= 4 ? static_cast<std::uint32_t>(sent[0] | sent[1] << 8 | sent[2] << 16 |
                                                           sent[3] << 24)
                              : 0;
    case kSelDownloadMode:
    case kSelOpcodeIndex:
      return sent.empty() ? 0 : sent[0];
    default:
      return 0;
  }
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Register: return "register";
    case Kind::Spi: return "spi+busy";
    case Kind::Opcode: return "opcode";
    case Kind::Data: return "data";
    case Kind::ReadBack: return "read-back";
    case Kind::Verification: return "verify";
    case Kind::Count: break;
  }
  return "?";
}

std::uint64_t KindCounts::total() const {
  std::uint64_t sum = 0;
  for (std::uint64_t c : counts) sum += c;
  return sum;
}

// Sorts each request into a kind. Some kinds depend on the request before or after it, or on
// whether a data request has already come.
KindCounts Classify(std::span<const Request> requests) {
  KindCounts counts;
  // Remembers the kind of the last register address set, so that the value access after it is
  // counted the same way.
  Kind registerKind = Kind::Register;
  bool written = false;  // a data request has been made
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    const Request* previous = i > 0 ? &requests[i - 1] : nullptr;
    const Request* next = i + 1 < requests.size() ? &requests[i + 1] : nullptr;
    Kind kind = Kind::Register;
    switch (r.selector) {
      case kSelRegAddress:
        if (r.op == Op::Set) {
          registerKind = IsBridgeRegister(r.key) ? Kind::Spi : Kind::Register;
          kind = registerKind;
        }
        break;
      case kSelRegValue:
        kind = registerKind;
        break;
      case kSelOpcodeIndex:
      case kSelOpcodeValue:
      case kSelOpcodeFlags:
        kind = Kind::Opcode;
        break;
      case kSelDownloadMode:
      case kSelDownloadBlock:
      case kSelDownloadChecksum:
      case kSelAxPrepare:
      case kSelProgramAddress:
        kind = Kind::Data;
        break;
      case kSelFlashAddress:
      case kSelFlashData: {
        // A flash-data Length right after the opcode flags closes the opcode table.
        const bool tableEnd = r.op == Op::Length && previous &&
                              previous->selector == kSelOpcodeFlags;
        // Programming means one of three things: a set of flash data, a Length right after a
        // program-address set, or a set immediately followed by a flash-data set (the address for
        // that write).
        const bool programming =
            (r.op == Op::Set && r.selector == kSelFlashData) ||
            (r.op == Op::Length && previous && previous->selector == kSelProgramAddress) ||
            (r.op == Op::Set && next && next->op == Op::Set && next->selector == kSelFlashData);
        if (tableEnd) {
          kind = Kind::Opcode;
        } else if (programming) {
          kind = Kind::Data;
        } else {
          // Flash reads before any data request count as read-back; reads after one count as
          // verification.
          kind = written ? Kind::Verification : Kind::ReadBack;
        }
        break;
      }
      default:
        kind = Kind::Register;
        break;
    }
    if (kind == Kind::Data) written = true;
    ++counts[kind];
  }
  return counts;
}

std::uint64_t DataBytes(std::span<const Request> requests) {
  std::uint64_t bytes = 0;
  // Each length query counts as 2 bytes; other requests count their length.
  for (const Request& r : requests) bytes += r.op == Op::Length ? 2 : r.length;
  return bytes;
}

ModelResult ModelUpdate(const CameraSetup& setup) {
  Sequence s(setup);
  s.Open();
  const std::uint8_t kind = s.DetectFlashType();
  s.ReadFirstBlock();
  s.ReadFirmwareVersion();
  // If no kind is detected, kind 0 is used.
  s.Download(kImageLength, kind == Sequence::kNoKind ? 0 : kind);
  return std::move(s.result);
}

ModelResult ModelDownload(const CameraSetup& setup, std::uint32_t length) {
  Sequence s(setup);
  const std::uint8_t kind = ModelFlashKind(setup.part);
  s.Download(length, kind == Sequence::kNoKind ? 0 : kind);
  return std::move(s.result);
}

// Runs identification on a default setup that has only the part answers, and keeps just the kind;
// the requests it makes are discarded.
std::uint8_t ModelFlashKind(const PartAnswers& part) {
  CameraSetup setup;
  setup.part = part;
  Sequence s(setup);
  return s.DetectFlashType();
}

}  // namespace torvane::bench
