/*
 * Checks the chip-family table from ChipFamilies against an expected row per family, field by
 * field, and checks that TraitsFor, FamilyName and ChipSelectLevelFor agree with that table. For
 * FamilyUnknown, these three return null, "unknown" and 0. A second test goes through all 256 chip
 * IDs. Each single-family filter must admit exactly the IDs whose high four bits match its family,
 * AnyFamily must admit every ID, and the out-of-range values 100 and 106 must admit none.
 */
#include "channel/chip_family.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace torvane {
namespace {

// The family table against the values written down for each family, field
// by field, so that an edited row shows here before it shows on a camera.
TEST(ChipFamilyTable, EveryRowHoldsItsFamilysFacts) {
  // versionLowByteOffset is optional because the 6x and 9x rows have none, and validMarker is a
  // vector because the Ax marker is two bytes long.
  struct Row {
    ChipFamily family;
    const char* name;
    std::uint8_t chipIdHighBits;
    FamilyFilter filter;
    std::uint8_t chipSelectLevel;
    std::uint32_t flashTypeOffset;
    std::uint32_t versionWordOffset;
    std::optional<std::uint32_t> versionLowByteOffset;
    bool usesProjectCode;
    std::uint8_t pendingMarker;
    std::vector<std::uint8_t> validMarker;
    bool axDownload;
    bool updatable;
  };
  const Row expected[] = {
      {Family6x, "6x", 0x60, Only6x, 2, 0xC006, 0x800C, std::nullopt, true, 0xF5, {0x55}, false, false},
      {Family9x, "9x", 0x90, Only9x, 2, 0xC006, 0x800C, std::nullopt, true, 0xF5, {0x55}, false, false},
      {Family8x, "8x", 0x80, Only8x, 0, 0x501F, 0xB70E, 0xDB40, false, 0xF5, {0x55}, false, true},
      {FamilyAx, "Ax", 0xA0, OnlyAx, 0, 0x6010, 0x678E, 0x6040, false, 0xF9, {0x89, 0x16}, true, true},
  };
  // Rows are matched by index, so the table's order must stay 6x, 9x, 8x, Ax; the size check comes
  // first so the indexing below stays in bounds.
  const auto table = ChipFamilies();
  ASSERT_EQ(table.size(), std::size(expected));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ChipFamilyTraits& row = table[i];
    const Row& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(row.family, e.family);
    EXPECT_STREQ(row.name, e.name);
    EXPECT_EQ(row.chipIdHighBits, e.chipIdHighBits);
    EXPECT_EQ(row.filter, e.filter);
    EXPECT_EQ(row.chipSelectLevel, e.chipSelectLevel);
    EXPECT_EQ(row.flashTypeOffset, e.flashTypeOffset);
    EXPECT_EQ(row.versionWordOffset, e.versionWordOffset);
    EXPECT_EQ(row.versionLowByteOffset, e.versionLowByteOffset);
    EXPECT_EQ(row.usesProjectCode, e.usesProjectCode);
    EXPECT_EQ(row.pendingMarker, e.pendingMarker);
    // validMarker is copied into a vector so it compares against the expected bytes whatever
    // container the table holds it in.
    EXPECT_EQ(std::vector<std::uint8_t>(row.validMarker.begin(), row.validMarker.end()),
              e.validMarker);
    EXPECT_EQ(row.axDownload, e.axDownload);
    EXPECT_EQ(row.updatable, e.updatable);
    // TraitsFor must return the address of the table's own row, not a copy of it.
    EXPECT_EQ(TraitsFor(e.family), &row);
    EXPECT_STREQ(FamilyName(e.family), e.name);
    EXPECT_EQ(ChipSelectLevelFor(e.family), e.chipSelectLevel);
  }
  EXPECT_EQ(TraitsFor(FamilyUnknown), nullptr);
  EXPECT_STREQ(FamilyName(FamilyUnknown), "unknown");
  EXPECT_EQ(ChipSelectLevelFor(FamilyUnknown), 0);
}

// Each filter admits exactly its own sixteen chip IDs; AnyFamily admits all
// and a value outside the filters none.
TEST(ChipFamilyTable, FiltersAdmitTheirFamilysIds) {
  // An unsigned counter reaches 0xFF and then stops; a std::uint8_t counter would wrap to 0 and
  // the loop would never end.
  for (unsigned id = 0; id <= 0xFF; ++id) {
    const auto chip = static_cast<std::uint8_t>(id);
    EXPECT_TRUE(FilterAdmits(AnyFamily, chip));
    EXPECT_FALSE(FilterAdmits(100, chip));
    EXPECT_FALSE(FilterAdmits(106, chip));
    EXPECT_EQ(FilterAdmits(Only6x, chip), (id >> 4) == 0x6) << id;
    EXPECT_EQ(FilterAdmits(Only9x, chip), (id >> 4) == 0x9) << id;
    EXPECT_EQ(FilterAdmits(Only8x, chip), (id >> 4) == 0x8) << id;
    EXPECT_EQ(FilterAdmits(OnlyAx, chip), (id >> 4) == 0xA) << id;
  }
}

}  // namespace
}  // namespace torvane
