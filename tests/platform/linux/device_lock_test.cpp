// One writer per camera on Linux: the lock of the USB device behind a
// capture node, taken when the node is bound, through the backend over the
// fake sysfs. Two bindings in one process stand for two processes: an flock
// belongs to the open file, so they exclude each other as processes would.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "channel/camera_discovery.h"
#include "emulator/emulated_camera.h"
#include "platform/device_lock.h"
#include "platform/linux/fake_uvc_system.h"
#include "platform/linux/system_devices.h"
#include "programming/camera_updater.h"
#include "protocol/camera_protocol.h"
#include "support/recording_sleeper.h"
#include "support/scratch_directory.h"
#include "support/scripted_camera.h"

namespace torvane::linux_devices {
namespace {

using emulator::CameraConfig;
using emulator::EmulatedCamera;
using fakes::FakeNode;
using fakes::FakeUsbDevice;
using fakes::FakeUvcSystem;
using fakes::VideoFunctionSpec;

class Refusals final : public DiagnosticSink {
 public:
  void Note(const std::string&) override {}
  void Refusal(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

std::shared_ptr<EmulatedCamera> Camera() {
  CameraConfig config;
  config.chipId = 0xA3;
  return std::make_shared<EmulatedCamera>(config);
}

// A camera on USB device 1-1 (video0, with video1 its metadata node) and
// another on 1-2 (video2), sharing one folder of lock files.
struct LockRig {
  LockRig() {
    for (int i = 0; i < 2; ++i) {
      const std::size_t device = system.AddDevice(fakes::UsbCamera({VideoFunctionSpec{}}, {Camera()}));
      system.AddNode(FakeNode{"video" + std::to_string(2 * i), true, "uvcvideo", "Camera", device, 0});
      if (i == 0) system.AddNode(FakeNode{"video1", false, "uvcvideo", "Camera", device, 0});
    }
  }

  // One "process": its own environment over the same system.
  std::unique_ptr<DeviceEnvironment> Process(LockMode mode, DiagnosticSink* sink = nullptr) {
    if (!built_) {
      system.Build();
      built_ = true;
    }
    BackendOptions options;
    options.deviceRoot = system.deviceRoot();
    options.sysfsRoot = system.sysfsRoot();
    options.io = &system;
    options.lockDirectory = locks.String();
    options.system.readOnly = mode == LockMode::Shared;
    options.system.lockMode = mode;
    options.system.readerWaitMs = 0;
    options.system.requiredSelectors.assign(std::begin(kCatalogueSelectors),
                                            std::end(kCatalogueSelectors));
    options.system.diagnostics = sink;
    return CreateDeviceEnvironment(options);
  }

  UpdaterEnvironment Environment(DeviceEnvironment& devices) {
    UpdaterEnvironment environment;
    environment.devices = &devices;
    environment.settings = &settings;
    environment.sleeper = &sleeper;
    return environment;
  }

  std::size_t Calls(const std::string& what) const {
    return static_cast<std::size_t>(std::count_if(
        system.calls.begin(), system.calls.end(),
        [&](const fakes::SeenCall& c) { return c.what == what && c.node == "video0"; }));
  }

  FakeUvcSystem system;
  fakes::ScratchDirectory locks;
  fakes::ScriptedSettings settings;
  RecordingSleeper sleeper;

 private:
  bool built_ = false;
};

TEST(DeviceLockKey, IsTheUsbDeviceBehindTheNode) {
  FakeUvcSystem system;
  VideoFunctionSpec rgb;
  VideoFunctionSpec ir;
  ir.controlInterface = 2;
  const std::size_t first = system.AddDevice(fakes::UsbCamera({rgb, ir}, {}));
  const std::size_t second = system.AddDevice(fakes::UsbCamera({rgb}, {}));
  system.AddNode(FakeNode{"video0", true, "uvcvideo", "RGB", first, 0});
  system.AddNode(FakeNode{"video1", false, "uvcvideo", "RGB", first, 0});
  system.AddNode(FakeNode{"video2", true, "uvcvideo", "IR", first, 2});
  system.AddNode(FakeNode{"video3", true, "uvcvideo", "Other", second, 0});
  system.Build();
  const std::string sysfs = system.sysfsRoot();
  struct Case {
    const char* node;
    const char* key;
  };
  const Case cases[] = {
      {"video0", "1-1"},  // both interfaces of one device, metadata node too
      {"video1", "1-1"},
      {"video2", "1-1"},
      {"video3", "1-2"},
      {"video9", ""},  // no such node: no key, never a guess
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(UsbDeviceOf(sysfs, c.node), c.key);
  }
}

// The same USB device directory names the camera to people: its IDs and
// its serial number, where it has one.
TEST(UsbIdentityOf, ReadsTheUsbDeviceBehindTheNode) {
  FakeUvcSystem system;
  VideoFunctionSpec rgb;
  FakeUsbDevice withSerial = fakes::UsbCamera({rgb}, {});
  withSerial.serial = "SN0042";
  FakeUsbDevice withoutSerial = fakes::UsbCamera({rgb}, {});
  withoutSerial.vendor = "0C45";
  withoutSerial.product = "64ab";
  FakeUsbDevice oddSerial = fakes::UsbCamera({rgb}, {});
  oddSerial.serial = "has space";
  system.AddNode(FakeNode{"video0", true, "uvcvideo", "A", system.AddDevice(withSerial), 0});
  system.AddNode(FakeNode{"video1", true, "uvcvideo", "B", system.AddDevice(withoutSerial), 0});
  system.AddNode(FakeNode{"video2", true, "uvcvideo", "C", system.AddDevice(oddSerial), 0});
  system.Build();
  struct Case {
    const char* node;
    const char* usbId;
    const char* serial;
  };
  const Case cases[] = {
      {"video0", "1209:0001", "SN0042"},
      {"video1", "0c45:64ab", ""},
      {"video2", "1209:0001", ""},  // not a name to type on a command line
      {"video9", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    const UsbIdentity identity = UsbIdentityOf(system.sysfsRoot(), c.node);
    EXPECT_EQ(identity.usbId, c.usbId);
    EXPECT_EQ(identity.serial, c.serial);
  }
}

TEST(DeviceLockKey, NamesAreFileNamesThatKeepKeysApart) {
  struct Case {
    std::string key;
    std::string name;  // exact, or empty where only properties are checked
  };
  const Case cases[] = {
      {"usb-1-2.3", "torvane-usb-1-2.3"},
      {"usb-3-1.4.2", "torvane-usb-3-1.4.2"},
      {"image-/tmp/camera.bin", ""},
      {"image-/tmp_camera.bin", ""},  // sanitises like the one above
      {"-x", ""},
      {"image-/" + std::string(300, 'a'), ""},
      {"image-/b/" + std::string(300, 'a'), ""},  // the same tail
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 40));
    const std::string name = DeviceLockName(c.key);
    if (!c.name.empty()) {
      EXPECT_EQ(name, c.name);
    }
    EXPECT_LE(name.size(), 140u);
    EXPECT_EQ(name.rfind("torvane-", 0), 0u);
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-';
    })) << name;
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
    names.push_back(name);
  }
}

// Who may bind a camera another binding holds: readers share it; a writer
// excludes everyone and everyone excludes a writer. A refused binding opens
// nothing and sends nothing; the other camera stays free.
TEST(DeviceLock, WritersExcludeEveryoneAndReadersShare) {
  struct Case {
    LockMode holder;
    LockMode second;
    bool binds;
    bool namesHolder;  // the refusal gives this process's ID
  };
  const Case cases[] = {
      {LockMode::Exclusive, LockMode::Exclusive, false, true},
      {LockMode::Exclusive, LockMode::Shared, false, true},
      {LockMode::Shared, LockMode::Exclusive, false, false},
      {LockMode::Shared, LockMode::Shared, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.holder == LockMode::Exclusive ? "writer" : "reader") + " then " +
                 (c.second == LockMode::Exclusive ? "writer" : "reader"));
    LockRig rig;
    auto first = rig.Process(c.holder);
    auto holder = std::make_unique<CameraUpdater>(rig.Environment(*first));
    ASSERT_EQ(holder->Open(AnyFamily), 0);

    Refusals refusals;
    auto second = rig.Process(c.second, &refusals);
    const std::size_t opens = rig.Calls("open");
    const std::size_t requests = rig.Calls("xu");
    auto other = std::make_unique<CameraUpdater>(rig.Environment(*second));
    EXPECT_EQ(other->Open(AnyFamily), c.binds ? 0 : 1);
    if (c.binds) {
      // Of two readers, the one that lets go last takes the file along.
      holder.reset();
      EXPECT_FALSE(std::filesystem::is_empty(rig.locks.Path()));
      other.reset();
      EXPECT_TRUE(std::filesystem::is_empty(rig.locks.Path()));
      continue;
    }
    EXPECT_EQ(rig.Calls("open"), opens + 1) << "listed, but not opened to be bound";
    EXPECT_EQ(rig.Calls("xu"), requests) << "nothing reaches a refused camera";
    ASSERT_EQ(refusals.texts.size(), 1u);
    EXPECT_NE(refusals.texts[0].find("video0 (USB device 1-1) is busy"), std::string::npos)
        << refusals.texts[0];
    const std::string pid = "process " + std::to_string(::getpid());
    EXPECT_EQ(refusals.texts[0].find(pid) != std::string::npos, c.namesHolder)
        << refusals.texts[0];

    const auto list = ListDevices(*second, nullptr);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].bindFailed);
    EXPECT_TRUE(list[0].details.busy);
    EXPECT_EQ(list[0].details.unavailable, refusals.texts[0]);
    EXPECT_FALSE(list[1].bindFailed) << "the other camera is not locked";
    EXPECT_EQ(list[1].details.physicalDevice, "1-2");

    // The lock goes with the binding; the last holder takes its file along.
    holder.reset();
    {
      CameraUpdater later(rig.Environment(*second));
      EXPECT_EQ(later.Open(AnyFamily), 0) << "free once the holder let go";
    }
    EXPECT_TRUE(std::filesystem::is_empty(rig.locks.Path())) << "no lock file is left behind";
  }
}

// A holder that dies without letting go: the kernel drops its lock with
// its files, so the next run binds; the ID it left in the lock file is not
// taken for a holder's afterwards.
TEST(DeviceLock, AHolderThatDiesLeavesNothingThatBlocks) {
  LockRig rig;
  auto probe = rig.Process(LockMode::Exclusive);
  (void)ListDevices(*probe, nullptr);  // builds the tree
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    DeviceLock lock;
    long holder = 0;
    const int taken =
        TakeDeviceLock(rig.locks.String(), "usb-1-1", LockMode::Exclusive, &lock, &holder);
    const char answer = taken == kLockTaken ? 'y' : 'n';
    (void)::write(ready[1], &answer, 1);
    // Holds the lock until it is killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');

  Refusals refusals;
  auto second = rig.Process(LockMode::Exclusive, &refusals);
  {
    CameraUpdater refused(rig.Environment(*second));
    EXPECT_EQ(refused.Open(AnyFamily), 1);
  }
  ASSERT_EQ(refusals.texts.size(), 1u);
  EXPECT_NE(refusals.texts[0].find("process " + std::to_string(child)), std::string::npos)
      << refusals.texts[0];

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));

  // A reader after the dead writer, then a writer refused by that reader:
  // the refusal names no process rather than the dead one.
  auto reader = rig.Process(LockMode::Shared);
  CameraUpdater reading(rig.Environment(*reader));
  ASSERT_EQ(reading.Open(AnyFamily), 0) << "the dead holder's lock is gone";
  refusals.texts.clear();
  {
    CameraUpdater refused(rig.Environment(*second));
    EXPECT_EQ(refused.Open(AnyFamily), 1);
  }
  ASSERT_EQ(refusals.texts.size(), 1u);
  EXPECT_EQ(refusals.texts[0].find("process " + std::to_string(child)), std::string::npos)
      << refusals.texts[0];
  EXPECT_NE(refusals.texts[0].find("another process"), std::string::npos) << refusals.texts[0];
}


// A reader that lets go and comes back, removing the lock file each time
// as its last holder, swaps the file under a writer that waits for it
// (info run over and over beside an update). Each writer must then hold
// the lock alone or be told the camera is busy, never be told that no lock
// can be made: the caller would go on unlocked.
TEST(DeviceLock, WritersBesideAReaderThatComesAndGoesStayAlone) {
  fakes::ScratchDirectory locks;
  fakes::ScratchDirectory scratch;
  const std::string directory = locks.String();
  const std::string inside = (scratch.Path() / "writer-inside").string();
  enum : int { kFine = 0, kUnlocked = 1, kTwoWriters = 2 };

  const auto child = [&](LockMode mode, int rounds, long holdMs) -> pid_t {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const bool writer = mode == LockMode::Exclusive;
    for (int i = 0; i < rounds; ++i) {
      DeviceLock lock;
      const int result =
          TakeDeviceLock(directory, "usb-1-1", mode, &lock, nullptr, writer ? kReaderWaitMs : 0);
      if (result == kLockUnavailable) ::_exit(kUnlocked);
      if (result != kLockTaken) continue;
      if (writer) {
        const int mark = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (mark < 0) ::_exit(kTwoWriters);
        ::close(mark);
      }
      const timespec hold{0, holdMs * 1000000L};
      ::nanosleep(&hold, nullptr);
      if (writer) ::unlink(inside.c_str());
    }
    ::_exit(kFine);
  };

  const pid_t reader = child(LockMode::Shared, 20, 30);
  ASSERT_GT(reader, 0);
  // The writers start while the reader holds its first lock.
  const timespec settle{0, 10 * 1000000L};
  ::nanosleep(&settle, nullptr);
  std::vector<pid_t> writers;
  for (int i = 0; i < 2; ++i) writers.push_back(child(LockMode::Exclusive, 5, 5));
  for (const pid_t pid : writers) {
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), kUnlocked) << "a contended lock was taken for a missing one";
    EXPECT_NE(WEXITSTATUS(status), kTwoWriters) << "two writers held the lock at once";
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kFine);
}

}  // namespace
}  // namespace torvane::linux_devices
