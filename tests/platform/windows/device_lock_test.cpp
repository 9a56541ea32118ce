// The camera's lock on Windows: a named mutex in the Global namespace. A
// mutex's owner is a thread, which may take it again, so a second holder
// here is another thread.
#include "platform/device_lock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

// After the portable headers: windows.h turns the status names into macros.
#include <windows.h>
#include <aclapi.h>

namespace torvane {
namespace {

// A key of this test process's own, so that runs side by side never meet.
std::string Key(const char* name) {
  std::string key = "test-";
  key += std::to_string(::GetCurrentProcessId());
  key += '-';
  key += name;
  return key;
}

std::string ObjectName(const std::string& key) {
  std::string name = "Global\\";
  name += DeviceLockName(key);
  return name;
}

// What another thread gets for the key, with its error text.
int TakeElsewhere(const std::string& key, LockMode mode, std::string* error = nullptr) {
  int result = -1;
  std::thread other([&] {
    DeviceLock lock;
    result = TakeDeviceLock(key, mode, &lock, nullptr, 0, error);
  });
  other.join();
  return result;
}

TEST(WindowsDeviceLock, OneHolderAtATimeUntilItLetsGo) {
  const std::string key = Key("one-holder");
  DeviceLock lock;
  ASSERT_EQ(TakeDeviceLock(key, LockMode::Exclusive, &lock, nullptr), kLockTaken);
  EXPECT_TRUE(lock.held());
  EXPECT_TRUE(lock.exclusive());
  EXPECT_EQ(TakeElsewhere(key, LockMode::Exclusive), kLockBusy);
  // No shared mode: a reader is kept out as well.
  EXPECT_EQ(TakeElsewhere(key, LockMode::Shared), kLockBusy);
  lock.Release();
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(TakeElsewhere(key, LockMode::Exclusive), kLockTaken);
}

TEST(WindowsDeviceLock, AMovedLockIsStillHeldAndEndsWithItsLastOwner) {
  const std::string key = Key("moved");
  DeviceLock first;
  ASSERT_EQ(TakeDeviceLock(key, LockMode::Shared, &first, nullptr), kLockTaken);
  DeviceLock second(std::move(first));
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(second.held());
  EXPECT_FALSE(second.exclusive());
  EXPECT_EQ(TakeElsewhere(key, LockMode::Exclusive), kLockBusy);
  { const DeviceLock gone(std::move(second)); }
  EXPECT_EQ(TakeElsewhere(key, LockMode::Exclusive), kLockTaken);
}

// A holder that ends without letting go leaves an abandoned mutex, which
// the next holder takes.
TEST(WindowsDeviceLock, AHolderThatEndedWithoutLettingGoLeavesItFree) {
  const std::string key = Key("abandoned");
  const std::string name = ObjectName(key);
  // The same mutex, owned by a thread that ends owning it.
  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  std::thread owner([mutex] { ::WaitForSingleObject(mutex, 0); });
  owner.join();
  DeviceLock lock;
  EXPECT_EQ(TakeDeviceLock(key, LockMode::Exclusive, &lock, nullptr), kLockTaken);
  EXPECT_TRUE(lock.held());
  ::CloseHandle(mutex);
}

TEST(WindowsDeviceLock, ADeviceWithoutAPathIsNotLockedAndSaysWhy) {
  DeviceLock lock;
  std::string error;
  long holder = 7;
  EXPECT_EQ(TakeDeviceLock("", LockMode::Exclusive, &lock, &holder, 0, &error),
            kLockUnavailable);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(holder, 0);
  EXPECT_NE(error.find("no instance path"), std::string::npos) << error;
}

// Another kind of object under the lock's name: the mutex cannot be made,
// and the refusal carries the system's error rather than going on unlocked.
TEST(WindowsDeviceLock, AMutexThatCannotBeMadeIsUnavailableWithTheSystemsError) {
  const std::string key = Key("squatted");
  const std::string name = ObjectName(key);
  HANDLE squatter = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(squatter, nullptr);
  DeviceLock lock;
  std::string error;
  EXPECT_EQ(TakeDeviceLock(key, LockMode::Exclusive, &lock, nullptr, 0, &error),
            kLockUnavailable);
  EXPECT_FALSE(lock.held());
  EXPECT_NE(error.find(name), std::string::npos) << error;
  EXPECT_NE(error.find("(error 6)"), std::string::npos) << error;  // ERROR_INVALID_HANDLE
  ::CloseHandle(squatter);
  EXPECT_EQ(TakeDeviceLock(key, LockMode::Exclusive, &lock, nullptr, 0, &error), kLockTaken);
}

// A mutex made by a program that lets nobody else open it, as another
// user's program is to this one: busy, not unavailable.
TEST(WindowsDeviceLock, AMutexThisProcessMayNotOpenIsBusy) {
  const std::string key = Key("foreign");
  const std::string name = ObjectName(key);
  // An empty access list: nobody is granted anything.
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ACL acl;
  ASSERT_TRUE(::InitializeAcl(&acl, sizeof acl, ACL_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, &acl, FALSE));
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = &descriptor;
  HANDLE foreign = ::CreateMutexA(&attributes, FALSE, name.c_str());
  ASSERT_NE(foreign, nullptr);
  HANDLE again = ::OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
  const bool denied = !again && ::GetLastError() == ERROR_ACCESS_DENIED;
  if (again) ::CloseHandle(again);
  if (!denied) {
    ::CloseHandle(foreign);
    GTEST_SKIP() << "this system does not check access to named objects";
  }
  DeviceLock lock;
  std::string error;
  EXPECT_EQ(TakeDeviceLock(key, LockMode::Exclusive, &lock, nullptr, 0, &error), kLockBusy);
  EXPECT_FALSE(lock.held());
  ::CloseHandle(foreign);
}

}  // namespace
}  // namespace torvane
