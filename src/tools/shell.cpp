#include "tools/shell.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/error.h"
#include "base/process.h"
#include "base/utf8.h"

namespace kiv {

namespace {

// A limit this long is as good as none, and keeps the deadline arithmetic of
// the steady clock from overflowing (about a hundred years).
constexpr std::uint64_t kLongestTimeoutSecs = 100ull * 365 * 24 * 3600;

// Bytes kept of each stream. The text shows at most 50000 characters, which
// never take more than 200000 bytes, so keeping more changes nothing but the
// memory a command like `yes` would eat before its time limit.
constexpr size_t kKeptBytes = 1 << 20;

bool blank(std::string_view s) { return utf8::trim(s).empty(); }

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One captured stream: its first bytes, and whether anything but white
// space came after them.
struct Capture {
  int fd = -1;
  std::string kept;
  bool more_text = false;

  void take(const char* data, size_t n) {
    size_t room = kKeptBytes - std::min(kKeptBytes, kept.size());
    size_t keep = std::min(room, n);
    kept.append(data, keep);
    if (!more_text) more_text = std::any_of(data + keep, data + n, [](char c) { return !ascii_space(c); });
  }

  std::string text() const {
    std::string_view v(kept);
    if (kept.size() >= kKeptBytes && !v.empty()) {
      // The cap may have cut the last character in two: drop its first half.
      size_t last = utf8::floor_boundary(v, v.size() - 1);
      if (!utf8::is_valid(v.substr(last))) v = v.substr(0, last);
    }
    return utf8::lossy(v);
  }
  bool is_blank(const std::string& decoded) const { return !more_text && blank(decoded); }
};

struct Outcome {
  Capture out, err;
  std::optional<ExitStatus> status;  // none when the time limit passed
};

// Runs the child to its end, reading both pipes side by side so that neither
// can fill up and block it, under one deadline for reading and waiting.
Outcome collect(Child& child, std::chrono::steady_clock::time_point deadline) {
  using clock = std::chrono::steady_clock;
  Outcome o;
  o.out.fd = child.stdout_fd();
  o.err.fd = child.stderr_fd();
  auto ms_left = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  };
  std::vector<char> buf(65536);
  while (o.out.fd >= 0 || o.err.fd >= 0) {
    pollfd fds[2];
    Capture* owner[2];
    nfds_t n = 0;
    for (Capture* c : {&o.out, &o.err})
      if (c->fd >= 0) owner[n] = c, fds[n++] = {c->fd, POLLIN, 0};
    int r = ::poll(fds, n, ms_left());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) {
      child.kill();
      child.wait();
      return o;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(owner[i]->fd, buf.data(), buf.size());
      if (got > 0) {
        owner[i]->take(buf.data(), static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owner[i]->fd = -1;
      }
    }
  }
  child.close_stdout();
  child.close_stderr();
  // Both pipes are closed; the exit follows at once, or the shell keeps
  // running without output until it ends or the limit passes.
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    if (auto st = child.try_wait()) {
      o.status = *st;
      return o;
    }
    if (clock::now() >= deadline) {
      child.kill();
      child.wait();
      return o;
    }
    ::usleep(static_cast<useconds_t>(pause.count()));
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

}  // namespace

std::string truncate_tool_output(std::string text) {
  size_t pos = 0, chars = 0;
  while (pos < text.size() && chars < kMaxToolOutputChars) {
    utf8::decode(text, pos);
    ++chars;
  }
  if (pos >= text.size()) return text;
  text.resize(pos);
  text += "\n……(输出过长已截断)";
  return text;
}

ShellResult run_shell_command(std::optional<std::uint64_t> timeout_secs, const std::filesystem::path& cwd,
                              std::string_view command) {
  const std::uint64_t limit = timeout_secs.value_or(kDefaultShellTimeoutSecs);
  if (command.find('\0') != std::string_view::npos) {
    // The shell would only ever see the text up to the NUL, which is not the
    // command that was approved.
    return {"错误: 命令中含有 NUL 字符,无法执行", std::nullopt};
  }
  SpawnOptions options;
  options.argv = {"sh", "-c", std::string(command)};
  options.cwd = cwd.string();
  options.in = Stdio::inherit;
  options.out = Stdio::pipe;
  options.err = Stdio::pipe;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(limit, kLongestTimeoutSecs));
  Outcome run;
  try {
    Child child = Child::spawn(options);
    run = collect(child, deadline);
  } catch (const Error& e) {
    return {"错误: " + e.full_text(), std::nullopt};
  }
  if (!run.status) return {"错误: 命令超时(" + std::to_string(limit) + "s)已终止", std::nullopt};
  const ExitStatus& status = *run.status;

  std::string text = run.out.text();
  bool text_blank = run.out.is_blank(text);
  std::string err = run.err.text();
  if (!run.err.is_blank(err)) {
    text += "\n[stderr]\n";
    text += err;
    text_blank = false;
  }
  if (!status.success()) {
    int code = status.exited ? status.code : -1;
    text += "\n[exit code: " + std::to_string(code) + "]";
    text_blank = false;
  }
  if (text_blank) text = "(无输出,执行成功)";
  ShellResult result;
  result.text = truncate_tool_output(std::move(text));
  if (status.exited) result.exit_code = status.code;
  return result;
}

}  // namespace kiv
