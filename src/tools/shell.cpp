#include "tools/shell.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/temp_folder.h"
#include "base/utf8.h"
#include "sandbox/sandbox.h"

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

// The kept bytes of one stream as text: a character the cap cut in two is
// dropped, invalid bytes become U+FFFD.
std::string stream_text(std::string_view kept) {
  if (kept.size() >= kKeptBytes && !kept.empty()) {
    size_t last = utf8::floor_boundary(kept, kept.size() - 1);
    if (!utf8::is_valid(kept.substr(last))) kept = kept.substr(0, last);
  }
  return utf8::lossy(kept);
}

// The folder contained lines write their temporaries in (their TMPDIR):
// one for all lines of this run, emptied after each, so that every line
// gets the same grants and the confinement prepared for the first serves
// them all. One that a killed run left behind is swept when it is made.
const PidTempFolder* lines_folder() {
  static std::map<std::filesystem::path, std::unique_ptr<PidTempFolder>> made;
  auto& folder = made[temp_dir()];
  std::error_code ec;
  if (!folder || !folder->ok() || !std::filesystem::is_directory(folder->path(), ec))
    folder = std::make_unique<PidTempFolder>("kiv-line-");
  return folder->ok() ? folder.get() : nullptr;
}

// Empties the lines' folder when the line is done with it.
struct EmptiedAfter {
  const PidTempFolder* folder = nullptr;
  ~EmptiedAfter() {
    if (!folder) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder->path(), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code gone;
      std::filesystem::remove_all(it->path(), gone);
    }
  }
};

}  // namespace

std::string not_contained_text(std::string_view cause) {
  std::string text(kNotContainedText);
  if (!cause.empty()) text += "(" + utf8::lossy(cause) + ")";
  return text;
}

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
                              std::string_view command, ShellInput input, Containment how,
                              const sandbox::Grants& extra) {
  const std::uint64_t limit = timeout_secs.value_or(kDefaultShellTimeoutSecs);
  if (command.find('\0') != std::string_view::npos) {
    // The shell would only ever see the text up to the NUL, which is not the
    // command that was approved.
    return {"错误: 命令中含有 NUL 字符,无法执行", std::nullopt};
  }
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", std::string(command)};
  options.cwd = cwd.string();
  options.in = input == ShellInput::inherit ? Stdio::inherit : Stdio::null;
  options.out = Stdio::pipe;
  options.err = Stdio::pipe;
  // The line and all it starts form one group: ended as a whole at the time
  // limit and when we end. A line that takes the user's input holds the
  // terminal while it runs; the others have none. What a contained line
  // leaves running ends with it.
  options.group = input == ShellInput::inherit ? ChildGroup::foreground : ChildGroup::own;
  options.end_group_with_leader = how != Containment::none;
  // So does what left the group and lost its parent (`setsid -f`, a
  // double fork): it comes to us instead of init while the line runs.
  options.adopt_orphans = true;
  const auto reach = how == Containment::read_work_tree ? sandbox::Reach::work_tree : sandbox::Reach::project;
  // A contained line writes nowhere but the lines' temporary folder, which
  // it leaves empty (git's diff drivers and textconv write their files
  // there).
  EmptiedAfter scratch;
  if (how != Containment::none && sandbox::in_force()) {
    sandbox::Grants grants = extra;
    scratch.folder = lines_folder();
    if (scratch.folder) {
      options.set_env.emplace_back("TMPDIR", scratch.folder->path().string());
      grants.write.push_back(scratch.folder->path());
    }
    std::string cause;
    if (!sandbox::confine(options, cwd, reach, grants, &cause)) return {not_contained_text(cause), std::nullopt};
  }
  RunResult run;
  try {
    run = run_process(options, std::chrono::seconds(std::min(limit, kLongestTimeoutSecs)), {},
                      kKeptBytes);
  } catch (const BeforeExecFailed& e) {
    return {not_contained_text(e.full_text()), std::nullopt};
  } catch (const Error& e) {
    return {"错误: " + e.full_text(), std::nullopt};
  }
  if (run.timed_out) return {"错误: 命令超时(" + std::to_string(limit) + "s)已终止", std::nullopt};
  const ExitStatus& status = run.status;

  std::string text = stream_text(run.out);
  bool text_blank = !run.out_dropped_text && blank(text);
  std::string err = stream_text(run.err);
  if (run.err_dropped_text || !blank(err)) {
    text += "\n[stderr]\n";
    text += err;
    text_blank = false;
  }
  if (!status.success()) {
    int code = status.exited ? status.code : -1;
    text += "\n[exit code: " + std::to_string(code) + "]";
    text_blank = false;
  }
  if (text_blank) text = kNoOutputText;
  ShellResult result;
  result.text = truncate_tool_output(std::move(text));
  if (status.exited) result.exit_code = status.code;
  return result;
}

}  // namespace kiv
