// Faults on the way to a camera, whatever serves it: wrappers around the
// platform interfaces (property control, topology, driver tunnel, capture
// filter, device moniker) that fail requests by a shared FaultPlan. They wrap
// any implementation of those interfaces, emulated or not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "emulator/power_cut.h"
#include "platform/com_object.h"
#include "platform/device_enumeration.h"
#include "platform/kernel_streaming.h"

namespace torvane::emulator {

// Fails requests on the way to a device, whatever the binding: the Nth
// request (counted from 1, one per control-channel request), or every
// request from the Nth on (an unplugged camera). 0 disables a rule.
//
// A control-channel request is one KsProperty call, or one tunnel Send
// together with the Receive that follows a GET. Topology queries and binds
// are not requests; they fail once the camera has been unplugged.
//
// Further requests may fail on their own (failRequests), and the answer of
// a request may come back with one bit flipped (flipAnswers): for GET_CUR
// the bit of the data, for a length query or a tunnel reply the bit of the
// reply's first bytes.
struct AnswerBitFlip {
  std::uint32_t request = 0;  // counted as failAt is
  std::uint32_t bit = 0;      // bit (bit % 8) of answer byte (bit / 8), wrapped to the answer
};

// The power may also be lost at the Nth request (powerCutAt): within the
// flash operation running when it arrives, or within those it starts, at an
// instant drawn from powerCutSeed (see PowerCutTarget). That request fails
// and the camera is gone from then on, as if unplugged.
struct FaultPlan {
  std::uint32_t failAt = 0;
  std::uint32_t unplugFrom = 0;
  std::vector<std::uint32_t> failRequests{};
  std::vector<AnswerBitFlip> flipAnswers{};
  std::uint32_t requestsSeen = 0;
  std::uint32_t powerCutAt = 0;
  std::uint64_t powerCutSeed = 0;
  std::shared_ptr<PowerCutTarget> powerTarget{};
  // Set while the request the power cut falls on goes through.
  bool powerCutWatching = false;
  // Flips the planned bit, if any, of the answer of the request just
  // counted; answer holds size bytes.
  void FlipAnswer(std::uint8_t* answer, std::uint32_t size) const;
  // Whether the next request fails; counts it.
  bool NextFails();
  // Counts the next request: S_OK when it goes through, otherwise the
  // status it fails with (STATUS_DEVICE_NOT_CONNECTED once unplugged,
  // STATUS_GEN_FAILURE for the single failure).
  HRESULT NextRequest();
  // After the request just counted went through with status: the power cut
  // that falls within it, if any; the status to report.
  HRESULT AfterRequest(HRESULT status);
  // Whether the unplug point (or the power cut) has been reached.
  bool Unplugged() const;
};

// Every KsProperty call is one request; a failed one returns without
// calling the wrapped control and writes nothing.
class FaultingKsControl final : public ComObject<FaultingKsControl, IKsControl> {
 public:
  static Ref<IKsControl> Create(Ref<IKsControl> inner, std::shared_ptr<FaultPlan> plan,
                                std::shared_ptr<RefLedger> ledger = nullptr);

  HRESULT KsProperty(const KSP_NODE* property, std::uint32_t propertyLength, void* data,
                     std::uint32_t dataLength, std::uint32_t* bytesReturned) override;

 private:
  friend class ComObject<FaultingKsControl, IKsControl>;
  FaultingKsControl(Ref<IKsControl> inner, std::shared_ptr<FaultPlan> plan,
                    std::shared_ptr<RefLedger> ledger);
  ~FaultingKsControl() = default;

  Ref<IKsControl> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

// Topology queries are not counted; once unplugged they fail.
class FaultingTopology final : public ComObject<FaultingTopology, IKsTopologyInfo> {
 public:
  static Ref<IKsTopologyInfo> Create(Ref<IKsTopologyInfo> inner, std::shared_ptr<FaultPlan> plan,
                                     std::shared_ptr<RefLedger> ledger = nullptr);

  HRESULT get_NumNodes(std::uint32_t* count) override;
  HRESULT get_NodeType(std::uint32_t nodeIndex, Guid* nodeType) override;

 private:
  friend class ComObject<FaultingTopology, IKsTopologyInfo>;
  FaultingTopology(Ref<IKsTopologyInfo> inner, std::shared_ptr<FaultPlan> plan,
                   std::shared_ptr<RefLedger> ledger);
  ~FaultingTopology() = default;

  Ref<IKsTopologyInfo> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

// Every Send is one request. When the Send of a GET fails, the Receive that
// follows belongs to the same request: it fails with the same status and
// leaves the buffer alone.
class FaultingTunnel final : public ComObject<FaultingTunnel, IVendorTunnel> {
 public:
  static Ref<IVendorTunnel> Create(Ref<IVendorTunnel> inner, std::shared_ptr<FaultPlan> plan,
                                   std::shared_ptr<RefLedger> ledger = nullptr);

  HRESULT Reserved() override;
  HRESULT Receive(std::uint32_t code, std::uint8_t* buffer, std::uint32_t bufferSize) override;
  HRESULT Send(std::uint32_t code, std::uint8_t* buffer, std::uint32_t bufferSize) override;

 private:
  friend class ComObject<FaultingTunnel, IVendorTunnel>;
  FaultingTunnel(Ref<IVendorTunnel> inner, std::shared_ptr<FaultPlan> plan,
                 std::shared_ptr<RefLedger> ledger);
  ~FaultingTunnel() = default;

  Ref<IVendorTunnel> inner_;
  std::shared_ptr<FaultPlan> plan_;
  std::optional<HRESULT> failedReply_;
};

// A capture filter whose extension-unit interfaces come wrapped. Each
// wrapper is made once and kept for the filter's life, so that every
// QueryInterface for one interface hands out the same object, as a real
// filter does; the host holds its own reference to what it uses.
class FaultingFilter final : public ComObject<FaultingFilter, IBaseFilter> {
 public:
  static Ref<IBaseFilter> Create(Ref<IBaseFilter> inner, std::shared_ptr<FaultPlan> plan,
                                 std::shared_ptr<RefLedger> ledger = nullptr);

  // IBaseFilter and IUnknown are this object; IKsControl, IKsTopologyInfo
  // and IVendorTunnel the wrapped interfaces the inner filter offers;
  // nothing else.

 private:
  friend class ComObject<FaultingFilter, IBaseFilter>;
  // IKsControl, IKsTopologyInfo and IVendorTunnel: the wrappers.
  HRESULT QueryOther(const Guid& iid, void** out);
  FaultingFilter(Ref<IBaseFilter> inner, std::shared_ptr<FaultPlan> plan,
                 std::shared_ptr<RefLedger> ledger);
  ~FaultingFilter() = default;

  Ref<IBaseFilter> inner_;
  Ref<IKsControl> control_;
  Ref<IKsTopologyInfo> topology_;
  Ref<IVendorTunnel> tunnel_;
};

// A device moniker that binds to a FaultingFilter, and fails to bind once
// the camera has been unplugged.
class FaultingMoniker final : public ComObject<FaultingMoniker, IMoniker> {
 public:
  static Ref<IMoniker> Create(Ref<IMoniker> inner, std::shared_ptr<FaultPlan> plan,
                              std::shared_ptr<RefLedger> ledger = nullptr);

  HRESULT BindToObject(const Guid& iid, void** out) override;
  std::string FriendlyName() override;
  // What the system says of the device is not the camera's to garble.
  std::string DevicePath() override;
  DeviceDetails Details() override;

 private:
  friend class ComObject<FaultingMoniker, IMoniker>;
  FaultingMoniker(Ref<IMoniker> inner, std::shared_ptr<FaultPlan> plan,
                  std::shared_ptr<RefLedger> ledger);
  ~FaultingMoniker() = default;

  Ref<IMoniker> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace torvane::emulator
