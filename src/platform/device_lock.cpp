#include "platform/device_lock.h"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace torvane {

namespace {

// Lock names stay well inside a file name's and a kernel object name's
// limits.
constexpr std::size_t kMaxKeyInName = 96;

bool Plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// FNV-1a: keeps two long keys with the same tail apart.
std::uint64_t KeyHash(const std::string& key) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), exclusive_(other.exclusive_) {}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, kNone);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

DeviceLock::~DeviceLock() { Release(); }

std::string DeviceLockName(const std::string& key) {
  std::string text;
  for (char c : key) text += Plain(c) ? c : '_';
  // A leading dot or dash would make a hidden file or an option.
  if (!text.empty() && (text.front() == '.' || text.front() == '-')) text.front() = '_';
  // "/a_b" and "/a/b" sanitise alike; the hash keeps them apart.
  bool changed = text != key;
  if (text.size() > kMaxKeyInName) {
    text = text.substr(text.size() - kMaxKeyInName);
    changed = true;
  }
  if (changed) {
    char hash[20];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(KeyHash(key)));
    text = std::string(hash) + "-" + text;
  }
  return "torvane-" + text;
}

std::string DeviceLockRefusal(const std::string& device, LockMode mode, long holderPid) {
  const std::string holder =
      holderPid > 0 ? "process " + std::to_string(holderPid) : std::string("another process");
  return device + " is busy: " + holder +
         (mode == LockMode::Exclusive ? " is using it" : " is writing its flash");
}

}  // namespace torvane
