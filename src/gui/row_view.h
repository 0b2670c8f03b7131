#pragma once

#include <string>
#include <vector>

#include "catalog/catalog.h"

// The columns the table sorts by, in the table's order.
enum class SortKey : int { catalog = -1, label = 0, version = 1, size = 2, status = 3 };

// Whether `row` shows under the filter `text`: a case-blind substring of its label, id, version
// or channel. An empty filter lets every row through.
bool row_matches(const CatalogRow& row, const std::string& text);

// Positions in `rows` of the rows that match `filter`, ordered by `key` (reversed with
// `descending`); rows that compare equal keep the catalog's order.
std::vector<int> make_row_view(const std::vector<CatalogRow>& rows, const std::string& filter,
                               SortKey key, bool descending);

// Orders version texts with their runs of digits compared as numbers: "2.10" after "2.9".
bool version_before(const std::string& a, const std::string& b);
