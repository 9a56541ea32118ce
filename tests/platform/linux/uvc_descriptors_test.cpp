/*
 * Checks the parser that turns a camera's raw USB descriptor bytes, built by CameraDescriptors,
 * into VideoControl interfaces with their terminal and unit nodes in descriptor order. The tests
 * cover which descriptors count as VideoControl ones, the GUID byte order, cameras with two
 * VideoControl interfaces, and bytes that are no descriptor set at all. Truncated sets, length
 * fields that lie and a second configuration must each give a prefix of the true topology, never
 * invented nodes. Shape reduces an interface to kind:id strings so whole topologies compare in one
 * expectation.
 */
#include "platform/linux/uvc_descriptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/fake_uvc_system.h"

namespace torvane::linux_devices {
namespace {

using fakes::CameraDescriptors;
using fakes::ExtensionUnitSpec;
using fakes::VideoFunctionSpec;

// kind:id, for comparing whole topologies.
std::vector<std::string> Shape(const VideoControlInterface& vc) {
  std::vector<std::string> shape;
  // Kind name and unit id, so two units of one kind stay apart.
  for (const UvcNode& n : vc.nodes) shape.push_back(std::string(UvcNodeKindName(n.kind)) + ":" + std::to_string(n.id));
  return shape;
}

TEST(UvcDescriptors, ACameraWithAudioGivesOneVideoControlInterfaceInDescriptorOrder) {
  const auto bytes = CameraDescriptors({VideoFunctionSpec{}});
  const auto interfaces = ParseVideoControlInterfaces(bytes);
  ASSERT_TRUE(interfaces);
  // The audio function's class-specific descriptors (same type code and
  // subtypes) and the streaming header are not read as VideoControl ones.
  ASSERT_EQ(interfaces->size(), 1u);
  const VideoControlInterface& vc = (*interfaces)[0];
  EXPECT_EQ(vc.number, 0);
  EXPECT_EQ(vc.bcdUvc, 0x0100);
  EXPECT_EQ(Shape(vc), (std::vector<std::string>{"input-terminal:1", "processing-unit:2",
                                                 "extension-unit:3", "output-terminal:4"}));
  // Index 2 is the extension unit, after the input terminal and the processing unit.
  const UvcNode& xu = vc.nodes[2];
  EXPECT_EQ(xu.guid, XU_PROPERTY_SET_A);
  // The selectors whose bmControls bits are set; selector 1 and those between the listed ones are
  // clear.
  EXPECT_EQ(EnabledSelectors(xu),
            (std::vector<std::uint32_t>{2, 3, 7, 8, 9, 10, 11, 13, 14, 15, 16, 20}));
}

TEST(UvcDescriptors, TheGuidIsStoredWithItsFirstThreeFieldsLittleEndian) {
  const std::uint8_t stored[16] = {0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,
                                   0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x1D};
  auto bytes = CameraDescriptors({VideoFunctionSpec{}}, false);
  // The extension unit's GUID as a camera stores it sits in the bytes.
  const auto at = std::search(bytes.begin(), bytes.end(), std::begin(stored), std::end(stored));
  ASSERT_NE(at, bytes.end());
  const auto vc = FindVideoControlInterface(bytes, 0);
  ASSERT_TRUE(vc);
  EXPECT_EQ(vc->nodes[2].guid.ToString(), "{63610682-5070-49AB-B8CC-B3855E8D221D}");
}

TEST(UvcDescriptors, TwoVideoControlInterfacesKeepTheirOwnUnits) {
  VideoFunctionSpec rgb;
  VideoFunctionSpec ir;
  ir.controlInterface = 4;
  ir.bcdUvc = 0x0110;
  // Unit 6 has an empty GUID and no control bytes, so its bmControls stays empty.
  ir.units = {ExtensionUnitSpec{5, XU_PROPERTY_SET_B, {0x01}}, ExtensionUnitSpec{6, {}, {}}};
  const auto bytes = CameraDescriptors({rgb, ir});
  const auto interfaces = ParseVideoControlInterfaces(bytes);
  ASSERT_TRUE(interfaces);
  ASSERT_EQ(interfaces->size(), 2u);
  EXPECT_EQ((*interfaces)[1].number, 4);
  // bcdUvc 0x0110 prints as "1.10".
  EXPECT_EQ(UvcVersionText((*interfaces)[1].bcdUvc), "1.10");
  EXPECT_EQ(Shape((*interfaces)[1]),
            (std::vector<std::string>{"input-terminal:1", "processing-unit:2", "extension-unit:5",
                                      "extension-unit:6", "output-terminal:4"}));
  EXPECT_EQ((*interfaces)[1].nodes[2].guid, XU_PROPERTY_SET_B);
  EXPECT_TRUE((*interfaces)[1].nodes[3].bmControls.empty());

  const auto second = FindVideoControlInterface(bytes, 4);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->nodes[2].id, 5);
  const auto first = FindVideoControlInterface(bytes, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->nodes[2].guid, XU_PROPERTY_SET_A);
  // Interface 2 belongs to the audio function.
  EXPECT_FALSE(FindVideoControlInterface(bytes, 2)) << "the audio interface is no VideoControl one";
}

TEST(UvcDescriptors, BytesThatAreNoDescriptorSetAreRefused) {
  // Empty bytes, a device descriptor cut after two bytes, bytes whose first length field is zero,
  // and a set that does not open with a device descriptor.
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {0x12, 0x01},
      std::vector<std::uint8_t>(64, 0),
      {0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0xFA, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& bytes : cases) {
    EXPECT_FALSE(ParseVideoControlInterfaces(bytes)) << bytes.size();
  }
  // A device descriptor alone is a set without interfaces.
  const auto set = CameraDescriptors({});
  // The first 18 bytes are the device descriptor on its own, which parses to an empty list rather
  // than a failure.
  const auto alone = ParseVideoControlInterfaces(std::span(set).first(18));
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->empty());
}

// Every prefix of a real set parses to a prefix of the whole result: a cut
// never invents a node or reads past the end (the sanitizer build watches
// the reads).
TEST(UvcDescriptors, EveryTruncationGivesAPrefixOfTheTopology) {
  VideoFunctionSpec ir;
  ir.controlInterface = 4;
  const auto bytes = CameraDescriptors({VideoFunctionSpec{}, ir});
  const auto whole = ParseVideoControlInterfaces(bytes);
  ASSERT_TRUE(whole);
  // Starts at 18 because anything shorter lacks a whole device descriptor and is refused.
  for (std::size_t size = 18; size <= bytes.size(); ++size) {
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(size));
    const auto part = ParseVideoControlInterfaces(cut);
    ASSERT_TRUE(part) << size;
    ASSERT_LE(part->size(), whole->size()) << size;
    for (std::size_t i = 0; i < part->size(); ++i) {
      const auto shape = Shape((*part)[i]);
      const auto full = Shape((*whole)[i]);
      ASSERT_LE(shape.size(), full.size()) << size;
      // Each cut interface's nodes must equal the first nodes of the whole one.
      EXPECT_TRUE(std::equal(shape.begin(), shape.end(), full.begin())) << size;
    }
  }
}

// Length fields that lie: each ends its interface with the nodes read
// before it, and later interfaces are still found where the walk can go on.
TEST(UvcDescriptors, HostileLengthsEndTheInterfaceWithWhatWasRead) {
  const auto base = CameraDescriptors({VideoFunctionSpec{}}, false);
  // Finds the first class-specific interface descriptor (0x24) with the extension-unit subtype
  // (0x06); 0 stands for not found, since no match can start at byte 0.
  const auto xuAt = [&] {
    for (std::size_t i = 0; i + 2 < base.size(); ++i) {
      if (base[i + 1] == 0x24 && base[i + 2] == 0x06) return i;
    }
    return std::size_t{0};
  }();
  ASSERT_NE(xuAt, 0u);
  const std::vector<std::string> beforeXu = {"input-terminal:1", "processing-unit:2"};
  struct Case {
    const char* name;
    // With one input pin, bNrInPins sits at 21 and bControlSize at 23, after the 16-byte GUID and
    // bNumControls.
    std::size_t offset;  // from the extension unit's first byte
    std::uint8_t value;
    std::vector<std::string> shape;
  };
  const Case cases[] = {
      {"bNrInPins past the descriptor", 21, 0xFF, beforeXu},
      {"bControlSize past the descriptor", 23, 0xFF, beforeXu},
      {"bLength too short for the GUID", 0, 0x08, beforeXu},
      {"bLength of zero", 0, 0x00, beforeXu},
      {"bLength of one", 0, 0x01, beforeXu},
      {"bLength past the end of the data", 0, 0xFF, beforeXu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = base;
    // Each case changes a single byte of an otherwise valid set, so any lost nodes come from that
    // byte alone.
    bytes[xuAt + c.offset] = c.value;
    const auto interfaces = ParseVideoControlInterfaces(bytes);
    ASSERT_TRUE(interfaces);
    ASSERT_EQ(interfaces->size(), 1u);
    EXPECT_EQ(Shape((*interfaces)[0]), c.shape);
  }
}

TEST(UvcDescriptors, OnlyTheFirstConfigurationCounts) {
  auto bytes = CameraDescriptors({VideoFunctionSpec{}}, false);
  // Everything after the 18-byte device descriptor, appended again as a second configuration with
  // the same interfaces, which must not be counted twice.
  const std::vector<std::uint8_t> config(bytes.begin() + 18, bytes.end());
  bytes.insert(bytes.end(), config.begin(), config.end());
  const auto interfaces = ParseVideoControlInterfaces(bytes);
  ASSERT_TRUE(interfaces);
  EXPECT_EQ(interfaces->size(), 1u);
}

}  // namespace
}  // namespace torvane::linux_devices
