// A selector-level camera for the programming tests. It keeps a 64 KiB
// flash and serves the download, block-read and host-programming selectors
// the way the updater relies on, decodes the serial-flash commands sent
// through the register bridge (programs, status writes and reads), and can
// be told to fail any request. It is reached through the extension-unit
// binding (IKsControl) or the driver tunnel (IVendorTunnel).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "channel/chip_family.h"
#include "channel/control_channel.h"
#include "protocol/camera_protocol.h"
#include "flash/flash_engine.h"
#include "flash/settings_source.h"
#include "platform/kernel_streaming.h"
#include "support/recorded_request.h"

namespace torvane::programming_test {

// One serial-flash command, from chip-select assert to release.
struct SpiCommand {
  // The opcode comes first, then any address and data bytes, as written to REG_SPI_TX while chip
  // select was asserted.
  std::vector<std::uint8_t> bytes;
  std::size_t requestIndex;  // index of the request that ended it
};

// A page program (0x02) as the flash received it.
struct FlashProgram {
  // A 24-bit address taken from the command's bytes 1 to 3, high byte first.
  std::uint32_t address;
  std::vector<std::uint8_t> data;
  std::size_t requestIndex;  // index of the request that ended it
};

// Every Set, Get and Length call is appended to log, in call order. scripts_ decides the status of
// each call first, and effects on flash and registers are applied only for calls that succeed.
class ProgrammingCamera {
 public:
  // The flash starts fully erased. chipSelectAssert is the REG_SPI_CS value that starts a command;
  // any other value written there ends one.
  explicit ProgrammingCamera(std::uint8_t chipSelectAssert) : csAssert_(chipSelectAssert) {
    flash.fill(0xFF);
  }

  // Statuses for the next requests of one kind, then success.
  void Fail(RequestOp op, std::uint32_t selector, std::vector<HRESULT> statuses) {
    // Calls for the same op and selector append to a single queue. Statuses are used one per
    // request in order, and the request after the last one succeeds.
    auto& queue = scripts_[{op, selector}];
    queue.insert(queue.end(), statuses.begin(), statuses.end());
  }

  // The request is logged, and onRequest sees it, before its effect is applied. The data is logged
  // even when the scripted status is a failure.
  HRESULT Set(std::uint32_t selector, std::span<const std::uint8_t> data) {
    const HRESULT status = Next(RequestOp::Set, selector);
    log.push_back({RequestOp::Set, selector, static_cast<std::uint32_t>(data.size()),
                   {data.begin(), data.end()}, status});
    if (onRequest) onRequest(log.back());
    if (Succeeded(status)) ApplySet(selector, data);
    return status;
  }

  // The answer is produced before logging, so the log holds the bytes handed back. With
  // deliverDespiteFailure set, the caller gets real bytes together with the failing status.
  HRESULT Get(std::uint32_t selector, std::span<std::uint8_t> data) {
    const HRESULT status = Next(RequestOp::Get, selector);
    if (Succeeded(status) || deliverDespiteFailure) Answer(selector, data);
    log.push_back({RequestOp::Get, selector, static_cast<std::uint32_t>(data.size()),
                   Succeeded(status) || deliverDespiteFailure
                       ? std::vector<std::uint8_t>(data.begin(), data.end())
                       : std::vector<std::uint8_t>(),
                   status});
    if (onRequest) onRequest(log.back());
    return status;
  }

  // Only SEL_DOWNLOAD_BLOCK and SEL_FLASH_DATA report a nonzero length. On failure *length is left
  // untouched and the log records 0.
  HRESULT Length(std::uint32_t selector, std::uint32_t* length) {
    const HRESULT status = Next(RequestOp::Length, selector);
    std::uint32_t answer = 0;
    if (selector == SEL_DOWNLOAD_BLOCK) answer = downloadBlockSize;
    if (selector == SEL_FLASH_DATA) answer = flashDataLength;
    if (Succeeded(status)) *length = answer;
    log.push_back({RequestOp::Length, selector, Succeeded(status) ? answer : 0, {}, status});
    if (onRequest) onRequest(log.back());
    return status;
  }

  // Requests of one kind, in order.
  std::vector<fakes::RecordedRequest> Requests(RequestOp op, std::uint32_t selector) const {
    std::vector<fakes::RecordedRequest> out;
    for (const auto& r : log) {
      if (r.op == op && r.selector == selector) out.push_back(r);
    }
    return out;
  }
  std::size_t Count(RequestOp op, std::uint32_t selector) const {
    return Requests(op, selector).size();
  }
  // The values written to SEL_DOWNLOAD_MODE, in order.
  std::vector<std::uint8_t> DownloadModeSets() const {
    std::vector<std::uint8_t> out;
    // at(0) throws if a mode set carried no data byte.
    for (const auto& r : Requests(RequestOp::Set, SEL_DOWNLOAD_MODE)) out.push_back(r.data.at(0));
    return out;
  }
  std::vector<std::pair<std::uint16_t, std::uint8_t>> RegisterWritesTo(std::uint16_t reg) const {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> out;
    for (const auto& w : registerWrites) {
      if (w.first == reg) out.push_back(w);
    }
    return out;
  }
  // The status-register values written with command 0x01.
  std::vector<std::uint8_t> StatusWrites() const {
    std::vector<std::uint8_t> out;
    for (const auto& c : spiCommands) {
      // Only 0x01 commands with at least one data byte count, and the first data byte is the value
      // written.
      if (c.bytes.size() >= 2 && c.bytes[0] == 0x01) out.push_back(c.bytes[1]);
    }
    return out;
  }
  // Index of the first or last request of one kind; log.size() when none.
  std::size_t FirstIndex(RequestOp op, std::uint32_t selector) const {
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].op == op && log[i].selector == selector) return i;
    }
    return log.size();
  }
  std::size_t LastIndex(RequestOp op, std::uint32_t selector) const {
    // The i-- > 0 test visits log.size() - 1 down to 0 and stops without unsigned underflow.
    for (std::size_t i = log.size(); i-- > 0;) {
      if (log[i].op == op && log[i].selector == selector) return i;
    }
    return log.size();
  }
  bool SentSpiCommand(std::uint8_t opcode) const {
    return std::any_of(spiCommands.begin(), spiCommands.end(),
                       [&](const SpiCommand& c) { return !c.bytes.empty() && c.bytes[0] == opcode; });
  }

  // Camera behaviour.
  std::uint32_t downloadBlockSize = 4096;
  std::uint32_t flashDataLength = 4096;
  std::optional<std::uint8_t> checksumAnswer;  // else the XOR of the blocks received
  // Returned on REG_SPI_RX during a 0x05 command, and replaced by the data byte of each 0x01
  // command.
  std::uint8_t flashStatus = 0;
  // Makes REG_SPI_BUSY read 1 on every read.
  bool stuckBusy = false;
  // When set, program-address sets no longer erase and flash-data sets no longer write, but both
  // are still logged.
  bool ignoreHostProgramming = false;
  bool deliverDespiteFailure = false;
  std::function<void(const fakes::RecordedRequest&)> onRequest;

  // What happened.
  std::array<std::uint8_t, 0x10000> flash;
  std::vector<fakes::RecordedRequest> log;
  std::vector<SpiCommand> spiCommands;
  std::vector<FlashProgram> programs;
  // Holds every SEL_REG_VALUE write in order, paired with the address in effect. registers keeps
  // only the last value for each address.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> registerWrites;
  std::map<std::uint16_t, std::uint8_t> registers;
  std::vector<std::vector<std::uint8_t>> blocks;
  std::uint8_t receivedChecksum = 0;

 private:
  HRESULT Next(RequestOp op, std::uint32_t selector) {
    auto it = scripts_.find({op, selector});
    // A missing queue and an empty queue both mean success.
    if (it == scripts_.end() || it->second.empty()) return S_OK;
    const HRESULT status = it->second.front();
    it->second.pop_front();
    return status;
  }

  static std::uint32_t Address16(std::span<const std::uint8_t> data) {
    // Little-endian from the first two bytes, so {0x00, 0x30, ...} gives 0x3000. Data shorter than
    // two bytes gives 0.
    return data.size() >= 2 ? static_cast<std::uint32_t>(data[0] | data[1] << 8) : 0;
  }

  void ApplySet(std::uint32_t selector, std::span<const std::uint8_t> data) {
    switch (selector) {
      case SEL_REG_ADDRESS: registerAddress_ = static_cast<std::uint16_t>(Address16(data)); break;
      case SEL_REG_VALUE:
        if (!data.empty()) WriteRegister(registerAddress_, data[0]);
        break;
      case SEL_DOWNLOAD_MODE:
        // Only mode 1 restarts the checksum and the write position. Mode 0 leaves both as they
        // are.
        if (!data.empty() && data[0] == 1) {
          receivedChecksum = 0;
          downloadPosition_ = 0;
        }
        break;
      case SEL_DOWNLOAD_BLOCK:
        blocks.emplace_back(data.begin(), data.end());
        for (std::uint8_t b : data) {
          receivedChecksum ^= b;
          // Bytes past 64 KiB still count toward the checksum and the position but are not stored.
          if (downloadPosition_ < flash.size()) flash[downloadPosition_] = b;
          ++downloadPosition_;
        }
        break;
      case SEL_PROGRAM_ADDRESS:
        if (!ignoreHostProgramming) {
          // Rounds down to a 4 KiB sector, so 0x3020 erases 0x3000 to 0x3FFF. Because Address16 is
          // at most 0xFFFF, the erase never runs past the flash.
          const std::uint32_t sector = Address16(data) & ~0xFFFu;
          std::fill_n(flash.begin() + sector, 0x1000, 0xFF);
        }
        break;
      case SEL_FLASH_ADDRESS: flashAddress_ = Address16(data); break;
      case SEL_FLASH_DATA:
        // The upper half of each 64-byte group lands at the address plus the
        // group's offset.
        if (!ignoreHostProgramming) {
          // A trailing partial group of under 64 bytes is ignored. The address is not advanced, so
          // for a set at 0x3000 the first group lands at 0x3000 to 0x301F and the second at 0x3040
          // to 0x305F. A set at 0x3020 fills the gaps.
          for (std::size_t group = 0; group + 64 <= data.size(); group += 64) {
            for (std::size_t j = 0; j < 32; ++j) {
              flash[(flashAddress_ + group + j) & 0xFFFF] &= data[group + 32 + j];
            }
          }
        }
        break;
      default: break;
    }
  }

  void Answer(std::uint32_t selector, std::span<std::uint8_t> data) {
    switch (selector) {
      case SEL_REG_VALUE:
        if (!data.empty()) data[0] = ReadRegister(registerAddress_);
        break;
      case SEL_DOWNLOAD_CHECKSUM:
        // With checksumAnswer unset, this answers with the XOR of every block byte received since
        // the last mode-1 set.
        if (!data.empty()) data[0] = checksumAnswer.value_or(receivedChecksum);
        break;
      case SEL_FLASH_DATA:
        // Each byte read advances the address, wrapping at 64 KiB, so consecutive gets read on
        // from where the last one stopped.
        for (auto& b : data) {
          b = flash[flashAddress_ & 0xFFFF];
          flashAddress_ = (flashAddress_ + 1) & 0xFFFF;
        }
        break;
      // Any other selector reads as zeros.
      default: std::fill(data.begin(), data.end(), 0); break;
    }
  }

  void WriteRegister(std::uint16_t reg, std::uint8_t value) {
    registerWrites.emplace_back(reg, value);
    registers[reg] = value;
    // Asserting again while selected starts a fresh command and discards the bytes gathered so
    // far. A release while nothing is selected records no command.
    if (reg == REG_SPI_CS) {
      if (value == csAssert_) {
        selected_ = true;
        current_.bytes.clear();
      } else if (selected_) {
        selected_ = false;
        EndCommand();
      }
    } else if (reg == REG_SPI_TX && selected_) {
      current_.bytes.push_back(value);
    }
  }

  std::uint8_t ReadRegister(std::uint16_t reg) {
    if (reg == REG_SPI_BUSY) return stuckBusy ? 1 : 0;
    if (reg == REG_SPI_RX) {
      // RX returns flashStatus only while a read-status (0x05) command is selected, and 0 at any
      // other time.
      return selected_ && !current_.bytes.empty() && current_.bytes[0] == 0x05 ? flashStatus : 0;
    }
    auto it = registers.find(reg);
    return it == registers.end() ? 0 : it->second;
  }

  void EndCommand() {
    // The register write that released chip select arrives from ApplySet after Set has logged it,
    // so log.back() is that request.
    current_.requestIndex = log.size() - 1;
    spiCommands.push_back(current_);
    const auto& b = current_.bytes;
    if (b.size() >= 4 && b[0] == 0x02) {
      // For example, bytes 02 00 30 00 program from 0x3000. The & 0xFFFF below wraps higher
      // addresses into the 64 KiB flash.
      const std::uint32_t address = static_cast<std::uint32_t>(b[1] << 16 | b[2] << 8 | b[3]);
      std::vector<std::uint8_t> data(b.begin() + 4, b.end());
      for (std::size_t i = 0; i < data.size(); ++i) flash[(address + i) & 0xFFFF] &= data[i];
      programs.push_back({address, data, log.size() - 1});
    } else if (b.size() >= 2 && b[0] == 0x01) {
      // Later 0x05 reads then return the written status value.
      flashStatus = b[1];
    }
  }

  std::uint8_t csAssert_;
  std::map<std::pair<RequestOp, std::uint32_t>, std::deque<HRESULT>> scripts_;
  std::uint16_t registerAddress_ = 0;
  std::uint32_t flashAddress_ = 0;
  std::size_t downloadPosition_ = 0;
  bool selected_ = false;
  // The command being gathered while chip select is asserted.
  SpiCommand current_;
};

// The kernel-streaming binding to the camera.
class CameraKsControl final : public IKsControl {
 public:
  explicit CameraKsControl(ProgrammingCamera& camera) : camera_(camera) {}
  // No other interface is ever returned, and AddRef and Release return 1 without counting, so the
  // rig's own lifetime governs this object.
  HRESULT QueryInterface(const Guid&, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }

  HRESULT KsProperty(const KSP_NODE* property, std::uint32_t, void* data, std::uint32_t dataLength,
                     std::uint32_t* bytesReturned) override {
    auto* bytes = static_cast<std::uint8_t*>(data);
    const std::uint32_t selector = property->Property.Id;
    if (property->Property.Flags & KSPROPERTY_TYPE_SET) {
      return camera_.Set(selector, {bytes, dataLength});
    }
    // A null buffer with zero length is a length query. It answers STATUS_MORE_DATA with the
    // length in bytesReturned, or passes through the scripted failure.
    if (!data && dataLength == 0) {
      std::uint32_t length = 0;
      const HRESULT status = camera_.Length(selector, &length);
      if (Failed(status)) return status;
      if (bytesReturned) *bytesReturned = length;
      return STATUS_MORE_DATA;
    }
    return camera_.Get(selector, {bytes, dataLength});
  }

 private:
  ProgrammingCamera& camera_;
};

// The driver tunnel to the camera; counts every call it gets.
class CameraTunnel final : public IVendorTunnel {
 public:
  explicit CameraTunnel(ProgrammingCamera& camera) : camera_(camera) {}
  HRESULT QueryInterface(const Guid&, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  HRESULT Reserved() override { return E_FAIL; }

  HRESULT Send(std::uint32_t, std::uint8_t* buffer, std::uint32_t bufferSize) override {
    ++calls;
    if (bufferSize < 4) return E_INVALIDARG;
    const std::uint32_t word = static_cast<std::uint32_t>(buffer[0] | buffer[1] << 8 |
                                                          buffer[2] << 16 | buffer[3] << 24);
    // The header is little-endian: byte 3 is the selector, byte 2 the request code, and bytes 0 to
    // 1 the length. For example, 00 10 xx 0A means selector 10 with 4096 bytes.
    const std::uint32_t selector = word >> 24;
    const auto code = static_cast<std::uint8_t>(word >> 16);
    const std::uint32_t length = word & 0xFFFF;
    // Clears the reply to four zero bytes, so a Receive after a SET or an unknown code copies
    // zeros.
    reply_.assign(4, 0);
    if (code == UVC_SET_CUR) {
      // The SET payload follows the 4-byte header and must fit inside the buffer.
      if (length + 4 > bufferSize) return E_INVALIDARG;
      return camera_.Set(selector, {buffer + 4, length});
    }
    if (code == UVC_GET_CUR) {
      reply_.assign(length, 0);
      // The camera's status is kept for Receive, and Send itself succeeds, so a GET failure
      // surfaces only when the reply is fetched.
      replyStatus_ = camera_.Get(selector, reply_);
      return S_OK;
    }
    if (code == UVC_GET_LEN) {
      std::uint32_t answer = 0;
      replyStatus_ = camera_.Length(selector, &answer);
      // The length is stored little-endian in the four reply bytes.
      for (int i = 0; i < 4; ++i) reply_[i] = static_cast<std::uint8_t>(answer >> (8 * i));
      return S_OK;
    }
    return E_INVALIDARG;
  }

  HRESULT Receive(std::uint32_t, std::uint8_t* buffer, std::uint32_t bufferSize) override {
    ++calls;
    // Copies at most bufferSize bytes and returns the status of the last GET or length query.
    std::copy_n(reply_.begin(), std::min<std::size_t>(reply_.size(), bufferSize), buffer);
    return replyStatus_;
  }

  // Counts both Send and Receive calls.
  std::size_t calls = 0;

 private:
  ProgrammingCamera& camera_;
  std::vector<std::uint8_t> reply_;
  HRESULT replyStatus_ = S_OK;
};

class FixedSettings final : public SettingsSource {
 public:
  explicit FixedSettings(int gpio = 0) : gpio_(gpio) {}
  int ReadGpioSetting() const override { return gpio_; }
  // The project string is fixed, and only the GPIO setting varies by test.
  std::string ReadProjectSetting() const override { return "ASDF"; }

 private:
  int gpio_;
};

// A flash engine bound to a ProgrammingCamera as discovery would leave it.
struct CameraRig {
  explicit CameraRig(ChipFamily family, ChannelMode mode = ChannelMode::ExtensionUnit)
      : camera(ChipSelectLevelFor(family)), ks(camera), tunnel(camera) {
    engine.connection = CameraConnection(std::make_unique<ControlChannel>());
    engine.channel()->mode = mode;
    engine.channel()->chipFamily = family;
    if (mode == ChannelMode::Tunnel) {
      engine.channel()->AttachTunnel(&tunnel);
    } else {
      engine.channel()->UseControl(&ks);
    }
    engine.chipSelectLevel = ChipSelectLevelFor(family);
  }

  // Declared before ks and tunnel, so it is constructed before they bind references to it.
  ProgrammingCamera camera;
  CameraKsControl ks;
  CameraTunnel tunnel;
  FlashEngine engine;
};

}  // namespace torvane::programming_test
