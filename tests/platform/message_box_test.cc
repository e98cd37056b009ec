/*
 * Tests the swappable sink behind platform::messageBox: recording sinks that nest and restore on
 * scope exit, the standard error sink's one-line format, and concurrent swaps that must drop no
 * box.
 */
#include "platform/message_box.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/recording_message_box.h"

namespace {

TEST(MessageBoxTest, RecordingSinkSeesEveryBoxAndScopesNest) {
  test_support::ScopedRecordingMessageBox outer;
  EXPECT_EQ(platform::messageBox("first", "错误"), platform::IDOK);
  {
    test_support::ScopedRecordingMessageBox inner(7);
    // The inner sink answers 7 for every box and records the empty caption and the flags
    // unchanged.
    EXPECT_EQ(platform::messageBox("second", "", 0x40), 7);
    ASSERT_EQ(inner.boxes().size(), 1u);
    EXPECT_EQ(inner.boxes()[0].text, "second");
    EXPECT_EQ(inner.boxes()[0].caption, "");
    EXPECT_EQ(inner.boxes()[0].flags, 0x40u);
  }
  // The inner scope put the outer sink back.
  EXPECT_EQ(platform::messageBox("third", "c"), platform::IDOK);
  // The outer sink holds first and third only, since second went to the inner sink alone.
  const auto boxes = outer.boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "first");
  EXPECT_EQ(boxes[0].caption, "错误");
  EXPECT_EQ(boxes[0].flags, platform::MB_OK);
  EXPECT_EQ(boxes[1].text, "third");
}

TEST(MessageBoxTest, StderrSinkWritesOneLinePerBox) {
  struct Case {
    const char* text;
    const char* caption;
    const char* line;
  };
  // Each newline and carriage return becomes one space, so "two\nlines\r\n" ends in two spaces
  // before the final newline; an empty caption leaves out the ": " prefix.
  const Case cases[] = {
      {"/node.so丢失,启动失败,建议卸载后重新安装", "错误", "错误: /node.so丢失,启动失败,建议卸载后重新安装\n"},
      {"app事件处理线程出错", "", "app事件处理线程出错\n"},
      {"two\nlines\r\n", "c", "c: two lines  \n"},
      {"", "", "\n"},
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  platform::StderrMessageBoxSink sink(fds[1]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sink.show(c.text, c.caption, platform::MB_OK), platform::IDOK);
    std::string got(256, '\0');
    const ssize_t n = read(fds[0], got.data(), got.size());
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, c.line);
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(MessageBoxTest, SwappingSinksWhileBoxesAreShownLosesNothing) {
  auto a = std::make_shared<test_support::RecordingMessageBoxSink>();
  auto b = std::make_shared<test_support::RecordingMessageBoxSink>();
  auto previous = platform::setMessageBoxSink(a);
  constexpr int kThreads = 4;
  constexpr int kBoxes = 500;
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Alternates the installed sink until every shower thread has finished.
    for (int i = 0; !done.load(); ++i) platform::setMessageBoxSink(i % 2 ? a : b);
  });
  std::vector<std::thread> showers;
  for (int t = 0; t < kThreads; ++t) {
    showers.emplace_back([] {
      for (int i = 0; i < kBoxes; ++i) platform::messageBox("t", "c");
    });
  }
  for (auto& t : showers) t.join();
  done = true;
  swapper.join();
  platform::setMessageBoxSink(previous);
  // Each box lands in whichever sink was installed when it was shown: 4 threads times 500 boxes
  // gives 2000.
  EXPECT_EQ(a->boxes().size() + b->boxes().size(), std::size_t{kThreads * kBoxes});
}

}  // namespace
