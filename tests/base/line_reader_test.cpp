#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/line_reader.h"

namespace kiv {
namespace {

// The work for an idle prompt runs only while nothing waits to be read, and
// the read then takes what the user typed meanwhile.
TEST(ReadInputLine, IdleWorkRunsOnlyWhileNothingWaits) {
  struct Case {
    const char* name;
    std::string ahead;  // written before the read
    bool end_ahead;     // the input's end is there before the read
    bool idle_runs;
    InputLine::Status status;
    std::string text;
  };
  const Case cases[] = {
      {"a line waits", "typed ahead\n", false, false, InputLine::Status::line, "typed ahead"},
      {"a last line without its end waits", "half", true, false, InputLine::Status::line, "half"},
      {"the end waits", "", true, false, InputLine::Status::end, ""},
      {"nothing waits", "", false, true, InputLine::Status::line, "typed meanwhile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A read that would wait fails at once instead of hanging the test.
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    std::FILE* in = ::fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(::write(fds[1], c.ahead.data(), c.ahead.size()), static_cast<ssize_t>(c.ahead.size()));
    if (c.end_ahead) ::close(fds[1]);
    bool idle_ran = false;
    InputLine got = read_input_line(in, [&] {
      idle_ran = true;
      const std::string typed = "typed meanwhile\n";
      if (!c.end_ahead) {
        EXPECT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      }
    });
    EXPECT_EQ(idle_ran, c.idle_runs);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.text, c.text);
    if (!c.end_ahead) ::close(fds[1]);
    std::fclose(in);
  }
}

}  // namespace
}  // namespace kiv
