// The values the programming layer puts on the wire, written out as
// literals rather than taken from the shared constants: the download,
// checksum, prepare and host-programming selectors with their data, and the
// GPIO registers. A wrong shared constant fails here even though the host
// and the emulated camera would still agree on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "programming/download.h"
#include "programming/firmware_image.h"
#include "programming_camera.h"
#include "support/recording_sleeper.h"

namespace torvane {
namespace {

using programming_test::CameraRig;
using programming_test::FixedSettings;
using fakes::RecordedRequest;
using Request = RecordedRequest;
using Bytes = std::vector<std::uint8_t>;

// Requests other than register accesses (2, 3) and the opcode table (7, 8,
// 16), which the flash layer sends and pins.
std::vector<Request> BlockLevel(const CameraRig& rig) {
  std::vector<Request> out;
  for (const Request& r : rig.camera.log) {
    if (r.selector != 2 && r.selector != 3 && r.selector != 7 && r.selector != 8 &&
        r.selector != 16) {
      out.push_back(r);
    }
  }
  return out;
}

// The search starts at from inclusive and returns requests.size() when nothing matches, which the
// ASSERT_LT checks catch.
std::size_t Find(const std::vector<Request>& requests, RequestOp op, std::uint32_t selector,
                 std::size_t from = 0) {
  for (std::size_t i = from; i < requests.size(); ++i) {
    if (requests[i].op == op && requests[i].selector == selector) return i;
  }
  return requests.size();
}

TEST(WireLiterals, DeviceAssistedDownloadOnAnAxCamera) {
  CameraRig rig(FamilyAx);
  FixedSettings settings(/*gpio=*/1);
  RecordingSleeper sleeper;
  std::vector<std::uint8_t> image(EmbeddedFirmware().begin(), EmbeddedFirmware().end());
  // Apart from the family and the GPIO setting, the only argument that differs from the
  // host-programming test below is the fifth one: 0 here, 6 there.
  ASSERT_EQ(DownloadImage(rig.engine, settings, sleeper, image.data(), 0x10000, 0, nullptr,
                          nullptr, nullptr),
            0);
  const auto gpio = [&](std::uint16_t reg) { return rig.camera.RegisterWritesTo(reg).size(); };
  // Registers 0x2041 and 0x2043 must each be written exactly once.
  EXPECT_EQ(gpio(0x2041), 1u);
  EXPECT_EQ(gpio(0x2043), 1u);

  const std::vector<Request> seen = BlockLevel(rig);
  const std::size_t prepare = Find(seen, RequestOp::Set, 20);
  ASSERT_LT(prepare, seen.size());
  EXPECT_EQ(seen[prepare].data, Bytes{0x01});
  // Starting the search at prepare requires the mode-1 set to come after the prepare set.
  const std::size_t enter = Find(seen, RequestOp::Set, 9, prepare);
  ASSERT_LT(enter, seen.size());
  EXPECT_EQ(seen[enter].data, Bytes{0x01});
  // Directly after entering the mode come two length queries on selector 10, then a 4096-byte
  // block, with no other block-level request in between.
  ASSERT_LT(enter + 3, seen.size());
  EXPECT_EQ(seen[enter + 1].op, RequestOp::Length);
  EXPECT_EQ(seen[enter + 1].selector, 10u);
  EXPECT_EQ(seen[enter + 2].op, RequestOp::Length);
  EXPECT_EQ(seen[enter + 2].selector, 10u);
  EXPECT_EQ(seen[enter + 3].op, RequestOp::Set);
  EXPECT_EQ(seen[enter + 3].selector, 10u);
  EXPECT_EQ(seen[enter + 3].data.size(), 4096u);
  const std::size_t checksum = Find(seen, RequestOp::Get, 11, enter);
  ASSERT_LT(checksum, seen.size());
  EXPECT_EQ(seen[checksum].data.size(), 1u);
  // Leaving the mode must come after the one-byte checksum read.
  const std::size_t leave = Find(seen, RequestOp::Set, 9, checksum);
  ASSERT_LT(leave, seen.size());
  EXPECT_EQ(seen[leave].data, Bytes{0x00});
}

TEST(WireLiterals, HostProgrammingSendsEachChunkAtItsAddresses) {
  CameraRig rig(Family6x);
  FixedSettings settings;
  RecordingSleeper sleeper;
  std::vector<std::uint8_t> image(EmbeddedFirmware().begin(), EmbeddedFirmware().end());
  // The return value is not checked, because only the requests on the wire are compared.
  DownloadImage(rig.engine, settings, sleeper, image.data(), 0x10000, 6, nullptr, nullptr,
                nullptr);
  const std::vector<Request> seen = BlockLevel(rig);
  // Finds the first selector-13 set whose address bytes are 0x3000, little-endian.
  const std::size_t chunk = [&] {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].op == RequestOp::Set && seen[i].selector == 13 &&
          seen[i].data == Bytes{0x00, 0x30, 0x00, 0x00}) {
        return i;
      }
    }
    return seen.size();
  }();
  // The chunk at 0x3000 is sent as two 4096-byte halves. The second is addressed 0x20 higher, at
  // 0x3020, and each half is preceded by its own selector-14 address set.
  ASSERT_LT(chunk + 5, seen.size()) << "the chunk at 0x3000";
  EXPECT_EQ(seen[chunk + 1].op, RequestOp::Length);
  EXPECT_EQ(seen[chunk + 1].selector, 15u);
  EXPECT_EQ(seen[chunk + 2].selector, 14u);
  EXPECT_EQ(seen[chunk + 2].data, (Bytes{0x00, 0x30, 0x00, 0x00}));
  EXPECT_EQ(seen[chunk + 3].selector, 15u);
  EXPECT_EQ(seen[chunk + 3].data.size(), 4096u);
  EXPECT_EQ(seen[chunk + 4].selector, 14u);
  EXPECT_EQ(seen[chunk + 4].data, (Bytes{0x20, 0x30, 0x00, 0x00}));
  EXPECT_EQ(seen[chunk + 5].selector, 15u);
  EXPECT_EQ(seen[chunk + 5].data.size(), 4096u);
  // The mode cycle at the end: 1, then 0.
  ASSERT_GE(seen.size(), 2u);
  // The last two block-level requests must be a mode-1 set followed by a mode-0 set.
  EXPECT_EQ(seen[seen.size() - 2].selector, 9u);
  EXPECT_EQ(seen[seen.size() - 2].data, Bytes{0x01});
  EXPECT_EQ(seen.back().selector, 9u);
  EXPECT_EQ(seen.back().data, Bytes{0x00});
}

}  // namespace
}  // namespace torvane
