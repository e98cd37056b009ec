/*
 * With neither DISPLAY nor WAYLAND_DISPLAY set, GTK boxes go unused and messageBox writes each box
 * to standard error as one line, caption first, with the newline turned into a space.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/gtk/message_box_gtk.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(GtkMessageBoxWithoutDisplay, BoxesStayOneLineOnStandardError) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(platform::useGtkMessageBoxes());

  test_support::TempDir dir;
  const std::string path = (dir.path() / "stderr").string();
  // Descriptor 2 points at a temporary file only around the call and is restored afterwards.
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  ::dup2(::fileno(file), 2);
  const int answer = platform::messageBox("启动失败\nretry", "错误");
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(file);

  EXPECT_EQ(answer, platform::IDOK);
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "错误: 启动失败 retry\n");
}

}  // namespace
