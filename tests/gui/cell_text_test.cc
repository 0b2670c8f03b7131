/*
 * Checks fit_text against widths measured with the same ImGui font that it has to fit. Each test
 * opens a FontFrame first, since measuring needs a current context, a built font and a started
 * frame. One test compares a table of exact results, the other sweeps the width pixel by pixel
 * over multi-byte text.
 */
#include "gui/cell_text.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <string>

namespace {

// A context with the built-in font, inside a frame, so that texts can be measured.
struct FontFrame {
  FontFrame() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800.0f, 600.0f);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Asking for the pixels builds the font atlas, which NewFrame needs; the pixels themselves are
    // not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ImGui::NewFrame();
  }
  ~FontFrame() {
    ImGui::EndFrame();
    ImGui::DestroyContext();
  }
};

float width_of(const std::string& text) {
  return ImGui::GetFont()
      ->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, 0.0f, text.data(), text.data() + text.size())
      .x;
}

// UTF-8 continuation bytes have the form 10xxxxxx: 0xa9 masked with 0xc0 gives 0x80, while the
// lead byte 0xc3 gives 0xc0.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

TEST(FitText, WholeWhenItFitsOtherwiseCutWithDotsWithinTheWidth) {
  FontFrame frame;
  const std::string long_label = "Alpha Linux 2024.1 (long term support)";
  const float full = width_of(long_label);
  const struct {
    std::string text;
    float width;
    const char* expected;  // null: only the general rules below
  } cases[] = {
      {long_label, full, "Alpha Linux 2024.1 (long term support)"},
      {long_label, full + 50.0f, "Alpha Linux 2024.1 (long term support)"},
      {long_label, width_of("Alpha Linux...") + 0.5f, "Alpha Linux..."},
      // The blank before the cut goes, so the dots follow the word.
      {long_label, width_of("Alpha Linux ...") + 0.5f, "Alpha Linux..."},
      {long_label, full - 1.0f, nullptr},
      {long_label, 1.0f, "..."},
      {"", 0.0f, ""},
      {"Alpha ## beta", width_of("Alpha ## beta"), "Alpha ## beta"},
  };
  for (const auto& c : cases) {
    std::string shown = fit_text(c.text, c.width);
    if (c.expected) {
      EXPECT_EQ(c.expected, shown) << c.width;
    }
    if (shown != c.text) {
      EXPECT_EQ("...", shown.substr(shown.size() - 3)) << shown;
      EXPECT_EQ(0u, c.text.find(shown.substr(0, shown.size() - 3))) << shown;
      // Bare dots are exempt from the width rule: at width 1 they come back although they are
      // wider.
      if (shown != "...") {
        EXPECT_LE(width_of(shown), c.width) << shown;
      }
    }
  }
}

TEST(FitText, NeverCutsInsideAUtf8Character) {
  FontFrame frame;
  // Two-, three- and four-byte characters; the built-in font draws them as its fallback glyph.
  const std::string text = "\xc3\xa9t\xc3\xa9 \xe2\x82\xac\xe2\x82\xac \xf0\x9f\x90\xa6 image";
  for (float width = 1.0f; width < width_of(text); width += 1.0f) {
    std::string shown = fit_text(text, width);
    // The subtraction below is unsigned and would wrap on a text shorter than the dots.
    ASSERT_GE(shown.size(), 3u);
    size_t kept = shown.size() - 3;
    ASSERT_EQ(text.substr(0, kept), shown.substr(0, kept)) << width;
    EXPECT_TRUE(kept == text.size() || !is_continuation_byte(text[kept])) << width;
  }
}
