/*
 * Implements the fault wrappers and the FaultPlan they share. Each control-channel request goes
 * through the same steps: the wrapper first calls NextRequest, which counts it and decides whether
 * it fails, then forwards it to the wrapped interface, then calls AfterRequest so a watched power
 * cut can fall within it, and finally FlipAnswer garbles the answer of a GET that succeeded.
 * Topology queries, tunnel Receives and binds are not counted; they only check Unplugged. The
 * filter and moniker wrappers pass the same plan and ledger down to every wrapper they create.
 */
#include "emulator/fault_injection.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "protocol/camera_protocol.h"

namespace torvane::emulator {

// Counts the request exactly as NextRequest does, but keeps only whether it failed, not which
// status.
bool FaultPlan::NextFails() { return Failed(NextRequest()); }

HRESULT FaultPlan::NextRequest() {
  ++requestsSeen;
  // The cut must be tested before Unplugged, because Unplugged is already true at the request
  // where requestsSeen equals powerCutAt. Without a target, or when the cut falls within a flash
  // operation already running, the request fails at once. Otherwise it goes through under watch,
  // and AfterRequest cuts the power within it.
  if (powerCutAt != 0 && requestsSeen == powerCutAt) {
    if (!powerTarget || powerTarget->CutRunningOperation(powerCutSeed)) {
      return STATUS_DEVICE_NOT_CONNECTED;
    }
    powerTarget->WatchRequest();
    powerCutWatching = true;
    return S_OK;
  }
  // Covers unplugFrom and every request after a power cut.
  if (Unplugged()) return STATUS_DEVICE_NOT_CONNECTED;
  if (failAt != 0 && requestsSeen == failAt) return STATUS_GEN_FAILURE;
  // Additional single failures; a request number listed twice fails only once, since the first
  // match returns.
  for (std::uint32_t request : failRequests) {
    if (request == requestsSeen) return STATUS_GEN_FAILURE;
  }
  return S_OK;
}

// Uses requestsSeen, so it must be called after the request was counted. Example: bit 19 with size
// 2 picks byte 19/8=2, wrapped to 0, and mask 1<<3=0x08. Two flips of the same bit on one request
// cancel out through XOR.
void FaultPlan::FlipAnswer(std::uint8_t* answer, std::uint32_t size) const {
  if (!answer || size == 0) return;
  for (const AnswerBitFlip& flip : flipAnswers) {
    if (flip.request != requestsSeen) continue;
    answer[(flip.bit / 8) % size] ^= static_cast<std::uint8_t>(1u << (flip.bit % 8));
  }
}

HRESULT FaultPlan::AfterRequest(HRESULT status) {
  // The flag is cleared before the cut, so the cut happens once. Once watching, the request is
  // reported as not connected whatever its status. watching is set only after powerTarget has been
  // used, so powerTarget is non-null here.
  if (!powerCutWatching) return status;
  powerCutWatching = false;
  powerTarget->CutWatchedRequest(powerCutSeed);
  return STATUS_DEVICE_NOT_CONNECTED;
}

bool FaultPlan::Unplugged() const {
  // Includes the power-cut request itself.
  return (unplugFrom != 0 && requestsSeen >= unplugFrom) ||
         (powerCutAt != 0 && requestsSeen >= powerCutAt);
}

namespace {

// A null plan means no faults.
bool IsUnplugged(const std::shared_ptr<FaultPlan>& plan) { return plan && plan->Unplugged(); }

HRESULT CountRequest(const std::shared_ptr<FaultPlan>& plan) {
  return plan ? plan->NextRequest() : S_OK;
}

}  // namespace

// --- FaultingKsControl ---

FaultingKsControl::FaultingKsControl(Ref<IKsControl> inner, std::shared_ptr<FaultPlan> plan,
                                     std::shared_ptr<RefLedger> ledger)
    : ComObject(std::move(ledger)), inner_(std::move(inner)), plan_(std::move(plan)) {}

Ref<IKsControl> FaultingKsControl::Create(Ref<IKsControl> inner, std::shared_ptr<FaultPlan> plan,
                                          std::shared_ptr<RefLedger> ledger) {
  if (!inner) return nullptr;
  return Ref<IKsControl>::Adopt(
      new FaultingKsControl(std::move(inner), std::move(plan), std::move(ledger)));
}

HRESULT FaultingKsControl::KsProperty(const KSP_NODE* property, std::uint32_t propertyLength,
                                      void* data, std::uint32_t dataLength,
                                      std::uint32_t* bytesReturned) {
  // A failed request never reaches the wrapped control.
  const HRESULT fault = CountRequest(plan_);
  if (Failed(fault)) return fault;
  // A power cut within the request: it reaches the camera, but what the
  // camera answers is lost with the power.
  std::vector<std::uint8_t> kept;
  // Set by the NextRequest just made, when the power cut falls on this request.
  const bool cut = plan_ && plan_->powerCutWatching;
  // Only a GET writes into data; a SET's may be read-only.
  const bool answers = property && (property->Property.Flags & KSPROPERTY_TYPE_GET) && data;
  // The caller's buffer and byte count are saved before the inner call. After the cut they are
  // restored: the camera acted on the request, but the host sees nothing answered.
  if (cut && answers) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    kept.assign(bytes, bytes + dataLength);
  }
  const std::uint32_t keptReturned = bytesReturned ? *bytesReturned : 0;
  HRESULT status = inner_->KsProperty(property, propertyLength, data, dataLength, bytesReturned);
  if (cut) {
    if (answers) std::copy(kept.begin(), kept.end(), static_cast<std::uint8_t*>(data));
    if (bytesReturned) *bytesReturned = keptReturned;
    return plan_->AfterRequest(status);
  }
  // Answers are garbled only on GET: either data that succeeded, or a length query (null data,
  // STATUS_MORE_DATA).
  if (plan_ && property && (property->Property.Flags & KSPROPERTY_TYPE_GET)) {
    if (data && dataLength > 0 && Succeeded(status)) {
      plan_->FlipAnswer(static_cast<std::uint8_t*>(data), dataLength);
    } else if (!data && status == STATUS_MORE_DATA && bytesReturned) {
      // A length query answers in bytesReturned.
      std::uint8_t length[4];
      // The length is split into little-endian bytes, and only the low two bytes can be flipped.
      // Example: 4096 (0x1000) with bit 12 hits byte 1 with mask 0x10, and the length becomes 0.
      for (int i = 0; i < 4; ++i) length[i] = static_cast<std::uint8_t>(*bytesReturned >> (8 * i));
      plan_->FlipAnswer(length, 2);
      *bytesReturned = static_cast<std::uint32_t>(length[0] | length[1] << 8 | length[2] << 16 |
                                                  length[3] << 24);
    }
  }
  return status;
}

// --- FaultingTopology ---

FaultingTopology::FaultingTopology(Ref<IKsTopologyInfo> inner, std::shared_ptr<FaultPlan> plan,
                                   std::shared_ptr<RefLedger> ledger)
    : ComObject(std::move(ledger)), inner_(std::move(inner)), plan_(std::move(plan)) {}

Ref<IKsTopologyInfo> FaultingTopology::Create(Ref<IKsTopologyInfo> inner,
                                              std::shared_ptr<FaultPlan> plan,
                                              std::shared_ptr<RefLedger> ledger) {
  if (!inner) return nullptr;
  return Ref<IKsTopologyInfo>::Adopt(
      new FaultingTopology(std::move(inner), std::move(plan), std::move(ledger)));
}

// Not counted as a request.
HRESULT FaultingTopology::get_NumNodes(std::uint32_t* count) {
  if (IsUnplugged(plan_)) return STATUS_DEVICE_NOT_CONNECTED;
  return inner_->get_NumNodes(count);
}

HRESULT FaultingTopology::get_NodeType(std::uint32_t nodeIndex, Guid* nodeType) {
  if (IsUnplugged(plan_)) return STATUS_DEVICE_NOT_CONNECTED;
  return inner_->get_NodeType(nodeIndex, nodeType);
}

// --- FaultingTunnel ---

FaultingTunnel::FaultingTunnel(Ref<IVendorTunnel> inner, std::shared_ptr<FaultPlan> plan,
                               std::shared_ptr<RefLedger> ledger)
    : ComObject(std::move(ledger)), inner_(std::move(inner)), plan_(std::move(plan)) {}

Ref<IVendorTunnel> FaultingTunnel::Create(Ref<IVendorTunnel> inner,
                                          std::shared_ptr<FaultPlan> plan,
                                          std::shared_ptr<RefLedger> ledger) {
  if (!inner) return nullptr;
  return Ref<IVendorTunnel>::Adopt(
      new FaultingTunnel(std::move(inner), std::move(plan), std::move(ledger)));
}

HRESULT FaultingTunnel::Reserved() { return inner_->Reserved(); }

HRESULT FaultingTunnel::Send(std::uint32_t code, std::uint8_t* buffer, std::uint32_t bufferSize) {
  // Cleared on each Send, so a failure pending from an earlier request never answers a new
  // Receive.
  failedReply_.reset();
  // Byte 2 of the request word is the request code.
  const bool isGet =
      buffer && bufferSize >= 4 && (buffer[2] == UVC_GET_CUR || buffer[2] == UVC_GET_LEN);
  const HRESULT fault = CountRequest(plan_);
  if (Failed(fault)) {
    // Only a GET has a Receive to pair with; a failed SET leaves nothing pending.
    if (isGet) failedReply_ = fault;
    return fault;
  }
  const HRESULT sent = inner_->Send(code, buffer, bufferSize);
  // May turn a Send that went through into not connected, when the power cut falls within it.
  const HRESULT status = plan_ ? plan_->AfterRequest(sent) : sent;
  // Power lost within the request: its reply never comes.
  if (status != sent && isGet) failedReply_ = status;
  return status;
}

HRESULT FaultingTunnel::Receive(std::uint32_t code, std::uint8_t* buffer,
                                std::uint32_t bufferSize) {
  // The pending failure is consumed by this one Receive, and the buffer is left untouched.
  if (failedReply_) {
    const HRESULT status = *failedReply_;
    failedReply_.reset();
    return status;
  }
  // Not counted; it belongs to the Send's request.
  if (IsUnplugged(plan_)) return STATUS_DEVICE_NOT_CONNECTED;
  const HRESULT status = inner_->Receive(code, buffer, bufferSize);
  // The reply's first byte: data, or the length's low byte.
  if (plan_ && Succeeded(status)) plan_->FlipAnswer(buffer, bufferSize < 1 ? 0 : 1);
  return status;
}

// --- FaultingFilter ---

FaultingFilter::FaultingFilter(Ref<IBaseFilter> inner, std::shared_ptr<FaultPlan> plan,
                               std::shared_ptr<RefLedger> ledger)
    : ComObject(ledger), inner_(std::move(inner)) {
  // Each interface is asked of the inner filter once. One it lacks leaves a null member, which
  // QueryOther answers with E_NOINTERFACE. The ledger is copied rather than moved, because all
  // three wrappers and the base need it.
  Ref<IKsControl> control;
  if (Succeeded(inner_.As(&control))) control_ = FaultingKsControl::Create(control, plan, ledger);
  Ref<IKsTopologyInfo> topology;
  if (Succeeded(inner_.As(&topology))) topology_ = FaultingTopology::Create(topology, plan, ledger);
  Ref<IVendorTunnel> tunnel;
  if (Succeeded(inner_.As(&tunnel))) tunnel_ = FaultingTunnel::Create(tunnel, plan, ledger);
}

Ref<IBaseFilter> FaultingFilter::Create(Ref<IBaseFilter> inner, std::shared_ptr<FaultPlan> plan,
                                        std::shared_ptr<RefLedger> ledger) {
  if (!inner) return nullptr;
  return Ref<IBaseFilter>::Adopt(
      new FaultingFilter(std::move(inner), std::move(plan), std::move(ledger)));
}

namespace {

template <class I>
HRESULT HandWrapped(const Ref<I>& wrapped, void** out) {
  if (!wrapped) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  wrapped->AddRef();
  *out = wrapped.Get();
  return S_OK;
}

}  // namespace

HRESULT FaultingFilter::QueryOther(const Guid& iid, void** out) {
  // Any other iid, including ones the inner filter may offer, is refused.
  if (iid == IID_IKsControl) return HandWrapped(control_, out);
  if (iid == IID_IKsTopologyInfo) return HandWrapped(topology_, out);
  if (iid == IID_IVendorTunnel) return HandWrapped(tunnel_, out);
  return NoInterface(out);
}

// --- FaultingMoniker ---

FaultingMoniker::FaultingMoniker(Ref<IMoniker> inner, std::shared_ptr<FaultPlan> plan,
                                 std::shared_ptr<RefLedger> ledger)
    : ComObject(std::move(ledger)), inner_(std::move(inner)), plan_(std::move(plan)) {}

Ref<IMoniker> FaultingMoniker::Create(Ref<IMoniker> inner, std::shared_ptr<FaultPlan> plan,
                                      std::shared_ptr<RefLedger> ledger) {
  if (!inner) return nullptr;
  return Ref<IMoniker>::Adopt(
      new FaultingMoniker(std::move(inner), std::move(plan), std::move(ledger)));
}

// The inner moniker is always bound as IBaseFilter, whatever iid is asked. It is then wrapped and
// queried for iid, so the caller reaches only wrapped interfaces. Each bind builds a new
// FaultingFilter on the same plan.
HRESULT FaultingMoniker::BindToObject(const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsUnplugged(plan_)) return STATUS_DEVICE_NOT_CONNECTED;
  Ref<IBaseFilter> filter;
  const HRESULT status = inner_->BindToObject(IID_IBaseFilter, filter.PutVoid());
  if (Failed(status)) return status;
  if (!filter) return E_FAIL;
  const Ref<IBaseFilter> wrapped = FaultingFilter::Create(std::move(filter), plan_, ledger());
  return wrapped->QueryInterface(iid, out);
}

// Passed straight through; unaffected by unplug.
std::string FaultingMoniker::FriendlyName() { return inner_->FriendlyName(); }
std::string FaultingMoniker::DevicePath() { return inner_->DevicePath(); }
DeviceDetails FaultingMoniker::Details() { return inner_->Details(); }

}  // namespace torvane::emulator
