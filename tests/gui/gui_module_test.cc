#include "gui/gui_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

// An installed program finds the module under its own prefix, never beside itself or through
// a search path; only the program in its own build tree takes the module built beside it.
TEST(GuiModulePath, UnderThePrefixOrInTheBuildTree) {
  const std::string multiarch = WRENHOLLOW_TEST_MULTIARCH;
  const struct {
    std::string exe_dir;
    std::string module;
  } cases[] = {
      {"/usr/bin", "/usr/lib/" + multiarch + "/wrenhollow-emulator-launcher/libwrenhollow-gui.so"},
      {"/opt/tool/bin",
       "/opt/tool/lib/" + multiarch + "/wrenhollow-emulator-launcher/libwrenhollow-gui.so"},
      {fs::canonical(WRENHOLLOW_TEST_BUILD_DIR).string(),
       fs::canonical(WRENHOLLOW_TEST_BUILD_DIR).string() + "/libwrenhollow-gui.so"},
      {fs::canonical(WRENHOLLOW_TEST_BUILD_DIR).string() + "/tests",
       fs::canonical(WRENHOLLOW_TEST_BUILD_DIR).string() + "/lib/" + multiarch +
           "/wrenhollow-emulator-launcher/libwrenhollow-gui.so"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.module, fs::path(gui_module_path(c.exe_dir)).lexically_normal().string())
        << c.exe_dir;
  }
}

TEST(GuiModulePath, RunningProgramDirIsAbsoluteAndResolved) {
  const std::string dir = running_program_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(fs::canonical(dir).string(), dir);
}
