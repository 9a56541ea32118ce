// Reference counting for objects that implement the COM-style interfaces
// (emulated devices, system backends). A shared ledger may count every
// reference too, so that tests can see that everything obtained was
// released; it is shared so that objects which outlive their owner still have
// somewhere to count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/com.h"

namespace torvane {

// Objects of one environment may live on several threads (update --all
// --jobs), each camera's on its own.
class RefLedger {
 public:
  void Add() { ++live_; }
  void Remove() { --live_; }
  std::int64_t live() const { return live_; }

 private:
  std::atomic<std::int64_t> live_{0};
};

// Implements IUnknown for every interface of Self at once. QueryInterface
// hands out IUnknown (as the first interface) and each listed interface;
// Self (a final class, a friend of its ComObject) may shadow
//   bool Offers(const Guid& iid) const   to withhold a listed interface, and
//   HRESULT QueryOther(const Guid& iid, void** out)   to answer for
// interfaces it hands out from other objects.
// A new object starts with the one reference its creator holds. A null
// ledger is allowed: the object then counts only for itself.
template <class Self, class First, class... Rest>
class ComObject : public First, public Rest... {
 public:
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    if (!out) return E_POINTER;
    Self& self = *static_cast<Self*>(this);
    if (iid == IID_IUnknown) return Hand<First>(out);
    HRESULT result = E_NOINTERFACE;
    const bool listed = TryHand<First>(self, iid, out, &result) ||
                        (TryHand<Rest>(self, iid, out, &result) || ...);
    if (listed) return result;
    return self.QueryOther(iid, out);
  }

  std::uint32_t AddRef() override {
    if (ledger_) ledger_->Add();
    return ++refs_;
  }
  std::uint32_t Release() override {
    if (ledger_) ledger_->Remove();
    const std::uint32_t left = --refs_;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

 protected:
  explicit ComObject(std::shared_ptr<RefLedger> ledger = nullptr) : ledger_(std::move(ledger)) {
    if (ledger_) ledger_->Add();
  }
  ~ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  // A new reference to this object's interface I in *out.
  template <class I>
  HRESULT Hand(void** out) {
    I* iface = static_cast<Self*>(this);
    iface->AddRef();
    *out = iface;
    return S_OK;
  }
  static HRESULT NoInterface(void** out) {
    *out = nullptr;
    return E_NOINTERFACE;
  }

  // Defaults of the two hooks.
  bool Offers(const Guid&) const { return true; }
  HRESULT QueryOther(const Guid&, void** out) { return NoInterface(out); }

  const std::shared_ptr<RefLedger>& ledger() const { return ledger_; }

 private:
  template <class I>
  bool TryHand(const Self& self, const Guid& iid, void** out, HRESULT* result) {
    if (!(iid == I::Iid())) return false;
    *result = self.Offers(iid) ? Hand<I>(out) : NoInterface(out);
    return true;
  }

  std::uint32_t refs_ = 1;
  std::shared_ptr<RefLedger> ledger_;
};

}  // namespace torvane
