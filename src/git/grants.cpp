#include "git/grants.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file_stamp.h"
#include "base/git_layout.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/utf8.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The programs found for the names of commands, each name looked up once.
using FoundPrograms = std::vector<std::pair<std::string, std::optional<fs::path>>>;

// The program a command of git's configuration starts: its first word,
// or git's "git-<name>" for "git <name> …", found as git finds it.
std::optional<fs::path> configured_program(std::string_view command, const std::optional<fs::path>& home,
                                           FoundPrograms& found) {
  std::vector<std::string> words;
  for (std::string_view rest = utf8::trim(command); !rest.empty() && words.size() < 2;) {
    size_t end = rest.find_first_of(" \t");
    std::string word(rest.substr(0, end));
    std::erase(word, '\'');
    std::erase(word, '"');
    words.push_back(std::move(word));
    rest = end == std::string_view::npos ? std::string_view{} : utf8::trim_start(rest.substr(end));
  }
  if (words.empty()) return std::nullopt;
  std::string program = words[0];
  if (!program.empty() && program[0] == '!') program.erase(0, 1);
  if (program == "git" && words.size() > 1 && words[1].find('/') == std::string::npos) program = "git-" + words[1];
  if (program.empty()) return std::nullopt;
  for (const auto& [name, path] : found)
    if (name == program) return path;
  std::optional<fs::path> path;
  if (program.starts_with("~/")) {
    if (home) path = regular_file(*home / program.substr(2));
  } else if (program[0] == '/') {
    path = regular_file(program);
  } else if (program.find('/') == std::string::npos) {
    if (auto on_path = find_program(program)) path = regular_file(*on_path);
  }
  found.emplace_back(program, path);
  return path;
}

}  // namespace

std::optional<fs::path> regular_file(const fs::path& p) {
  watch_path(p.string());
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(r, ec)) return std::nullopt;
  return r;
}

void add_grant(std::vector<fs::path>& list, const fs::path& p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

sandbox::Grants user_git_grants(const fs::path& project, const GitConfigFacts& facts) {
  sandbox::Grants grants;
  const std::optional<fs::path> home = home_dir();
  for (const auto& written : facts.read_files) {
    std::optional<fs::path> file;
    if (written.starts_with("~/")) {
      if (home) file = regular_file(*home / written.substr(2));
    } else if (!written.empty() && written[0] == '/') {
      file = regular_file(written);
    }
    if (file) add_grant(grants.read, *file);
  }
  bool lfs = false;
  FoundPrograms found;
  std::vector<fs::path> judged;
  for (const auto& command : facts.commands) {
    auto program = configured_program(command, home, found);
    if (!program) continue;
    lfs = lfs || program->filename() == "git-lfs";
    // Many commands name one program (git-lfs's clean, smudge, process).
    if (std::find(judged.begin(), judged.end(), *program) != judged.end()) continue;
    judged.push_back(*program);
    if (::access(program->c_str(), X_OK) == 0 && !sandbox::can_start(*program, project))
      add_grant(grants.read, *program);
  }
  if (lfs) {
    GitLayout layout = facts.layout_of == project.native() ? facts.layout : find_git_layout(project);
    std::error_code ec;
    if (layout.standing == GitStanding::own) watch_path((layout.common_dir / "lfs").string());
    if (layout.standing == GitStanding::own && fs::is_directory(layout.common_dir / "lfs", ec))
      grants.write.push_back(layout.common_dir / "lfs");
  }
  return grants;
}

sandbox::Grants contained_line_grants(const fs::path& project, const GitConfigFacts& facts, bool runs_git) {
  sandbox::Grants grants = user_git_grants(project, facts);
  if (std::optional<std::string_view> rc = env_value("RIPGREP_CONFIG_PATH"))
    if (auto file = regular_file(fs::path(std::string(*rc))); file && fs::path(*rc).is_absolute())
      add_grant(grants.read, *file);
  // Signatures are checked where the user's configuration shows them with
  // every log, or names the program that checks them: checking one reads
  // the public keyring and the trust database, and only those are granted,
  // for reading: never the private keys, never a write or a mode change in
  // gpg's home (a line that could write there could name a program of its
  // own for gpg's agent). The agent is not needed to check a signature and
  // no contained line opens a socket. Only where no program of the
  // repository runs beside gpg.
  bool signatures = false;
  for (const std::string& note : facts.user_programs)
    signatures = signatures || note == "log.showsignature" || note == "gpg.program" || note.starts_with("pretty.") ||
                 note == "format.pretty";
  if (runs_git && signatures && !facts.names_program()) {
    std::optional<fs::path> gnupg;
    if (std::optional<std::string_view> h = env_value("GNUPGHOME")) gnupg = fs::path(std::string(*h));
    else if (std::optional<fs::path> home = home_dir()) gnupg = *home / ".gnupg";
    std::error_code ec;
    if (gnupg && gnupg->is_absolute()) watch_path(gnupg->string());
    else watch_give_up();
    if (gnupg && gnupg->is_absolute() && fs::is_directory(*gnupg, ec)) {
      fs::path real = fs::canonical(*gnupg, ec);
      if (!ec && !path_within(real, project))
        for (const char* name : {"pubring.kbx", "pubring.gpg", "trustdb.gpg"})
          // A regular file of gpg's home (a link leading elsewhere is not
          // followed into another folder).
          if (auto file = regular_file(real / name); file && file->parent_path() == real)
            add_grant(grants.read, *file);
    }
  }
  return grants;
}

}  // namespace kiv
