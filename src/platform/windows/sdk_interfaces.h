// The system interfaces the DirectShow backend calls that MinGW's headers do
// not declare, laid out as the operating system publishes them. Only the
// backend's own translation units include this (it brings in windows.h,
// whose macros clash with the system's portable names).
#pragma once

#include <windows.h>
#include <dshow.h>
#include <ks.h>
#include <ksmedia.h>
#include <ksproxy.h>

namespace torvane::directshow {

// The kernel-streaming filter's node topology (vidcap.h), in its published
// method order; only get_NumNodes and get_NodeType are called.
struct IKsTopologyInfo : public ::IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_NumCategories(DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Category(DWORD index, GUID* category) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NumConnections(DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ConnectionInfo(DWORD index, void* connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NodeName(DWORD node, WCHAR* name, DWORD size,
                                                 DWORD* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NumNodes(DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NodeType(DWORD node, GUID* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateNodeInstance(DWORD node, REFIID iid, void** out) = 0;
};

// The camera driver's private tunnel: after IUnknown, one method this
// system never calls, then Receive and Send, each taking the command code
// and a frame.
struct IVendorTunnel : public ::IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Unused() = 0;
  virtual HRESULT STDMETHODCALLTYPE Receive(ULONG code, BYTE* buffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE Send(ULONG code, BYTE* buffer) = 0;
};

// One reference to a system interface, released with its owner.
template <class T>
class SdkRef {
 public:
  SdkRef() = default;
  SdkRef(const SdkRef&) = delete;
  SdkRef& operator=(const SdkRef&) = delete;
  SdkRef(SdkRef&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  SdkRef& operator=(SdkRef&& other) noexcept {
    if (this != &other) {
      Reset();
      ptr_ = other.ptr_;
      other.ptr_ = nullptr;
    }
    return *this;
  }
  ~SdkRef() { Reset(); }

  void Reset() {
    if (ptr_) ptr_->Release();
    ptr_ = nullptr;
  }
  T* Get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  T** Put() {
    Reset();
    return &ptr_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

 private:
  T* ptr_ = nullptr;
};

}  // namespace torvane::directshow
