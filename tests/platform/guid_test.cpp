/*
 * Checks the GUID type against published identifiers: one constant is converted to its 16-byte
 * form and back, and every shared constant is compared with its braced upper-case text, so a wrong
 * digit in any of them fails a test.
 */
#include <gtest/gtest.h>

#include "platform/guid.h"

namespace torvane {
namespace {

TEST(Guid, BytesFollowThePublishedLayout) {
  const auto bytes = KSNODETYPE_DEV_SPECIFIC.Bytes();
  // The first three fields are stored little-endian and the last eight bytes in order: 941C7AC0
  // becomes C0 7A 1C 94, C559 becomes 59 C5 and 11D0 becomes D0 11.
  const std::array<std::uint8_t, 16> expected = {0xC0, 0x7A, 0x1C, 0x94, 0x59, 0xC5, 0xD0, 0x11,
                                                 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1};
  EXPECT_EQ(bytes, expected);
  // FromBytes reads that same layout, so it undoes Bytes.
  EXPECT_EQ(Guid::FromBytes(bytes.data()), KSNODETYPE_DEV_SPECIFIC);
  EXPECT_EQ(XU_PROPERTY_SET_A.ToString(), "{63610682-5070-49AB-B8CC-B3855E8D221D}");
}

// Every identifier the system hands to the platform, as published. Written
// out as text so that a slip in a shared constant cannot hide.
TEST(Guid, IdentifiersAsPublished) {
  const struct {
    const Guid& guid;
    const char* text;
  } cases[] = {
      {KSNODETYPE_DEV_SPECIFIC, "{941C7AC0-C559-11D0-8A2B-00A0C9255AC1}"},
      {XU_PROPERTY_SET_A, "{63610682-5070-49AB-B8CC-B3855E8D221D}"},
      {XU_PROPERTY_SET_B, "{7D5A1D99-5B32-428B-8CAD-671B8A65F37A}"},
      {IID_IKsControl, "{28F54685-06FD-11D2-B27A-00A0C9223196}"},
      {IID_IKsTopologyInfo, "{720D4AC0-7533-11D0-A5D6-28DB04C10000}"},
      {IID_IVendorTunnel, "{755742BA-C3AD-450A-BF7B-8E4F9D20A830}"},
      {IID_IBaseFilter, "{56A86895-0AD4-11CE-B03A-0020AF0BA770}"},
      {IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
      {CLSID_SystemDeviceEnum, "{62BE5D10-60EB-11D0-BD3B-00A0C911CE86}"},
      {IID_ICreateDevEnum, "{29840822-5B84-11D0-BD3B-00A0C911CE86}"},
      {CLSID_VideoInputDeviceCategory, "{860BB310-5D01-11D0-BD3B-00A0C911CE86}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.guid.ToString(), c.text);
}

}  // namespace
}  // namespace torvane
