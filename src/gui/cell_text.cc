#include "gui/cell_text.h"

#include <imgui.h>

namespace {

// The built-in font has no "…" glyph.
const char kEllipsis[] = "...";

float text_width(const char* begin, const char* end) {
  return ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, 0.0f, begin, end).x;
}

}  // namespace

std::string fit_text(const std::string& text, float width) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (text_width(begin, end) <= width) return text;
  float room = width - text_width(kEllipsis, kEllipsis + sizeof(kEllipsis) - 1);
  const char* cut = begin;
  // The font stops before the first character that would not fit, so `cut` is a boundary.
  if (room > 0.0f) {
    ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), room, 0.0f, begin, end, &cut);
  }
  while (cut > begin && cut[-1] == ' ') --cut;
  return std::string(begin, cut) + kEllipsis;
}

void draw_cell_text(const std::string& text) {
  std::string shown = fit_text(text, ImGui::GetContentRegionAvail().x);
  ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
}
