/*
 * Filters and sorts the catalog's rows as a list of indices, leaving the rows themselves in place.
 * make_row_view folds the filter once, keeps the positions that match and sorts them with
 * row_before, which picks the comparison for the key. Folding covers ASCII letters alone, in
 * matching as in ordering.
 */
#include "gui/row_view.h"

#include <algorithm>
#include <cstddef>

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds `text` as it goes but takes the needle as it is, so a needle with a capital letter left in
// it would never match.
bool contains_folded(const std::string& text, const std::string& folded_needle) {
  auto same = [](char a, char b) { return fold(a) == b; };
  return std::search(text.begin(), text.end(), folded_needle.begin(), folded_needle.end(), same) !=
         text.end();
}

// Rows the user sees as alike sort together: installed first, then what can be fetched.
int status_rank(const CatalogRow& row) {
  switch (row.status) {
    case RowStatus::downloaded:
      return row.has_state ? 1 : 0;
    case RowStatus::update_available:
      return 2;
    case RowStatus::not_downloaded:
      return row.partial_bytes > 0 ? 3 : 4;
    case RowStatus::no_longer_published:
      return 5;
  }
  return 6;
}

bool label_before(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return fold(x) < fold(y); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares the digit runs starting at `i` in `a` and `j` in `b` as numbers and moves past them;
// negative, zero or positive.
int compare_numbers(const std::string& a, size_t& i, const std::string& b, size_t& j) {
  while (i < a.size() && a[i] == '0') ++i;
  while (j < b.size() && b[j] == '0') ++j;
  // Leading zeros are skipped by now, so "007" equals "7" and a run of zeros counts as empty.
  size_t i0 = i, j0 = j;
  while (i < a.size() && is_digit(a[i])) ++i;
  while (j < b.size() && is_digit(b[j])) ++j;
  // Without leading zeros the longer run is the larger number, and runs of equal length compare as
  // text. Nothing is converted, so long runs cannot overflow.
  if (i - i0 != j - j0) return i - i0 < j - j0 ? -1 : 1;
  return a.compare(i0, i - i0, b, j0, j - j0);
}

std::string folded(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), fold);
  return text;
}

bool matches_folded(const CatalogRow& row, const std::string& needle) {
  if (needle.empty()) return true;
  const IndexEntry& e = row.entry;
  return contains_folded(e.label, needle) || contains_folded(e.id, needle) ||
         contains_folded(e.version, needle) || contains_folded(e.channel, needle);
}

bool row_before(const CatalogRow& a, const CatalogRow& b, SortKey key) {
  switch (key) {
    case SortKey::label:
      return label_before(a.entry.label, b.entry.label);
    case SortKey::version:
      return version_before(a.entry.version, b.entry.version);
    case SortKey::size:
      return a.entry.size < b.entry.size;
    case SortKey::status:
      return status_rank(a) < status_rank(b);
    case SortKey::catalog:
      break;
  }
  return false;
}

}  // namespace

// Walks both texts together. For "2.9" and "2.10" the 2 and the dot match, then one digit stands
// against two, so "2.9" comes first.
bool version_before(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      int c = compare_numbers(a, i, b, j);
      if (c != 0) return c < 0;
      continue;
    }
    if (fold(a[i]) != fold(b[j])) return fold(a[i]) < fold(b[j]);
    ++i;
    ++j;
  }
  // One text has run out, and the one with less left comes first: "1.2" before "1.2.1", with 0
  // against 2 characters left.
  return a.size() - i < b.size() - j;
}

bool row_matches(const CatalogRow& row, const std::string& text) {
  return matches_folded(row, folded(text));
}

std::vector<int> make_row_view(const std::vector<CatalogRow>& rows, const std::string& filter,
                               SortKey key, bool descending) {
  std::vector<int> view;
  view.reserve(rows.size());
  const std::string needle = folded(filter);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (matches_folded(rows[i], needle)) view.push_back(static_cast<int>(i));
  }
  if (key == SortKey::catalog) return view;
  // Descending swaps the arguments instead of negating the result. Negation would put equal rows
  // before each other, which std::stable_sort does not allow, and equal rows would lose the
  // catalog's order.
  std::stable_sort(view.begin(), view.end(), [&](int a, int b) {
    return descending ? row_before(rows[b], rows[a], key) : row_before(rows[a], rows[b], key);
  });
  return view;
}
