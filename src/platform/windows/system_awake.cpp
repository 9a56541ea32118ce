// A power request keeps the system from sleeping on its idle timer for as
// long as it is set; it belongs to the process, not to a thread, so that
// writers on several threads (update --all --jobs) share one that lasts
// until the last of them lets go. Where the system will not make one, the
// calling thread's execution state is the fallback: it lasts only as long
// as that thread does. Neither is a lock against a shutdown someone starts,
// which Windows does not offer a console program.
#include "platform/system_awake.h"

#include <windows.h>

#include <string>

namespace torvane {

struct StayAwake::Hold {
  HANDLE request = nullptr;  // null: the fallback, the execution state
};

namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// A set power request, or null with the system's error in *error.
HANDLE SystemRequiredRequest(const std::string& why, DWORD* error) {
  // The system copies the reason; the buffer only has to outlive the call.
  std::wstring reason = Widen(why);
  reason.push_back(L'\0');
  REASON_CONTEXT context{};
  context.Version = POWER_REQUEST_CONTEXT_VERSION;
  context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  context.Reason.SimpleReasonString = reason.data();
  HANDLE request = ::PowerCreateRequest(&context);
  if (request == INVALID_HANDLE_VALUE || request == nullptr) {
    *error = ::GetLastError();
    return nullptr;
  }
  if (!::PowerSetRequest(request, PowerRequestSystemRequired)) {
    *error = ::GetLastError();
    ::CloseHandle(request);
    return nullptr;
  }
  return request;
}

}  // namespace

StayAwake::StayAwake(const char* why, DiagnosticSink* diagnostics, std::uint32_t) {
  const std::string reason = why ? why : "";
  DWORD error = 0;
  std::string note;
  if (HANDLE request = SystemRequiredRequest(reason, &error)) {
    hold_ = std::make_unique<Hold>();
    hold_->request = request;
    note = "system kept awake (";
    note += reason;
    note += "): a power request for the process, system required";
  } else if (::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0) {
    hold_ = std::make_unique<Hold>();
    note = "system kept awake (";
    note += reason;
    note += "): the calling thread's execution state only, no power request (error ";
    note += std::to_string(error);
    note += ')';
  } else {
    note = "no power request (error ";
    note += std::to_string(error);
    note += ") and SetThreadExecutionState failed: nothing kept awake";
    unheldReason_ = note;
  }
  if (diagnostics) diagnostics->Note(note);
}

StayAwake::~StayAwake() {
  if (!hold_) return;
  if (hold_->request) {
    ::PowerClearRequest(hold_->request, PowerRequestSystemRequired);
    ::CloseHandle(hold_->request);
  } else {
    // Clears the calling thread's state: the one that set it, where the
    // object is destroyed on the thread that made it.
    ::SetThreadExecutionState(ES_CONTINUOUS);
  }
}

}  // namespace torvane
