#include "gui/gui_command.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>

#include "base/exit_code.h"
#include "base/option_word.h"
#include "catalog/session.h"
#include "console/console.h"
#include "console/interrupt.h"
#include "gui/display_dpi.h"
#include "gui/event_batch.h"
#include "gui/frame.h"
#include "gui/scale.h"
#include "gui/stderr_capture.h"
#include "gui/tasks.h"
#include "gui/ui.h"
#include "gui/unattended.h"
#include "gui/window_geometry.h"
#include "store/settings.h"

namespace {

struct Window {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
};

void report_no_window(const char* why) {
  print_message(std::string("cannot open a window: ") + why);
}

struct GuiOptions {
  std::string port;
  bool verbose = false;  // pass on the display libraries' own lines even without a display
};

bool parse_gui_options(const std::vector<std::string>& args, GuiOptions& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--verbose") {
      options.verbose = true;
      continue;
    }
    const std::string& word = args[i];
    // "--ssh-port=" is as much a missing port as "--ssh-port" at the end.
    const OptionValue port = take_option_value(args, i, "--ssh-port", options.port);
    if (port != OptionValue::given) {
      print_message("gui: unknown option " +
                    (port == OptionValue::missing ? std::string("--ssh-port") : word));
      return false;
    }
  }
  return true;
}

// SDL falls back to a display-less driver when there is no display; a window nobody can see
// only counts when the user asked for that driver by name.
bool invisible_driver_not_requested() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || (std::strcmp(driver, "offscreen") != 0 && std::strcmp(driver, "dummy") != 0)) {
    return false;
  }
  const char* wanted = std::getenv("SDL_VIDEODRIVER");
  std::string list = wanted ? wanted : "";
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = std::min(list.find(',', start), list.size());
    if (SDL_strcasecmp(list.substr(start, comma - start).c_str(), driver) == 0) return false;
    start = comma + 1;
  }
  return true;
}

float display_scale() {
  float hdpi = 0.0f;
  bool has_dpi = display_dpi(hdpi);
  return content_scale_for_dpi(SDL_GetCurrentVideoDriver(), has_dpi, hdpi);
}

// The part of display 0 that panels and docks leave free; the whole display when SDL cannot
// tell.
WindowGeometry window_geometry(float s) {
  SDL_Rect area{0, 0, 0, 0};
  if (SDL_GetDisplayUsableBounds(0, &area) != 0 || area.w <= 0 || area.h <= 0) {
    if (SDL_GetDisplayBounds(0, &area) != 0 || area.w <= 0 || area.h <= 0) {
      area = SDL_Rect{0, 0, static_cast<int>(660 * s), static_cast<int>(440 * s)};
    }
  }
  return fit_window(s, area.x, area.y, area.w, area.h);
}

bool open_window(const Session& session, float s, Window& out, std::string& why) {
  std::string title = "Wrenhollow Emulator " + session.app_version;
  const WindowGeometry g = window_geometry(s);
  out.window = SDL_CreateWindow(title.c_str(), g.x, g.y, g.width, g.height,
                                SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!out.window) {
    why = SDL_GetError();
    return false;
  }
  out.renderer = SDL_CreateRenderer(out.window, -1, SDL_RENDERER_SOFTWARE);
  if (!out.renderer) {
    why = SDL_GetError();
    SDL_DestroyWindow(out.window);
    return false;
  }
  SDL_SetWindowMinimumSize(out.window, g.min_width, g.min_height);
  return true;
}

void setup_imgui(const Window& w, float s) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;
  ImFontConfig font;
  font.SizePixels = 15.0f * s;
  io.Fonts->AddFontDefault(&font);
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowPadding = ImVec2(12, 10);
  style.FramePadding = ImVec2(10, 5);
  style.ItemSpacing = ImVec2(8, 7);
  style.CellPadding = ImVec2(8, 5);
  style.WindowBorderSize = 0;
  style.WindowRounding = style.ChildRounding = style.PopupRounding = 0;
  style.FrameRounding = style.ScrollbarRounding = style.GrabRounding = style.TabRounding = 0;
  style.AntiAliasedLines = style.AntiAliasedLinesUseTex = style.AntiAliasedFill = false;
  style.ScaleAllSizes(s);
  ImGui_ImplSDL2_InitForSDLRenderer(w.window);
  ImGui_ImplSDLRenderer_Init(w.renderer);
}

void log_sdl_message(void*, int, SDL_LogPriority, const char* message) {
  print_message(std::string("sdl: ") + message);
}

// The window takes SIGINT and SIGTERM as fetch does, also when they were ignored at start (a
// background job); SDL installs its handlers, which wake the loop, only over the default action.
void stop_ignoring_interrupts() {
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      ::signal(signal, SIG_DFL);
    }
  }
}

enum class WindowStart { opened, no_display, failed };

// Starts SDL's video subsystem and opens the window at scale `s`; on failure SDL is shut down
// again and `why` says what failed.
WindowStart start_sdl_window(const Session& session, float& s, Window& w, std::string& why) {
  // Otherwise SDL may present the software renderer's frames through an OpenGL texture, which
  // loads a GL driver and its worker threads for a window that needs neither.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  stop_ignoring_interrupts();
  // No video driver starts without a display server to talk to.
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    why = SDL_GetError();
    return WindowStart::no_display;
  }
  if (invisible_driver_not_requested()) {
    why = "no display available";
    SDL_Quit();
    return WindowStart::no_display;
  }
  s = choose_scale(std::getenv("WRENHOLLOW_EMULATOR_LAUNCHER_SCALE"), display_scale());
  if (!open_window(session, s, w, why)) {
    SDL_Quit();
    return WindowStart::failed;
  }
  return WindowStart::opened;
}

// The backend reads the modifiers from SDL's state, which may already be a later event's.
void apply_modifiers(Uint16 modifiers) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyCtrl = (modifiers & KMOD_CTRL) != 0;
  io.KeyShift = (modifiers & KMOD_SHIFT) != 0;
  io.KeyAlt = (modifiers & KMOD_ALT) != 0;
  io.KeySuper = (modifiers & KMOD_GUI) != 0;
}

void handle_event(Ui& ui, SDL_Window* window, EventBatch& batch, const SDL_Event& event) {
  const bool is_key = event.type == SDL_KEYDOWN || event.type == SDL_KEYUP;
  if (is_key && static_cast<size_t>(event.key.keysym.scancode) >= SDL_NUM_SCANCODES) return;
  if (hold_for_next_frame(batch, event)) return;
  ImGui_ImplSDL2_ProcessEvent(&event);
  if (is_key) apply_modifiers(batch.modifiers);
  if (event.type == SDL_QUIT) ui.quit = true;
  if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
      event.window.windowID == SDL_GetWindowID(window)) {
    ui.quit = true;
  }
}

// Waits as the loop's state allows; true when events were handled.
bool take_events(Ui& ui, SDL_Window* window, int frames_left, bool unattended, EventBatch& batch) {
  std::vector<SDL_Event> earlier = begin_batch(batch, ui.filter_focus_wait > 0);
  SDL_Event event;
  bool got = !earlier.empty();
  if (!got) {
    if (frames_left > 0) {
      got = SDL_PollEvent(&event);
    } else if (ui.task != TaskKind::idle) {
      got = SDL_WaitEventTimeout(&event, 250);
    } else if (!unattended) {
      got = SDL_WaitEvent(&event);
    } else {
      got = SDL_WaitEventTimeout(&event, 10);
    }
    if (!got) return false;
    handle_event(ui, window, batch, event);
  }
  for (const SDL_Event& e : earlier) handle_event(ui, window, batch, e);
  while (SDL_PollEvent(&event)) handle_event(ui, window, batch, event);
  return true;
}

// Collects the texts of a frame, which the library's log hands over as clipboard text.
void keep_frame_text(void* user_data, const char* text) {
  *static_cast<std::string*>(user_data) += text;
}

// Draws one frame; with `frame_text`, also its texts, buttons as "[ label ]".
void draw_window(Ui& ui, const Window& w, std::string* frame_text) {
  ImGui_ImplSDLRenderer_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                 ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("launcher", nullptr, flags);
  ImGuiIO& io = ImGui::GetIO();
  auto* clipboard = io.SetClipboardTextFn;
  void* clipboard_data = io.ClipboardUserData;
  if (frame_text) {
    frame_text->clear();
    io.SetClipboardTextFn = keep_frame_text;
    io.ClipboardUserData = frame_text;
    ImGui::LogToClipboard();
  }
  draw_frame(ui);
  ImGui::LogFinish();
  io.SetClipboardTextFn = clipboard;
  io.ClipboardUserData = clipboard_data;
  ImGui::End();
  ImGui::Render();
  SDL_RenderSetScale(w.renderer, io.DisplayFramebufferScale.x, io.DisplayFramebufferScale.y);
  SDL_SetRenderDrawColor(w.renderer, 20, 20, 24, 255);
  SDL_RenderClear(w.renderer);
  ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
}

void run_loop(Ui& ui, const Window& w, UnattendedScript& script) {
  bool unattended = script.countdown > 0;
  int frames_left = 3;
  EventBatch batch;
  while (!ui.quit) {
    if (take_events(ui, w.window, frames_left, unattended, batch)) frames_left = 3;
    // Without SDL's handlers (turned off, or SIGINT ignored from the start) no quit event
    // comes; the 250 ms wait of a running task still ends here.
    if (interrupt_signal() != 0) break;
    if (ui.task_done.exchange(false)) {
      finish_task(ui);
      frames_left = 3;
    }
    draw_window(ui, w, script.capture_text ? &script.frame_text : nullptr);
    if (frames_left > 0) --frames_left;
    if (unattended) unattended_step(script, ui, w.window, w.renderer);
    SDL_RenderPresent(w.renderer);
  }
}

// After an interrupt, as after fetch's: a download stops first and keeps what it has for the
// next run; a refresh, which cannot be stopped, is left behind like on a close.
bool wait_for_task(const Ui& ui, int signal) {
  return ui.task == TaskKind::idle || ui.task_done.load() ||
         (signal != 0 && ui.task == TaskKind::fetching);
}

ExitCode close_window(Ui& ui, const Window& w) {
  ui.progress.cancel.exchange(true);
  // A choice already printed stands.
  const int signal = ui.exit_code == ExitCode::ok ? 0 : interrupt_signal();
  if (signal != 0) ui.exit_code = interrupted_exit_code(signal);
  bool abandoned = !wait_for_task(ui, signal);
  if (abandoned) {
    ui.worker.detach();
  } else if (ui.worker.joinable()) {
    ui.worker.join();
    // A refresh that ended with the window still keeps its index as the cache.
    if (ui.task == TaskKind::refreshing) ui.session.apply_index(std::move(ui.fetched_index));
  }
  ImGui_ImplSDLRenderer_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  SDL_DestroyRenderer(w.renderer);
  SDL_DestroyWindow(w.window);
  if (signal != 0) print_message("interrupted");
  if (abandoned) {
    // The unfinished thread still uses `ui` and may yet push its wake-up event, so SDL's event
    // queue stays; ending here keeps its partial download for the next run.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(static_cast<int>(ui.exit_code));
  }
  SDL_Quit();
  return ui.exit_code;
}

}  // namespace

ExitCode cmd_gui(Session& session, const std::vector<std::string>& args) {
  GuiOptions options;
  if (!parse_gui_options(args, options)) return ExitCode::usage;
  UnattendedScript script = read_unattended_script();

  SDL_LogSetOutputFunction(log_sdl_message, nullptr);
  float s = 1.0f;
  Window w;
  std::string why;
  // Display libraries write their own complaints to standard error. Without a display they only
  // repeat, less helpfully, that there is none; otherwise they may explain a failure.
  StderrCapture capture = begin_stderr_capture();
  WindowStart start = start_sdl_window(session, s, w, why);
  std::vector<std::string> foreign = end_stderr_capture(capture);
  if (start != WindowStart::no_display || options.verbose) {
    for (const std::string& line : foreign) pass_on_foreign_line(line);
  }
  if (start != WindowStart::opened) {
    report_no_window(why.c_str());
    return ExitCode::no_display;
  }
  setup_imgui(w, s);
  // Installed after SDL's own handlers, which it passes the signal on to: their quit event wakes
  // the loop, and the signal decides the exit code.
  InterruptScope interrupts;

  Ui ui(session);
  ui.wake_event = SDL_RegisterEvents(1);
  LauncherSettings settings = read_settings(session.state_dir);
  apply_port_setting(ui, options.port.empty() ? settings.ssh_port : options.port);
  session.load_cached_index();
  ui.rebuild_rows();
  start_refresh(ui);

  run_loop(ui, w, script);
  return close_window(ui, w);
}
