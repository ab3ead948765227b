#include "shell/at_refs.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "shell/helpers.h"
#include "term/output.h"

namespace kiv::shell {

using term::put_text;
using term::visible_text;

namespace fs = std::filesystem;

namespace {

bool is_leading_mark(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'(': case U'`': case U'\uFF08': case U'\u300C':
      return true;
    default:
      return false;
  }
}

bool is_trailing_mark(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U')': case U',': case U'.': case U':': case U';': case U']':
    case U'`': case U'}': case U'\uFF09': case U'\uFF0C': case U'\uFF1A': case U'\uFF1B':
    case U'\u3002': case U'\u300D': case U'\u3011':
      return true;
    default:
      return false;
  }
}

// The path's components with empty and "." ones left out, so that doubled
// separators, inner "." components and a trailing separator compare equal.
// ".." stays: it is not resolved.
std::vector<std::string> path_key(const std::string& path) {
  std::vector<std::string> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// The last character of `text` and where it starts.
char32_t last_char(std::string_view text, size_t& start) {
  start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t pos = start;
  return utf8::decode(text, pos);
}

// Words at Unicode white space.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size()) {
    size_t at = pos;
    if (utf8::is_white_space(utf8::decode(line, pos))) {
      if (start != std::string_view::npos) words.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

// The path a word refers to ("@path" between opening and closing marks),
// or none.
std::optional<std::string_view> reference_in(std::string_view word) {
  // Opening marks in front.
  while (!word.empty()) {
    size_t pos = 0;
    char32_t c = utf8::decode(word, pos);
    if (!is_leading_mark(c)) break;
    word.remove_prefix(pos);
  }
  if (!word.starts_with('@') || word.size() == 1) return std::nullopt;
  // Closing marks behind.
  while (word.size() > 1) {
    size_t start = 0;
    if (!is_trailing_mark(last_char(word, start))) break;
    word = word.substr(0, start);
  }
  if (word.size() == 1) return std::nullopt;
  return word.substr(1);
}

// The blocks attached to one line so far, and what is left of its limits.
struct Attachments {
  explicit Attachments(std::FILE* out) : notes(out) {}
  std::FILE* notes;
  std::string blocks;
  std::set<std::vector<std::string>> seen;
  size_t attached = 0;
  uint64_t budget = kAtContentBudget;

  void note(const std::string& text) { put_text(notes, text); }
};

// The directory's names, sorted, at most kMaxAtDirEntries of them; nothing
// when it cannot be listed.
void attach_directory(Attachments& a, const fs::path& path, const std::string& shown, const std::string& note_name) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto label = dir_entry_label(&*it)) names.push_back(std::move(*label));
  }
  std::stable_sort(names.begin(), names.end());
  size_t total = names.size();
  size_t omitted = total > kMaxAtDirEntries ? total - kMaxAtDirEntries : 0;
  if (omitted != 0) names.resize(kMaxAtDirEntries);
  std::string listing;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listing += '\n';
    listing += names[i];
  }
  if (omitted != 0) listing += "\n……(另有 " + std::to_string(omitted) + " 条已省略)";
  a.blocks += "\n\n<引用目录 " + shown + ">\n" + listing + "\n</引用目录>";
  a.note("  (已引用目录 " + note_name + "," + std::to_string(total) + " 条)\n");
  ++a.attached;
}

// The file's text, when it is small enough, text and within the budget;
// else a note says why it was skipped. `st` is what a look at it found.
void attach_file(Attachments& a, const fs::path& path, struct stat st, const std::string& shown,
                 const std::string& note_name) {
  std::string content;
  bool read = false;
  if (static_cast<uint64_t>(st.st_size) <= kMaxAtFileBytes) {
    try {
      content = read_regular_file(path, kMaxAtFileBytes);
      read = true;
    } catch (const Error&) {
      // Unreadable, or grown past the limit since the look above.
      if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) <= kMaxAtFileBytes) return;
    }
  }
  if (!read) {
    a.note("  (跳过 " + note_name + ":文件过大 " + std::to_string(st.st_size / 1024) + " KB)\n");
    return;
  }
  if (content.find('\0') != std::string::npos || !utf8::is_valid(content)) {
    a.note("  (跳过 " + note_name + ":疑似二进制文件)\n");
    return;
  }
  if (content.size() > a.budget) {
    a.note("  (跳过 " + note_name + ":超出本次引用预算)\n");
    return;
  }
  a.blocks += "\n\n<引用文件 " + shown + ">\n" + content + "\n</引用文件>";
  a.note("  (已引用 " + note_name + ")\n");
  a.budget -= content.size();
  ++a.attached;
}

// One reference: once per path, up to kMaxAtReferences, nothing of a git
// folder, and only regular files and directories.
void attach(Attachments& a, const fs::path& project_dir, const std::string& shown) {
  fs::path path = shown.front() == '/' ? fs::path(shown) : project_dir / shown;
  if (!a.seen.insert(path_key(path.string())).second) return;
  if (a.attached >= kMaxAtReferences) return;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // Nothing of a git folder is attached, however a link leads there.
  if (in_git_folder(real_location(path))) return;

  std::string note_name = visible_text(shown);
  if (S_ISDIR(st.st_mode)) {
    attach_directory(a, path, shown, note_name);
  } else if (S_ISREG(st.st_mode)) {
    // Other kinds of entries (FIFOs, devices, sockets) are never read.
    attach_file(a, path, st, shown, note_name);
  }
}

}  // namespace

std::string expand_at_references(std::string_view line, const fs::path& project_dir, std::FILE* notes) {
  Attachments a{notes};
  for (std::string_view word : split_words(line))
    if (std::optional<std::string_view> shown = reference_in(word)) attach(a, project_dir, std::string(*shown));
  if (a.blocks.empty()) return std::string(line);
  return std::string(line) + a.blocks;
}

}  // namespace kiv::shell
