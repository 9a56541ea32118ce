// The control requests an update must make, worked out from the protocol's
// own rules for a camera whose busy and write-in-progress behaviour is
// given. Written apart from the updater on purpose: it shares none of its
// code or constants, so that an extra or missing request in the updater
// shows up as a difference.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace torvane::bench {

enum class Op { Set, Get, Length };

// One control request as far as counting goes. key tells apart requests
// that differ in what they address: the register of a register-address set,
// the flash address of an address set, the value of a download-mode set, the
// slot of an opcode-index set; 0 otherwise.
struct Request {
  Op op;
  std::uint32_t selector;
  std::uint32_t length;  // bytes sent or asked for; 0 for a length query
  std::uint32_t key;
  bool operator==(const Request&) const = default;
};

// Key of a request from its selector and the bytes it sent.
std::uint32_t RequestKey(Op op, std::uint32_t selector, std::span<const std::uint8_t> sent);

enum class Kind : std::size_t {
  Register,      // chip ID, GPIO, project code, binding probe
  Spi,           // serial-flash primitives through the bridge, busy polls included
  Opcode,        // opcode tables (with the length query that ends each)
  Data,          // download and programming blocks with their addresses and mode switches
  ReadBack,      // flash block reads before anything is written
  Verification,  // flash block reads after writing started
  Count,
};
inline constexpr std::size_t kKinds = static_cast<std::size_t>(Kind::Count);
const char* KindName(Kind kind);

struct KindCounts {
  std::array<std::uint64_t, kKinds> counts{};
  std::uint64_t total() const;
  std::uint64_t& operator[](Kind kind) { return counts[static_cast<std::size_t>(kind)]; }
  std::uint64_t operator[](Kind kind) const { return counts[static_cast<std::size_t>(kind)]; }
  bool operator==(const KindCounts&) const = default;
};

// Sorts requests into kinds by what they address and where they stand; the
// same rules serve the measured and the derived sequences.
KindCounts Classify(std::span<const Request> requests);

// Bytes in the data stages of the requests (a length query answers 2).
std::uint64_t DataBytes(std::span<const Request> requests);

// How the camera answers: the SPI bridge reads busy this many times after
// each byte transfer; the flash's write-in-progress bit stays set for this
// many status reads after a program, erase or status write.
struct CameraBehaviour {
  std::uint32_t busyReads = 1;
  std::uint32_t wipReads = 2;
  std::uint8_t initialStatus = 0x0C;  // status register at power-on
};

enum class Family { Ax, X8 };
enum class Binding { ExtensionUnit, Tunnel };

// The three answers of the fitted part to the identification commands.
struct PartAnswers {
  std::array<std::uint8_t, 3> to90;
  std::array<std::uint8_t, 3> toAB;
  std::array<std::uint8_t, 3> to9F;
};

// Reads the updater adds on top of the protocol to prove from the flash what
// the protocol takes on trust: the write-enable latch read back before each
// short program; the whole flash read back before and after the valid
// marker (the host path's own read-back stands for the first).
struct AddedChecks {
  bool confirmWriteEnable = false;
  bool readBackAroundValidMarker = false;
};

struct CameraSetup {
  Family family = Family::Ax;
  Binding binding = Binding::ExtensionUnit;
  PartAnswers part{};
  std::uint32_t downloadBlock = 4096;
  std::uint32_t readBlock = 4096;
  CameraBehaviour behaviour;
  AddedChecks added;
};

// Flash work the camera does during the sequence, for the time model.
struct FlashWork {
  std::uint64_t sectorErases = 0;
  std::uint64_t pagePrograms = 0;
  std::uint64_t recordPrograms = 0;  // short programs through the bridge
  std::uint64_t statusWrites = 0;
};

struct ModelResult {
  std::vector<Request> requests;
  std::uint64_t waitMilliseconds = 0;  // prescribed waits
  FlashWork flash;
  // Requests among them that the protocol does not prescribe: the reads that
  // verify the flash and confirm steps after the fact.
  std::uint64_t added = 0;
  bool hostProgrammed = false;
};

// A whole update of a camera that qualifies: open, identification twice,
// first block, version probe, then the download of a 65,536-byte image.
ModelResult ModelUpdate(const CameraSetup& setup);

// The download step alone (after open) with an image of length bytes.
ModelResult ModelDownload(const CameraSetup& setup, std::uint32_t length);

// The flash kind the identification rules give for the answers.
std::uint8_t ModelFlashKind(const PartAnswers& part);

}  // namespace torvane::bench
