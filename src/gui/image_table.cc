/*
 * Draws the image list as a sortable Dear ImGui table, and the tooltip of the row under the
 * pointer. In a frame, draw_image_table measures stale texts, sets up the columns, takes over a
 * header click's sort, then draws the rows that `ui.view` names as indices into `ui.rows`. That
 * order matters: sorting rebuilds the view, so positions are looked up after it. Selection and
 * hover go back into `Ui`, while a double-click is handed out through `boot_id`, so `ui.rows`
 * stays unchanged during drawing. draw_hovered_row_tooltip reads `ui.hovered_row` and so comes
 * after the table.
 */
#include "gui/image_table.h"

#include <algorithm>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/text.h"
#include "catalog/catalog.h"
#include "gui/cell_text.h"
#include "gui/colors.h"
#include "gui/progress_bar.h"
#include "gui/ui.h"

namespace {

// In the order of SortKey's values 0 to 3, since apply_sort_specs casts a column index straight to
// a SortKey.
const char* const kColumns[] = {"Image", "Version", "Size", "Status"};

bool task_running(const Ui& ui) { return ui.task != TaskKind::idle; }

float text_width(const std::string& text) {
  return ImGui::CalcTextSize(text.c_str(), text.c_str() + text.size()).x;
}

// A partial download and a downloaded image with saved state get texts of their own. measure_texts
// calls this too, so the column is sized for what the cell draws.
std::string status_cell_text(const CatalogRow& row) {
  if (row.status == RowStatus::not_downloaded && row.partial_bytes > 0) {
    return "Download paused (" + format_size(row.partial_bytes) + ")";
  }
  if (row.status == RowStatus::downloaded) {
    return row.has_state ? "Downloaded (changed)" : "Downloaded";
  }
  return status_text(row.status);
}

ImVec4 status_cell_color(const CatalogRow& row) {
  switch (row.status) {
    case RowStatus::update_available:
      return kWarning;
    case RowStatus::not_downloaded:
    case RowStatus::no_longer_published:
      return kMuted;
    default:
      return ImGui::GetStyleColorVec4(ImGuiCol_Text);
  }
}

// Measured once per change of the rows, over all of them, so that filtering moves no column.
void measure_texts(Ui& ui) {
  // Starts from zero so that columns can narrow again when long texts leave the list.
  ui.label_width = ui.version_width = ui.status_width = 0.0f;
  for (const CatalogRow& row : ui.rows) {
    ui.label_width = std::max(ui.label_width, text_width(row.entry.label));
    ui.version_width = std::max(ui.version_width, text_width(row.entry.version));
    ui.status_width = std::max(ui.status_width, text_width(status_cell_text(row)));
  }
  ui.widths_stale = false;
}

// The width column `c` asks for: its widest text or its header with the sort arrow.
float column_need(const Ui& ui, int c) {
  const float header = ImGui::CalcTextSize(kColumns[c]).x + ImGui::GetFontSize() +
                       ImGui::GetStyle().ItemInnerSpacing.x;
  float text = ui.label_width;
  if (c == 1) text = std::max(ui.version_width, ImGui::CalcTextSize("-").x);
  // A fixed sample instead of the rows' own sizes, which keeps this width the same whatever the
  // list holds.
  if (c == 2) text = ImGui::CalcTextSize("0000 MB").x;
  if (c == 3) {
    text = ui.status_width;
    if (ui.task == TaskKind::fetching) {
      // The cell holds a progress bar while a download runs, so it asks for a wide sample of the
      // bar's text plus the padding at both ends. This leaves less room for the Image column in
      // setup_columns.
      text = std::max(text, ImGui::CalcTextSize("100%  1023 MB / 1023 MB").x +
                                2.0f * ImGui::GetStyle().FramePadding.x);
    }
  }
  return std::max(header, text);
}

// The Image column gets what its labels need while the other columns keep what theirs need;
// set again only when that changes, so that a width dragged by the user stays.
void setup_columns(Ui& ui, float table_width) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float per_column = 2.0f * style.CellPadding.x + 1.0f;
  float others = 0.0f;
  for (int c = 1; c < 4; ++c) others += column_need(ui, c) + per_column;
  // What is left for the Image column. With a table 800 wide, others at 300, per_column 9 and a
  // scrollbar of 14, room is 475; a widest label of 200 then gives 200, one of 600 gives 475.
  float room = table_width - others - per_column - style.ScrollbarSize - 2.0f;
  float image = std::clamp(room, ImGui::GetFontSize() * 4.0f, std::max(ui.label_width, 1.0f));
  // No frozen column and one frozen row: the header stays in sight while the rows scroll.
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn(kColumns[0], ImGuiTableColumnFlags_WidthFixed, image);
  ImGui::TableSetupColumn(kColumns[1], ImGuiTableColumnFlags_WidthFixed, column_need(ui, 1));
  ImGui::TableSetupColumn(kColumns[2], ImGuiTableColumnFlags_WidthFixed, column_need(ui, 2));
  ImGui::TableSetupColumn(kColumns[3], ImGuiTableColumnFlags_WidthStretch, 1.0f);
  // Dear ImGui takes the width given to TableSetupColumn only when the table is first set up, so a
  // later change needs TableSetColumnWidth. The comparison is with the width last applied, not
  // with the column's present one, which is why a dragged width survives.
  if (ImGui::GetCurrentTable()->IsInitializing) {
    ui.applied_label_width = image;
  } else if (image != ui.applied_label_width) {
    ImGui::TableSetColumnWidth(0, image);
    ui.applied_label_width = image;
  }
}

// A header click sorts; a third click reverses again instead of going back to the catalog's
// order, which only a window that was never sorted shows.
void apply_sort_specs(Ui& ui) {
  ImGuiTableSortSpecs* specs = ImGui::TableGetSortSpecs();
  if (!specs || !specs->SpecsDirty) return;
  // Dear ImGui leaves clearing this flag to the caller; left set, it would have the view rebuilt
  // every frame.
  specs->SpecsDirty = false;
  // With SortTristate a third click yields no specs. After Size descending, the key stays Size,
  // the order becomes ascending, and the header's arrow is set to match.
  if (specs->SpecsCount == 0) {
    if (ui.sort_key == SortKey::catalog) return;
    ui.sort_descending = false;
    ImGui::TableSetColumnSortDirection(static_cast<int>(ui.sort_key), ImGuiSortDirection_Ascending,
                                       false);
  } else {
    ui.sort_key = static_cast<SortKey>(specs->Specs[0].ColumnIndex);
    ui.sort_descending = specs->Specs[0].SortDirection == ImGuiSortDirection_Descending;
  }
  update_view(ui);
}

void draw_status_cell(Ui& ui, const CatalogRow& row) {
  if (is_being_downloaded(ui, row)) {
    draw_progress_bar(ui);
    return;
  }
  ImGui::PushStyleColor(ImGuiCol_Text, status_cell_color(row));
  draw_cell_text(status_cell_text(row));
  ImGui::PopStyleColor();
}

// The selectable has an id of its own and the label is drawn apart from it, so that a label
// containing "##" is shown whole.
void draw_image_cell(Ui& ui, int i, std::string& boot_id) {
  const CatalogRow& row = ui.rows[i];
  // "##row" is the same label in each row, so the pushed image id tells the rows apart, and it
  // stays with the image when sorting moves it.
  ImGui::PushID(row.entry.id.c_str());
  bool selected = row.entry.id == ui.selected_id;
  const ImGuiSelectableFlags select_flags = ImGuiSelectableFlags_SpanAllColumns |
                                            ImGuiSelectableFlags_AllowDoubleClick |
                                            ImGuiSelectableFlags_AllowItemOverlap;
  ImGui::PushStyleColor(ImGuiCol_Header, kSelectedRow);
  // A selected row keeps its colour under the pointer.
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, selected ? kSelectedRow : kHoveredRow);
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, kSelectedRow);
  // The selectable spans the row and moves the cursor, so the label returns to this x and is drawn
  // over it.
  float x = ImGui::GetCursorPosX();
  if (ImGui::Selectable("##row", selected, select_flags)) {
    ui.selected_id = row.entry.id;
    ui.selected_index = i;
    // While a task runs, a double-click only selects. The id is passed out rather than booted
    // here, because boot may rebuild `ui.rows`, which `row` refers to.
    if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && !task_running(ui)) {
      boot_id = row.entry.id;
    }
  }
  ImGui::PopStyleColor(3);
  // Asks about the last item drawn, so it must come before the label.
  if (ImGui::IsItemHovered()) ui.hovered_row = i;
  // Works once: with the flag left set, the list would jump back whenever the user scrolled away.
  if (selected && ui.scroll_to_selected) {
    ImGui::SetScrollHereY(0.5f);
    ui.scroll_to_selected = false;
  }
  ImGui::PopID();
  ImGui::SameLine();
  ImGui::SetCursorPosX(x);
  draw_cell_text(row.entry.label);
}

void draw_row(Ui& ui, int i, std::string& boot_id) {
  const CatalogRow& row = ui.rows[i];
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  draw_image_cell(ui, i, boot_id);
  ImGui::TableNextColumn();
  draw_cell_text(row.entry.version.empty() ? "-" : row.entry.version);
  ImGui::TableNextColumn();
  draw_cell_text(row.entry.size == 0 ? "-" : format_size(row.entry.size));
  ImGui::TableNextColumn();
  draw_status_cell(ui, row);
}

// Across the whole table, not just the first column.
void draw_no_match_row(const Ui& ui) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImVec2 pos = ImGui::GetWindowPos();
  ImVec2 size = ImGui::GetWindowSize();
  // `false` replaces the cell's clip rectangle instead of intersecting with it; otherwise the
  // sentence would be cut at the edge of the Image column.
  ImGui::PushClipRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), false);
  // The built-in font has no curly quotes.
  const std::string text = "No image matches \"" + std::string(ui.filter_text) + "\".";
  ImGui::PushStyleColor(ImGuiCol_Text, kMuted);
  ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopClipRect();
}

}  // namespace

void draw_image_table(Ui& ui, float height, std::string& boot_id) {
  if (ui.widths_stale) measure_texts(ui);
  // Forgotten at the start of each frame; the row under the pointer sets it again when drawn.
  ui.hovered_row = -1;
  const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH |
                                ImGuiTableFlags_BordersOuter | ImGuiTableFlags_ScrollY |
                                ImGuiTableFlags_Resizable | ImGuiTableFlags_Sortable |
                                ImGuiTableFlags_SortTristate;
  const float width = ImGui::GetContentRegionAvail().x;
  // No EndTable on this path: Dear ImGui wants it only after BeginTable has returned true.
  if (!ImGui::BeginTable("images", 4, flags, ImVec2(0.0f, height))) return;
  setup_columns(ui, width);
  apply_sort_specs(ui);
  ImGui::TableHeadersRow();
  // With no rows at all the filter has hidden nothing, so the message stays away.
  if (ui.view.empty() && !ui.rows.empty()) draw_no_match_row(ui);
  // Only the visible rows are drawn; a row to be scrolled to is drawn wherever it is.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(ui.view.size()));
  int scroll_row = ui.scroll_to_selected ? selected_view_position(ui) : -1;
  // Must come before the first Step. The clipper would skip a row out of sight, and
  // draw_image_cell could then not scroll to it. Position 40 forces the range 40 to 41, its end
  // excluded.
  if (scroll_row >= 0) clipper.ForceDisplayRangeByIndices(scroll_row, scroll_row + 1);
  while (clipper.Step()) {
    for (int k = clipper.DisplayStart; k < clipper.DisplayEnd; ++k) {
      draw_row(ui, ui.view[k], boot_id);
    }
  }
  ImGui::EndTable();
}

void draw_hovered_row_tooltip(Ui& ui) {
  // The index dates from the drawing of the table, so it is checked against the rows as they are
  // now.
  if (ui.hovered_row < 0 || ui.hovered_row >= static_cast<int>(ui.rows.size())) return;
  const CatalogRow& row = ui.rows[ui.hovered_row];
  ImGui::BeginTooltip();
  // Takes the label as plain text, so a "%" in it is not read as a format.
  ImGui::TextUnformatted(row.entry.label.c_str(), row.entry.label.c_str() + row.entry.label.size());
  ImGui::Text("id: %s", row.entry.id.c_str());
  ImGui::Text("version: %s", row.entry.version.empty() ? "-" : row.entry.version.c_str());
  ImGui::EndTooltip();
}
