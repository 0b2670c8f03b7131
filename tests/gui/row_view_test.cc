/*
 * Checks how the catalog table is sorted and filtered. make_row_view leaves the rows alone and
 * returns indices into them; ids() turns those back into entry ids, so an expected order reads as
 * a list of letters. The tests of sorting and filtering share the rows in kRows, so a changed row
 * can alter the expectations of both.
 */
#include "gui/row_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CatalogRow row(const char* id, const char* label, const char* version, uint64_t size,
               RowStatus status, const char* channel = "") {
  CatalogRow r;
  r.entry.id = id;
  r.entry.label = label;
  r.entry.version = version;
  r.entry.size = size;
  r.entry.channel = channel;
  r.status = status;
  return r;
}

std::vector<std::string> ids(const std::vector<CatalogRow>& rows, const std::vector<int>& view) {
  std::vector<std::string> out;
  for (int i : view) out.push_back(rows[i].entry.id);
  return out;
}

// Labels mix upper and lower case, "1.10" sorts before "1.9" as plain text, and "b" and "e" differ
// only in channel, so they tie in each sorted column.
const std::vector<CatalogRow> kRows = {
    row("a", "Charlie", "1.10", 2000, RowStatus::downloaded),
    row("b", "alpha", "1.9", 1000, RowStatus::not_downloaded, "edge"),
    row("c", "Delta", "2.0", 500, RowStatus::update_available),
    row("d", "bravo", "0.5", 3000, RowStatus::no_longer_published),
    row("e", "alpha", "1.9", 1000, RowStatus::not_downloaded),  // ties keep the catalog's order
};

}  // namespace

// Descending is not the ascending list reversed: "b" stays before "e" both ways.
TEST(RowView, SortsByEachColumnBothWaysKeepingTiesInCatalogOrder) {
  const struct {
    SortKey key;
    bool descending;
    std::vector<std::string> order;
  } cases[] = {
      {SortKey::catalog, false, {"a", "b", "c", "d", "e"}},
      {SortKey::label, false, {"b", "e", "d", "a", "c"}},
      {SortKey::label, true, {"c", "a", "d", "b", "e"}},
      {SortKey::version, false, {"d", "b", "e", "a", "c"}},
      {SortKey::version, true, {"c", "a", "b", "e", "d"}},
      {SortKey::size, false, {"c", "b", "e", "a", "d"}},
      {SortKey::size, true, {"d", "a", "b", "e", "c"}},
      {SortKey::status, false, {"a", "c", "b", "e", "d"}},
      {SortKey::status, true, {"d", "b", "e", "c", "a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.order, ids(kRows, make_row_view(kRows, "", c.key, c.descending)))
        << static_cast<int>(c.key) << (c.descending ? " descending" : "");
  }
}

// "d" finds "b" by its channel, "c" by its label and "d" by its id. Row "a" stays out, so the
// status "downloaded" is not searched.
TEST(RowView, FilterIsACaseBlindSubstringOfLabelIdVersionOrChannel) {
  const struct {
    const char* filter;
    std::vector<std::string> shown;
  } cases[] = {
      {"", {"a", "b", "c", "d", "e"}},
      {"ALPHA", {"b", "e"}},
      {"lt", {"c"}},
      {"1.", {"a", "b", "e"}},
      {"EDGE", {"b"}},
      {"d", {"b", "c", "d"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown, ids(kRows, make_row_view(kRows, c.filter, SortKey::catalog, false)))
        << c.filter;
  }
}

TEST(RowView, VersionsCompareTheirNumbersAsNumbers) {
  EXPECT_TRUE(version_before("1.9", "1.10"));
  // "01" equals "1" as a number, so the extra part decides.
  EXPECT_TRUE(version_before("2024.1", "2024.01.1"));
  EXPECT_TRUE(version_before("1.0", "1.0.1"));
  // Letters compare without regard to case; by byte value "RC" would come first.
  EXPECT_TRUE(version_before("1.0-beta", "1.0-RC"));
  EXPECT_FALSE(version_before("10", "9"));
  // Equal versions are not before each other, as a sort's comparison requires.
  EXPECT_FALSE(version_before("1.0", "1.0"));
}
