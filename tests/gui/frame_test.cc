/*
 * Draws the launcher's contents without a display and checks the texts, the table and the
 * selection that result. A test takes a Fixture with six sample rows, sets fields of its Ui or
 * Session as a click or a task would, draws a few frames through HeadlessFrames, then searches the
 * returned text or reads the library's internal table state. Drawing with the text log submits the
 * whole list, so tests about visible rows turn the log off. No task runs behind a Ui here, so a
 * test that sets one puts it back to idle before the Fixture goes.
 */
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "catalog/session.h"
#include "gui/frame.h"
#include "gui/ui.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

const uint64_t kMiB = 1048576;

// Draws the window's contents without a display and captures every text it shows, buttons as
// "[ label ]", through the library's text log. Ending a popup hands the log over as clipboard
// text, so the clipboard is where it is collected.
struct HeadlessFrames {
  // The context has to exist before GetIO is called, and it becomes the current one for the ImGui
  // calls in the tests.
  HeadlessFrames() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name the library neither loads nor saves window settings, so no layout passes
    // from one test to another.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(900.0f, 900.0f);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // NewFrame needs a built font atlas. No renderer asks for it here, so this call builds it and
    // the pixels go unused.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // The callback writes through this address, so the object must stay where it was constructed.
    io.ClipboardUserData = &log;
    io.SetClipboardTextFn = [](void* user_data, const char* text) {
      *static_cast<std::string*>(user_data) += text;
    };
  }
  ~HeadlessFrames() { ImGui::DestroyContext(); }

  // Windows and tables settle their sizes in the first frames, so only the last one is read.
  std::string draw(Ui& ui, int frames = 3, bool log_texts = true) {
    for (int i = 0; i < frames; ++i) {
      // The library expects a positive time step once frames follow one another; this stands for
      // 60 frames a second.
      ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("launcher", nullptr, ImGuiWindowFlags_NoTitleBar);
      // The callback appends, so the text is cleared in each round. With log_texts false the
      // result is therefore empty.
      log.clear();
      // Logging starts once the window is open and just before its contents, so the text holds
      // what draw_frame submits.
      if (log_texts && i == frames - 1) ImGui::LogToClipboard();
      draw_frame(ui);
      // Hands over the rest of the log if it is still open; when a popup has already ended it, or
      // none was started, this does nothing.
      ImGui::LogFinish();
      ImGui::End();
      ImGui::Render();
    }
    return log;
  }

  std::string log;
};

// The version and size are the same for each row made here; the tooltip test relies on the
// version.
CatalogRow row(const char* id, const char* label, RowStatus status, bool has_state = false,
               uint64_t partial = 0) {
  CatalogRow r;
  r.entry.id = id;
  r.entry.label = label;
  r.entry.version = "2024.1";
  r.entry.size = 2 * kMiB;
  r.status = status;
  r.has_state = has_state;
  r.partial_bytes = partial;
  return r;
}

// The order of the members matters: ui is built from session and keeps using it, as tests change
// the session afterwards and see the effect in the next frame. The ImGui context is created last
// and destroyed first.
struct Fixture {
  Session session{"", "", HttpOptions()};
  Ui ui{session};
  HeadlessFrames frames;

  Fixture() {
    session.app_version = "0.1.0";
    // "changed" has saved state and "paused" has 5 MiB of an unfinished download; those two values
    // choose the wording in the delete dialog.
    ui.rows = {row("changed", "Changed image", RowStatus::downloaded, true),
               row("plain", "Plain image", RowStatus::downloaded),
               row("paused", "Paused image", RowStatus::not_downloaded, false, 5 * kMiB),
               row("fresh", "Fresh image", RowStatus::not_downloaded),
               row("newer", "Newer image", RowStatus::update_available),
               row("gone", "Gone image", RowStatus::no_longer_published)};
  }
};

bool shows(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(FrameTexts, DialogNamesTheImageAndWhatGoesAway) {
  // The sentence under the question depends on the row: saved state, a partial download or
  // neither. "vanished" has no row, so the dialog falls back to the id as its name and to the
  // plain wording.
  const struct {
    ConfirmKind kind;
    const char* id;
    const char* first;
    const char* second;
    const char* action;
  } cases[] = {
      {ConfirmKind::delete_image, "changed", "Delete \"Changed image\"?",
       "The image and the changes you made in it will be removed.", "[ Delete ]"},
      {ConfirmKind::delete_image, "plain", "Delete \"Plain image\"?",
       "The downloaded image will be removed.", "[ Delete ]"},
      {ConfirmKind::delete_image, "paused", "Delete \"Paused image\"?",
       "The unfinished download will be removed.", "[ Delete ]"},
      {ConfirmKind::delete_image, "vanished", "Delete \"vanished\"?",
       "The downloaded image will be removed.", "[ Delete ]"},
      {ConfirmKind::discard_changes, "changed", "Discard the changes made in \"Changed image\"?",
       "The image goes back to how it was downloaded.", "[ Discard ]"},
      {ConfirmKind::update_image, "newer", "Update \"Newer image\"?",
       "The changes you made in this image will be discarded.", "[ Update ]"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ui.confirm = c.kind;
    f.ui.confirm_id = c.id;
    // A request to open the popup, which drawing takes back; the last check of the loop relies on
    // that.
    f.ui.open_confirm = true;
    std::string text = f.frames.draw(f.ui);
    EXPECT_TRUE(shows(text, c.first)) << c.id << ":\n" << text;
    EXPECT_TRUE(shows(text, c.second)) << c.id << ":\n" << text;
    // One space between the two buttons means that they share a line, the action first.
    EXPECT_TRUE(shows(text, std::string(c.action) + " [ Cancel ]")) << c.id << ":\n" << text;
    EXPECT_FALSE(f.ui.open_confirm);
  }
}

TEST(FrameTexts, StatusCellsAndButtonsFollowTheRows) {
  Fixture f;
  // The buttons below the table belong to the selected row, so an image not yet downloaded offers
  // Download & boot.
  f.ui.selected_id = "fresh";
  std::string text = f.frames.draw(f.ui);
  for (const char* part :
       {"Wrenhollow Emulator 0.1.0", "[ Refresh ]", "Downloaded (changed)", "Plain image",
        "Download paused (5 MB)", "Not downloaded", "Update available", "No longer published",
        "[ Download & boot ] [ Download ] [ Discard changes ] [ Delete ]", "[ Quit ]",
        "SSH to the guest on localhost port"}) {
    EXPECT_TRUE(shows(text, part)) << part << " in:\n" << text;
  }

  f.ui.selected_id = "newer";
  text = f.frames.draw(f.ui);
  EXPECT_TRUE(shows(text, "[ Boot ] [ Update ]")) << text;

  // The row being downloaded shows its bar instead of its status; the others keep theirs.
  f.ui.task = TaskKind::fetching;
  // The download belongs to "paused" while "newer" stays selected. 1 MiB of 4 MiB gives 25%, and
  // the Update button of the selected row makes way for Cancel download.
  f.ui.task_id = "paused";
  f.ui.progress.phase = FetchPhase::downloading;
  f.ui.progress.downloaded = 1 * kMiB;
  f.ui.progress.total = 4 * kMiB;
  f.ui.status_message = "checksum mismatch for the downloaded image";
  text = f.frames.draw(f.ui);
  EXPECT_TRUE(shows(text, "25%  1 MB / 4 MB")) << text;
  EXPECT_FALSE(shows(text, "Download paused")) << text;
  EXPECT_TRUE(shows(text, "[ Boot ] [ Cancel download ] [ Discard changes ]")) << text;
  EXPECT_TRUE(shows(text, "checksum mismatch for the downloaded image")) << text;
  f.ui.task = TaskKind::idle;  // no thread runs behind this one
}

TEST(FrameTexts, HeaderAndEmptyListMessages) {
  const char* choose = "Choose a system image to boot. Enter boots the selected one.";
  const char* checking = "Checking for published images...";
  const char* offline = "Offline: the image list could not be fetched. Showing downloaded images.";
  const char* none_published = "No images have been published yet.";
  const char* nothing_here =
      "No images are downloaded, and the image list could not be fetched. Check the network "
      "connection and press Refresh.";
  // The offline message needs a finished refresh that failed: with `refreshed` false and no task
  // running, the usual prompt is shown even though `online` is false. Looking for "Image" tells
  // whether the table header is drawn; the search is case-sensitive, so "images" in a message does
  // not match.
  const struct {
    TaskKind task;
    bool online;
    bool refreshed;
    bool empty;
    std::vector<const char*> shown;
    std::vector<const char*> hidden;
  } cases[] = {
      {TaskKind::refreshing, false, false, false, {checking}, {choose, offline}},
      {TaskKind::idle, false, false, false, {choose}, {checking, offline}},
      {TaskKind::idle, true, true, false, {choose}, {offline}},
      {TaskKind::idle, false, true, false, {offline}, {choose}},
      {TaskKind::fetching, false, true, false, {offline}, {checking}},
      {TaskKind::idle, true, true, true, {none_published}, {nothing_here, "Image"}},
      {TaskKind::idle, false, true, true, {nothing_here, offline}, {none_published}},
      // During a refresh an empty list shows the table with its header only.
      {TaskKind::refreshing, false, false, true, {"Image", "Status"}, {nothing_here}},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.empty) f.ui.rows.clear();
    f.ui.task = c.task;
    f.session.index_online = c.online;
    f.ui.refreshed = c.refreshed;
    std::string text = f.frames.draw(f.ui);
    for (const char* part : c.shown) EXPECT_TRUE(shows(text, part)) << part << " in:\n" << text;
    for (const char* part : c.hidden) EXPECT_FALSE(shows(text, part)) << part << " in:\n" << text;
    f.ui.task = TaskKind::idle;
  }
}

TEST(FrameTexts, LabelsShownWholeOrCutWithDotsAndATooltipNamesTheRow) {
  Fixture f;
  // In an ImGui label "##" starts a part that is not displayed, so this text appears whole only if
  // it is drawn as plain text.
  f.ui.rows[0].entry.label = "Alpha ## beta";
  // Wider than the 900 pixels of the whole frame.
  f.ui.rows[1].entry.label =
      "Plain image with a label far longer than its column can show, even with all the room "
      "the window has, as it goes on and on";
  // An empty version has to appear as "-" in the tooltip, which is checked at the end.
  f.ui.rows[1].entry.version = "";
  std::string text = f.frames.draw(f.ui);
  EXPECT_TRUE(shows(text, "Alpha ## beta")) << text;
  EXPECT_TRUE(shows(text, "Plain image with a")) << text;
  EXPECT_FALSE(shows(text, "on and on")) << text;
  EXPECT_TRUE(shows(text, "...")) << text;
  // No pointer position has been set yet, so no row is hovered.
  EXPECT_FALSE(shows(text, "id: ")) << text;

  // Moving the pointer down the window, the first row it finds is the first one.
  std::string tooltip;
  // Steps of 3 pixels are smaller than a row's height, so the first row cannot be skipped.
  for (float y = 0.0f; y < 300.0f && tooltip.empty(); y += 3.0f) {
    ImGui::GetIO().MousePos = ImVec2(60.0f, y);
    std::string hovered = f.frames.draw(f.ui);
    if (shows(hovered, "id: ")) tooltip = hovered;
  }
  EXPECT_TRUE(shows(tooltip, "id: changed")) << tooltip;
  EXPECT_TRUE(shows(tooltip, "version: 2024.1")) << tooltip;
  EXPECT_EQ(2u, count_of(tooltip, "Alpha ## beta")) << tooltip;  // the cell and the tooltip

  // The first hit was near the top of the first row, so 30 pixels more land in the second. This
  // depends on the row height and has to follow a change of font or cell padding.
  ImGui::GetIO().MousePos = ImVec2(60.0f, ImGui::GetIO().MousePos.y + 30.0f);
  tooltip = f.frames.draw(f.ui);
  EXPECT_TRUE(shows(tooltip, "id: plain")) << tooltip;
  EXPECT_TRUE(shows(tooltip, "version: -")) << tooltip;
  // The tooltip gives the whole label that the cell had to cut.
  EXPECT_TRUE(shows(tooltip, f.ui.rows[1].entry.label)) << tooltip;
}

// The table's row counter after a frame: how many rows were submitted, the header included.
// Logged frames draw every row, so these frames are drawn without the text log.
int submitted_rows() { return ImGui::GetCurrentContext()->Tables.GetByIndex(0)->CurrentRow + 1; }

// A scrolling table has an inner window of its own, and that one moves, not the launcher window.
// Index 0 is the first table the context made, so this is valid after a frame with the list has
// been drawn.
float table_scroll() {
  return ImGui::GetCurrentContext()->Tables.GetByIndex(0)->InnerWindow->Scroll.y;
}

TEST(FrameTable, OnlyVisibleRowsAreDrawnAndTheSelectedOneIsReachedAnywhere) {
  Fixture f;
  f.ui.rows.clear();
  for (int i = 0; i < 100000; ++i) {
    std::string id = "img" + std::to_string(i);
    f.ui.rows.push_back(row(id.c_str(), ("Label " + id).c_str(), RowStatus::downloaded));
  }
  f.ui.selected_id = "img0";
  f.frames.draw(f.ui, 3, false);
  // A window 900 pixels high has room for far fewer than 100 rows, so this fails if the list is
  // submitted in full.
  EXPECT_LT(submitted_rows(), 100);
  EXPECT_EQ(0.0f, table_scroll());

  // A row is one line of text with the cell padding above and below it.
  const float row_height = ImGui::GetTextLineHeight() + 2.0f * ImGui::GetStyle().CellPadding.y;
  // Jumps to the end, back to the middle, near the top and down again, so the table has to scroll
  // in both directions.
  for (int i : {99999, 50000, 3, 70000}) {
    f.ui.selected_id = "img" + std::to_string(i);
    // Asks for one scroll; the frame clears it, so that later frames leave the user's own
    // scrolling alone.
    f.ui.scroll_to_selected = true;
    f.frames.draw(f.ui, 3, false);
    EXPECT_FALSE(f.ui.scroll_to_selected) << i;
    EXPECT_LT(submitted_rows(), 100) << i;
    // The row lies below the frozen header row, within the visible part of the table.
    ImGuiWindow* inner = ImGui::GetCurrentContext()->Tables.GetByIndex(0)->InnerWindow;
    // The header takes the first row's place, so row 3 starts 4 row heights down.
    float top = (i + 1) * row_height;
    // The frozen header covers the top row height of the view, so the row must start below scroll
    // + row_height. One pixel is allowed for rounding, here and at the lower edge.
    EXPECT_LE(table_scroll() + row_height, top + 1.0f) << i;
    EXPECT_GE(table_scroll() + inner->Size.y, top + row_height - 1.0f) << i;
  }
}

TEST(FrameTexts, AFilterShowsTheMatchingRowsOrSaysNothingMatches) {
  Fixture f;
  f.ui.selected_id = "changed";
  // Upper case against labels with a lower-case "image": the match ignores case, so the selected
  // row stays visible and selected.
  std::snprintf(f.ui.filter_text, sizeof(f.ui.filter_text), "%s", "IMAGE");
  // Marks the view as out of date, and drawing rebuilds it. The later steps call update_view
  // themselves instead.
  f.ui.view_stale = true;
  std::string text = f.frames.draw(f.ui);
  EXPECT_TRUE(shows(text, "Plain image")) << text;
  EXPECT_EQ("changed", f.ui.selected_id);

  std::snprintf(f.ui.filter_text, sizeof(f.ui.filter_text), "%s", "fresh");
  update_view(f.ui);
  text = f.frames.draw(f.ui);
  EXPECT_TRUE(shows(text, "Fresh image")) << text;
  EXPECT_FALSE(shows(text, "Plain image")) << text;
  EXPECT_EQ("fresh", f.ui.selected_id);  // the selected row was hidden

  std::snprintf(f.ui.filter_text, sizeof(f.ui.filter_text), "%s", "zzz");
  update_view(f.ui);
  text = f.frames.draw(f.ui);
  EXPECT_TRUE(shows(text, "No image matches \"zzz\".")) << text;
  // With no row left in the view there is no selected row to act on.
  EXPECT_EQ(nullptr, selected_row(f.ui));
}

// Deleting frees the image directory's files, discarding only the saved state; what remains of
// an image nobody installed frees nothing.
TEST(FrameTexts, TheDialogsSayWhatTheyFree) {
  ScopedTempDir tmp;
  const std::filesystem::path images = tmp.path() / "images";
  // Deleting "changed" frees 12288 + 4096 = 16384 bytes, shown as 16 KB; discarding its changes
  // frees just the 4096 of disk.qcow2. "paused" has no files here and gives 0 B.
  write_test_file(images / "changed" / "base.qcow2", std::string(12288, 'b'));
  write_test_file(images / "changed" / "disk.qcow2", std::string(4096, 'd'));
  write_test_file(images / "plain" / "base.qcow2", std::string(8192, 'p'));
  const struct {
    ConfirmKind kind;
    const char* id;
    const char* freed;
  } cases[] = {
      {ConfirmKind::delete_image, "changed", "This frees 16 KB of disk space."},
      {ConfirmKind::discard_changes, "changed", "This frees 4 KB of disk space."},
      {ConfirmKind::delete_image, "plain", "This frees 8 KB of disk space."},
      {ConfirmKind::delete_image, "paused", "This frees 0 B of disk space."},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The images directory is looked up below the state directory, so this is its parent.
    f.session.state_dir = tmp.path();
    f.ui.confirm = c.kind;
    f.ui.confirm_id = c.id;
    f.ui.open_confirm = true;
    std::string text = f.frames.draw(f.ui);
    EXPECT_TRUE(shows(text, c.freed)) << c.id << ":\n" << text;
  }
  Fixture f;
  f.ui.confirm = ConfirmKind::update_image;
  f.ui.confirm_id = "newer";
  f.ui.open_confirm = true;
  EXPECT_FALSE(shows(f.frames.draw(f.ui), "This frees")) << "an update frees nothing";
}

// The rows may be made again between the view and a movement key: the key uses the new rows.
TEST(FrameTable, MovingAfterTheRowsWereRebuiltStaysWithinThem) {
  Fixture f;
  // One frame is enough to build the view of the six rows.
  f.frames.draw(f.ui, 1, false);
  ASSERT_EQ(6u, f.ui.view.size());
  // The view still has six entries for what are now two rows; the flag set next makes
  // move_selection rebuild it before use.
  f.ui.rows.resize(2);
  f.ui.view_stale = true;
  // A step of 100 goes far past the end and stops at the last row, the second one.
  move_selection(f.ui, 100);
  EXPECT_EQ(f.ui.rows[1].entry.id, f.ui.selected_id);
  EXPECT_EQ(2u, f.ui.view.size());
}
