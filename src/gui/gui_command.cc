#include "gui/gui_command.h"

#include <unistd.h>

#include <algorithm>
#include <bitset>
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
#include "catalog/session.h"
#include "console/console.h"
#include "gui/frame.h"
#include "gui/scale.h"
#include "gui/stderr_capture.h"
#include "gui/ui.h"
#include "gui/unattended.h"
#include "store/settings.h"

namespace {

struct Window {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
};

void report_no_window(const char* why) {
  print_message(std::string("cannot open a window: ") + why);
}

bool parse_gui_options(const std::vector<std::string>& args, std::string& port) {
  for (size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "--ssh-port" || i + 1 >= args.size()) {
      print_message("gui: unknown option " + args[i]);
      return false;
    }
    port = args[i + 1];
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
  bool has_dpi = SDL_GetDisplayDPI(0, nullptr, &hdpi, nullptr) == 0;
  return content_scale_for_dpi(SDL_GetCurrentVideoDriver(), has_dpi, hdpi);
}

bool open_window(const Session& session, float s, Window& out, std::string& why) {
  std::string title = "Wrenhollow Emulator " + session.app_version;
  out.window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                static_cast<int>(660 * s), static_cast<int>(440 * s),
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
  SDL_SetWindowMinimumSize(out.window, static_cast<int>(520 * s), static_cast<int>(320 * s));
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

void pass_on_foreign_line(const std::string& line) {
  const std::string prefix = "wrenhollow-emulator: ";
  print_message(line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line);
}

// Starts SDL's video subsystem and opens the window at scale `s`; on failure SDL is shut down
// again and `why` says what failed.
bool start_sdl_window(const Session& session, float& s, Window& w, std::string& why) {
  // Otherwise SDL may present the software renderer's frames through an OpenGL texture, which
  // loads a GL driver and its worker threads for a window that needs neither.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    why = SDL_GetError();
    return false;
  }
  if (invisible_driver_not_requested()) {
    why = "no display available";
    SDL_Quit();
    return false;
  }
  s = choose_scale(std::getenv("WRENHOLLOW_EMULATOR_LAUNCHER_SCALE"), display_scale());
  if (!open_window(session, s, w, why)) {
    SDL_Quit();
    return false;
  }
  return true;
}

// Dear ImGui samples key state once per frame, so a key released in the same batch in which it
// was pressed would never be seen; such a release and everything after it wait for the next
// frame.
struct EventBatch {
  std::vector<SDL_Event> held;
  std::bitset<SDL_NUM_SCANCODES> pressed;
  bool holding = false;
};

void handle_event(Ui& ui, SDL_Window* window, EventBatch& batch, const SDL_Event& event) {
  bool is_key = event.type == SDL_KEYDOWN || event.type == SDL_KEYUP;
  size_t code = is_key ? static_cast<size_t>(event.key.keysym.scancode) : 0;
  if (is_key && code >= SDL_NUM_SCANCODES) return;
  if (!batch.holding && event.type == SDL_KEYUP && batch.pressed.test(code)) batch.holding = true;
  if (batch.holding) {
    batch.held.push_back(event);
    return;
  }
  if (event.type == SDL_KEYDOWN) batch.pressed.set(code);
  ImGui_ImplSDL2_ProcessEvent(&event);
  if (event.type == SDL_QUIT) ui.quit = true;
  if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
      event.window.windowID == SDL_GetWindowID(window)) {
    ui.quit = true;
  }
}

// Waits as the loop's state allows; true when events were handled.
bool take_events(Ui& ui, SDL_Window* window, int frames_left, bool unattended,
                 std::vector<SDL_Event>& held) {
  EventBatch batch;
  std::vector<SDL_Event> earlier;
  earlier.swap(held);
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
  held.swap(batch.held);
  return true;
}

void draw_window(Ui& ui, const Window& w) {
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
  draw_frame(ui);
  ImGui::End();
  ImGui::Render();
  ImGuiIO& io = ImGui::GetIO();
  SDL_RenderSetScale(w.renderer, io.DisplayFramebufferScale.x, io.DisplayFramebufferScale.y);
  SDL_SetRenderDrawColor(w.renderer, 20, 20, 24, 255);
  SDL_RenderClear(w.renderer);
  ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
}

void run_loop(Ui& ui, const Window& w, UnattendedScript& script) {
  bool unattended = script.countdown > 0;
  int frames_left = 3;
  std::vector<SDL_Event> held;
  while (!ui.quit) {
    if (take_events(ui, w.window, frames_left, unattended, held)) frames_left = 3;
    if (ui.task_done.exchange(false)) {
      finish_task(ui);
      frames_left = 3;
    }
    draw_window(ui, w);
    if (frames_left > 0) --frames_left;
    if (unattended) unattended_step(script, ui, w.window, w.renderer);
    SDL_RenderPresent(w.renderer);
  }
}

}  // namespace

ExitCode cmd_gui(Session& session, const std::vector<std::string>& args) {
  std::string port_option;
  if (!parse_gui_options(args, port_option)) return ExitCode::usage;
  UnattendedScript script = read_unattended_script();

  SDL_LogSetOutputFunction(log_sdl_message, nullptr);
  float s = 1.0f;
  Window w;
  std::string why;
  // Display libraries write their own complaints to standard error; they are passed on in the
  // launcher's form.
  StderrCapture capture = begin_stderr_capture();
  bool opened = start_sdl_window(session, s, w, why);
  for (const std::string& line : end_stderr_capture(capture)) pass_on_foreign_line(line);
  if (!opened) {
    report_no_window(why.c_str());
    return ExitCode::no_display;
  }
  setup_imgui(w, s);

  Ui ui(session);
  ui.wake_event = SDL_RegisterEvents(1);
  LauncherSettings settings = read_settings(session.state_dir);
  apply_port_setting(ui, port_option.empty() ? settings.ssh_port : port_option);
  session.load_cached_index();
  ui.rebuild_rows();
  ui.start_refresh();

  run_loop(ui, w, script);

  ui.progress.cancel.exchange(true);
  bool abandoned = ui.task != TaskKind::idle && !ui.task_done.load();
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

const Command kGuiCommand = {
    "gui",
    "choose an image in a window",
    "gui [--ssh-port N]",
    "Usage: wrenhollow-emulator-launcher [options] gui [--ssh-port N]\n"
    "\n"
    "Choose an image in a window, downloading it when needed.\n"
    "\n"
    "  --ssh-port N        SSH port to print (default: the one used last)\n"
    "  --ssh-port off      turn SSH off; \"ssh_port=off\" is printed\n"
    "\n"
    "Prints \"id=<image id>\" and \"ssh_port=<N>\" on standard output when an image is\n"
    "chosen. Exit codes: 0 chosen, 10 window closed, 20 no display.\n",
    cmd_gui,
};
