// One writer per camera on Linux: the flock on the first video node of the
// USB device behind a capture node, taken when the node is bound, through
// the backend over the fake sysfs. Two environments in one process stand for
// two processes: an flock belongs to the open file, so they exclude each
// other as processes would. Every lock here is on a file in the test's own
// folder; nothing goes to the machine's lock folders.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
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
// another on 1-2 (video2).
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

  // The node every binding of the first camera locks.
  std::string LockNode() const { return system.deviceRoot() + "/video0"; }

  FakeUvcSystem system;
  fakes::ScriptedSettings settings;
  RecordingSleeper sleeper;

 private:
  bool built_ = false;
};

TEST(DeviceLockKey, IsTheFirstNodeOfTheUsbDeviceBehindTheNode) {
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
  const std::string dev = system.deviceRoot();
  struct Case {
    const char* node;
    const char* key;
    const char* lockNode;
  };
  const Case cases[] = {
      // Both interfaces of one device, metadata node too: one lock.
      {"video0", "1-1", "/video0"},
      {"video1", "1-1", "/video0"},
      {"video2", "1-1", "/video0"},
      {"video3", "1-2", "/video3"},
      {"video9", "", ""},  // no such node: no key, never a guess
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(UsbDeviceOf(sysfs, c.node), c.key);
    EXPECT_EQ(LockNodeOf(sysfs, dev, c.node), *c.lockNode ? dev + c.lockNode : "");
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
      // A writer waits for neither reader here (no wait): refused until
      // both let go.
      auto writer = rig.Process(LockMode::Exclusive);
      holder.reset();
      EXPECT_NE(CameraUpdater(rig.Environment(*writer)).Open(AnyFamily), 0);
      other.reset();
      EXPECT_EQ(CameraUpdater(rig.Environment(*writer)).Open(AnyFamily), 0);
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

    // The lock goes with the binding.
    holder.reset();
    CameraUpdater later(rig.Environment(*second));
    EXPECT_EQ(later.Open(AnyFamily), 0) << "free once the holder let go";
  }
}

// A holder that dies without letting go: the kernel drops its lock with
// its files, so the next run binds, and is not named as a holder
// afterwards.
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
    const int taken = TakeDeviceLock(rig.LockNode(), LockMode::Exclusive, &lock, &holder);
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

// A lock that cannot be taken is never taken for no lock: whatever stands
// where the lock should be, the answer is "unavailable" with the reason, and
// the caller writes nothing.
TEST(DeviceLock, ALockThatCannotBeTakenFailsClosed) {
  fakes::ScratchDirectory scratch;
  const auto at = [&](const char* name) { return (scratch.Path() / name).string(); };
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0666), 0);
  std::filesystem::create_symlink(at("fifo"), at("link-to-fifo"));
  std::filesystem::create_symlink(at("nowhere"), at("dangling"));
  const auto unreadable = scratch.WriteFile("unreadable", "");
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  struct Case {
    std::string key;
    const char* says;
  };
  std::vector<Case> cases = {
      {"", "nothing names"},
      {at("missing"), "No such file"},
      {at("fifo"), "is not the camera's node"},
      {at("link-to-fifo"), "is not the camera's node"},
      {at("dangling"), "No such file"},
  };
  // Root opens any file whatever its mode.
  if (::geteuid() != 0) {
    cases.push_back({unreadable.string(), "Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    for (LockMode mode : {LockMode::Exclusive, LockMode::Shared}) {
      DeviceLock lock;
      std::string error;
      EXPECT_EQ(TakeDeviceLock(c.key, mode, &lock, nullptr, 0, &error), kLockUnavailable);
      EXPECT_FALSE(lock.held());
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
  }
}

// The same through the backend: a FIFO, a folder or a link planted where the
// camera's lock node should be, or a node off USB, refuses the binding with
// the reason, and nothing reaches the camera.
TEST(DeviceLock, APlantedOrMissingLockNodeRefusesTheBinding) {
  struct Case {
    const char* name;
    const char* says;
  };
  const Case cases[] = {
      {"fifo", "cannot be locked: '"},
      {"folder", "cannot be locked: '"},
      {"off-usb", "cannot be locked: it is not on USB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockRig rig;
    Refusals refusals;
    auto process = rig.Process(LockMode::Exclusive, &refusals);
    (void)ListDevices(*process, nullptr);  // builds the tree
    const std::string node = rig.LockNode();
    const std::string what = c.name;
    if (what == "off-usb") {
      std::filesystem::remove(rig.system.sysfsRoot() + "/class/video4linux/video0/device");
    } else {
      std::filesystem::remove(node);
      if (what == "fifo") {
        ASSERT_EQ(::mkfifo(node.c_str(), 0666), 0);
      }
      if (what == "folder") std::filesystem::create_directory(node);
    }
    const std::size_t requests = rig.Calls("xu");
    CameraUpdater updater(rig.Environment(*process));
    // The other camera, on its own USB device, is not held up.
    const int opened = updater.Open(AnyFamily);
    EXPECT_EQ(rig.Calls("xu"), requests) << "nothing reaches the camera that cannot be locked";
    ASSERT_FALSE(refusals.texts.empty());
    EXPECT_NE(refusals.texts[0].find("video0"), std::string::npos) << refusals.texts[0];
    EXPECT_NE(refusals.texts[0].find(c.says), std::string::npos) << refusals.texts[0];
    if (opened == 0) {
      EXPECT_EQ(updater.bound().path, rig.system.deviceRoot() + "/video2");
    }
  }
}

// An emulated camera's flash file is replaced whole when it is written
// back. A writer that waited on the file it replaced must lock the new one:
// a lock on the old file keeps nobody out. The writer's open of the old file
// is seen through inotify before the file is replaced.
TEST(DeviceLock, AWriterThatWaitedLocksTheFileThatReplacedTheOne) {
  fakes::ScratchDirectory scratch;
  const std::string path = scratch.WriteFile("camera.bin", "old").string();
  DeviceLock reader;
  ASSERT_EQ(TakeDeviceLock(path, LockMode::Shared, &reader, nullptr), kLockTaken);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);

  DeviceLock writer;
  int result = -1;
  std::thread waiting(
      [&] { result = TakeDeviceLock(path, LockMode::Exclusive, &writer, nullptr, kReaderWaitMs); });
  alignas(inotify_event) char events[4096];
  ASSERT_GT(::read(watch, events, sizeof events), 0) << "the writer opened the old file";
  ::close(watch);
  const std::string fresh = scratch.WriteFile("camera.bin.new", "new").string();
  ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
  reader.Release();
  waiting.join();
  ASSERT_EQ(result, kLockTaken);

  // Another process's reader now finds the new file held.
  const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_SH | LOCK_NB), 0) << "the writer holds the file now named";
  ::close(probe);
}

// A reader that lets go and comes back, over and over, beside two writers
// that wait for it (info run over and over beside two updates): each writer
// holds the lock alone or is told the camera is busy, never that no lock
// can be made.
TEST(DeviceLock, WritersBesideAReaderThatComesAndGoesStayAlone) {
  fakes::ScratchDirectory scratch;
  const std::string key = scratch.WriteFile("camera.bin", "").string();
  const std::string inside = (scratch.Path() / "writer-inside").string();
  enum : int { kFine = 0, kUnlocked = 1, kTwoWriters = 2 };
  int started[2];
  ASSERT_EQ(::pipe(started), 0);

  const auto child = [&](LockMode mode, int rounds, long holdMs) -> pid_t {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const bool writer = mode == LockMode::Exclusive;
    for (int i = 0; i < rounds; ++i) {
      DeviceLock lock;
      const int result = TakeDeviceLock(key, mode, &lock, nullptr, writer ? kReaderWaitMs : 0);
      if (result == kLockUnavailable) ::_exit(kUnlocked);
      if (!writer && i == 0) (void)::write(started[1], "r", 1);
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
  // The writers start once the reader holds its first lock.
  char byte = 0;
  ASSERT_EQ(::read(started[0], &byte, 1), 1);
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
  ::close(started[0]);
  ::close(started[1]);
}

// Root and an ordinary user lock the same node, not one folder each: either
// holding it keeps the other out. Needs root, to become another user.
TEST(DeviceLock, RootAndAnotherUserShareOneLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user";
  fakes::ScratchDirectory scratch;
  ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
  for (auto folder = scratch.Path().parent_path(); folder != folder.root_path();
       folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) {
      GTEST_SKIP() << "another user cannot reach " << folder;
    }
  }
  const std::string key = scratch.WriteFile("video0", "").string();
  ASSERT_EQ(::chmod(key.c_str(), 0666), 0);
  constexpr uid_t kNobody = 65534;

  // user: the other user's answer when root holds the lock; then root's
  // answer while the other user holds it.
  for (const bool rootHolds : {true, false}) {
    SCOPED_TRACE(rootHolds ? "root holds" : "the user holds");
    DeviceLock rootLock;
    if (rootHolds) {
      ASSERT_EQ(TakeDeviceLock(key, LockMode::Exclusive, &rootLock, nullptr), kLockTaken);
    }
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(9);
      }
      DeviceLock lock;
      const int result = TakeDeviceLock(key, LockMode::Exclusive, &lock, nullptr);
      const char answer = static_cast<char>('0' + result);
      (void)::write(toParent[1], &answer, 1);
      char done = 0;
      (void)::read(toChild[0], &done, 1);  // holds until root has tried
      ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(toParent[0], &answer, 1), 1);
    if (rootHolds) {
      EXPECT_EQ(answer, '0' + kLockBusy) << "the user was let in beside root";
    } else {
      ASSERT_EQ(answer, '0' + kLockTaken);
      DeviceLock lock;
      long holder = 0;
      EXPECT_EQ(TakeDeviceLock(key, LockMode::Exclusive, &lock, &holder), kLockBusy)
          << "root was let in beside the user";
      EXPECT_EQ(holder, child);
    }
    (void)::write(toChild[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
  }
}

}  // namespace
}  // namespace torvane::linux_devices
