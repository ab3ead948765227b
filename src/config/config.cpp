#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <initializer_list>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/utf8.h"
#include "config/toml.h"
#include "config/toml_guard.h"

#ifndef KIV_DEFAULT_API_BASE
#error "KIV_DEFAULT_API_BASE must be set by the build"
#endif

namespace kiv {

const std::string& default_api_base() {
  static const std::string base = KIV_DEFAULT_API_BASE;
  return base;
}

namespace {

// Thrown inside the reader when the text is malformed; never leaves this file.
struct Malformed {};

constexpr uint32_t kU32Max = 4294967295u;

std::string read_text(const toml::node& n) {
  const auto* s = n.as_string();
  if (!s) throw Malformed{};
  return s->get();
}

uint32_t read_u32(const toml::node& n) {
  const auto* i = n.as_integer();
  if (!i) throw Malformed{};
  int64_t v = i->get();
  if (v < 0 || v > static_cast<int64_t>(kU32Max)) throw Malformed{};
  return static_cast<uint32_t>(v);
}

std::vector<std::string> read_text_list(const toml::node& n) {
  const auto* a = n.as_array();
  if (!a) throw Malformed{};
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const auto& e : *a) out.push_back(read_text(e));
  return out;
}

std::map<std::string, std::string> read_text_map(const toml::node& n) {
  const auto* t = n.as_table();
  if (!t) throw Malformed{};
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *t) out[std::string(k.str())] = read_text(v);
  return out;
}

// One key of a record: its name, whether it is a text key (which the
// positional form must give), and what to do with its value.
struct Field {
  const char* key;
  bool text;
  std::function<void(const toml::node&)> set;
};

// A record is a table, or an array read positionally in key order. In the
// positional form every text key must be given; elements past the last key
// are ignored. Returns true when the table form was used.
bool read_record(const toml::node& n, std::initializer_list<Field> fields) {
  if (const auto* t = n.as_table()) {
    for (const auto& f : fields)
      if (const auto* v = t->get(f.key)) f.set(*v);
    return true;
  }
  if (const auto* a = n.as_array()) {
    size_t i = 0;
    for (const auto& f : fields) {
      if (i < a->size())
        f.set(*a->get(i));
      else if (f.text)
        throw Malformed{};
      ++i;
    }
    return false;
  }
  throw Malformed{};
}

McpServerConfig read_server(const toml::node& n) {
  McpServerConfig s;
  bool has_command = false;
  read_record(n, {
                     {"command", true, [&](const toml::node& v) {
                        s.command = read_text(v);
                        has_command = true;
                      }},
                     {"args", false, [&](const toml::node& v) { s.args = read_text_list(v); }},
                     {"env", false, [&](const toml::node& v) { s.env = read_text_map(v); }},
                 });
  if (!has_command) throw Malformed{};
  return s;
}

McpConfig read_mcp(const toml::node& n) {
  McpConfig m;
  read_record(n, {
                     {"servers", false,
                      [&](const toml::node& v) {
                        const auto* t = v.as_table();
                        if (!t) throw Malformed{};
                        for (const auto& [name, server] : *t)
                          m.servers[std::string(name.str())] = read_server(server);
                      }},
                 });
  return m;
}

Permissions read_permissions(const toml::node& n) {
  Permissions p;
  read_record(n, {
                     {"mode", true, [&](const toml::node& v) { p.mode = read_text(v); }},
                     {"allow", false, [&](const toml::node& v) { p.allow = read_text_list(v); }},
                     {"ask", false, [&](const toml::node& v) { p.ask = read_text_list(v); }},
                     {"deny", false, [&](const toml::node& v) { p.deny = read_text_list(v); }},
                 });
  return p;
}

VerifyConfig read_verify(const toml::node& n) {
  VerifyConfig c;
  read_record(n, {{"command", true, [&](const toml::node& v) { c.command = read_text(v); }}});
  return c;
}

VoiceConfig read_voice(const toml::node& n) {
  VoiceConfig c;
  read_record(n, {{"endpoint", true, [&](const toml::node& v) { c.endpoint = read_text(v); }}});
  return c;
}

// Why a configuration text counts as empty, when it does.
struct ParseFailure {
  // The 1-based line where it stops being TOML 1.0; none when it is TOML
  // but a known key holds a value of the wrong kind.
  std::optional<size_t> line;
};

// Parses the text as a TOML 1.0 document; the failure when it is not one.
std::variant<toml::table, ParseFailure> parse_toml(std::string_view text) {
  AsciiToml ascii = ascii_toml(text);
  if (ascii.bad) {
    const std::string_view before = text.substr(0, std::min(*ascii.bad, text.size()));
    return ParseFailure{static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1};
  }
  try {
    return toml::parse(ascii.text);
  } catch (const toml::parse_error& e) {
    // The stand-in text keeps every line where it was.
    const auto line = e.source().begin.line;
    return ParseFailure{line > 0 ? std::optional<size_t>(line) : std::nullopt};
  }
}

// Reads a whole configuration text with `read`, which throws Malformed.
template <class T, class Read>
std::variant<T, ParseFailure> parse_config_text(std::string_view text, Read&& read) {
  auto doc = parse_toml(text);
  if (auto* failure = std::get_if<ParseFailure>(&doc)) return *failure;
  try {
    return read(std::get<toml::table>(doc));
  } catch (const Malformed&) {
    return ParseFailure{};
  }
}

FileConfig read_file_config(const toml::table& t) {
  FileConfig c;
  if (const auto* v = t.get("api_base")) c.api_base = read_text(*v);
  if (const auto* v = t.get("api_key")) c.api_key = read_text(*v);
  if (const auto* v = t.get("model")) c.model = read_text(*v);
  if (const auto* v = t.get("context_window")) c.context_window = read_u32(*v);
  if (const auto* v = t.get("model_tier")) c.model_tier = read_text(*v);
  if (const auto* v = t.get("mcp_max_active_tools")) c.mcp_max_active_tools = read_u32(*v);
  if (const auto* v = t.get("verify")) c.verify = read_verify(*v);
  if (const auto* v = t.get("permissions")) c.permissions = read_permissions(*v);
  if (const auto* v = t.get("mcp")) c.mcp = read_mcp(*v);
  if (const auto* v = t.get("voice")) c.voice = read_voice(*v);
  return c;
}

ProjectFile read_project_file(const toml::table& t) {
  ProjectFile p;
  if (const auto* v = t.get("permissions")) p.permissions = read_permissions(*v);
  if (const auto* v = t.get("mcp")) p.mcp = read_mcp(*v);
  return p;
}

// The reason shown for a text that does not read.
std::string failure_text(const ParseFailure& failure) {
  if (failure.line) return "不是可读取的配置(第 " + std::to_string(*failure.line) + " 行不是有效的 TOML 1.0)";
  return "不是可读取的配置(键的值类型有误,或 MCP 服务器缺少 command)";
}

// A configuration file read and parsed with `read`: its record, and why a
// file that is there counts as empty (none when it reads or is missing).
template <class T, class Read>
std::pair<T, std::optional<std::string>> load_checked(const fs::path& path, Read&& read) {
  std::string text;
  try {
    text = read_regular_file(path, kMaxConfigFileBytes);
  } catch (const Error& e) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {T{}, std::nullopt};
    return {T{}, e.full_text()};
  }
  auto parsed = parse_config_text<T>(text, read);
  if (auto* failure = std::get_if<ParseFailure>(&parsed)) return {T{}, failure_text(*failure)};
  return {std::move(std::get<T>(parsed)), std::nullopt};
}

// A variable counts when it is set, valid UTF-8 and not empty; its value is
// used untrimmed.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::string s(v);
  if (!utf8::is_valid(s)) return std::nullopt;
  return s;
}

// An optional "+" and one or more ASCII digits, at most 4294967295.
std::optional<uint32_t> parse_u32_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > kU32Max) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> env_u32(const char* name) {
  auto v = env_text(name);
  return v ? parse_u32_decimal(*v) : std::nullopt;
}

std::string config_template(const std::string& api_base) {
  std::string base_line = "# api_base = \"" + api_base + "\"";
  // The trailing comment starts in column 44 when the URL leaves room.
  base_line.append(base_line.size() < 42 ? 43 - base_line.size() : 1, ' ');
  base_line += "# 模型网关端点(默认 velmodel;可指向自建 / 内网 / Ollama)\n";
  return std::string(
             "# 砚码 KivCode 全局配置(~/.kiv/config.toml)\n"
             "# 取消注释并填入你的值即可。环境变量(KIV_API_KEY / KIV_API_BASE / KIV_MODEL)优先于本文件。\n"
             "\n"
             "# api_key  = \"\"                            # 你的 API Key(必填其一:此处 或 环境变量 KIV_API_KEY)\n") +
         base_line +
         "# model    = \"gemini-2.5-flash\"            # 默认模型\n"
         "# model_tier = \"auto\"                      # 模型分档:auto(默认按名判)/ weak(注入示例+状态回注,助弱模型)/ strong\n"
         "\n"
         "# mcp_max_active_tools = 20                # MCP 工具超过此数则每轮按相关性只放 top-k(避免全量塞爆上下文);0=不限\n"
         "\n"
         "# [verify]                                 # 自检:改动文件后自动跑,失败则让 agent 修到通过(仅全局,项目 kiv.toml 不吃)\n"
         "# command = \"cargo check\"                  # 建议用快命令(check/lint);为空则不自检\n"
         "\n"
         "# [permissions]\n"
         "# mode  = \"default\"   # default(逐次询问)/ accept-edits(项目内编辑放行)/ yolo(除危险命令外全放行)\n"
         "# allow = []\n"
         "# ask   = []\n"
         "# deny  = []\n"
         "\n"
         "# [mcp.servers.\"示例\"]\n"
         "# command = \"npx\"\n"
         "# args    = [\"-y\", \"some-mcp@latest\"]\n"
         "# env     = { API_KEY = \"...\" }\n";
}

}  // namespace

std::optional<FileConfig> parse_file_config(std::string_view text) {
  auto parsed = parse_config_text<FileConfig>(text, read_file_config);
  if (auto* c = std::get_if<FileConfig>(&parsed)) return std::move(*c);
  return std::nullopt;
}

std::optional<ProjectFile> parse_project_file(std::string_view text) {
  auto parsed = parse_config_text<ProjectFile>(text, read_project_file);
  if (auto* p = std::get_if<ProjectFile>(&parsed)) return std::move(*p);
  return std::nullopt;
}

fs::path global_config_path() { return kiv_dir() / "config.toml"; }

namespace {

// The effective configuration of a global file's record, the "KIV_"
// variables over it.
Config effective_config(FileConfig file) {
  auto pick = [](std::optional<std::string> env, std::optional<std::string>& from_file) {
    return env ? std::move(env) : std::move(from_file);
  };

  Config c;
  auto api_base = pick(env_text("KIV_API_BASE"), file.api_base);
  c.api_key = pick(env_text("KIV_API_KEY"), file.api_key);
  auto model = pick(env_text("KIV_MODEL"), file.model);
  auto context_window = env_u32("KIV_CONTEXT_WINDOW");
  c.model_tier = pick(env_text("KIV_MODEL_TIER"), file.model_tier);
  c.verify_command = pick(env_text("KIV_VERIFY_CMD"), file.verify.command);
  auto mcp_max = env_u32("KIV_MCP_MAX_TOOLS");

  c.api_base = api_base ? std::move(*api_base) : default_api_base();
  while (!c.api_base.empty() && c.api_base.back() == '/') c.api_base.pop_back();
  c.model = model ? std::move(*model) : std::string(kDefaultModel);
  c.context_window = context_window ? context_window : file.context_window;
  c.mcp_max_active_tools = mcp_max ? mcp_max : file.mcp_max_active_tools;
  c.permissions = std::move(file.permissions);
  c.voice_endpoint = std::move(file.voice.endpoint);
  c.mcp_servers = std::move(file.mcp.servers);
  return c;
}

}  // namespace

Config load_config() { return load_config_checked().config; }

std::optional<std::string> global_config_problem() {
  return load_checked<FileConfig>(global_config_path(), read_file_config).second;
}

ConfigLoad load_config_checked() {
  auto [file, problem] = load_checked<FileConfig>(global_config_path(), read_file_config);
  return {effective_config(std::move(file)), std::move(problem)};
}

ProjectFile load_project_file(const fs::path& project_dir) {
  return load_project_file_checked(project_dir).file;
}

ProjectFileLoad load_project_file_checked(const fs::path& project_dir) {
  auto [file, problem] = load_checked<ProjectFile>(project_dir / "kiv.toml", read_project_file);
  return {std::move(file), std::move(problem)};
}

std::string project_file_warning(const fs::path& project_dir, std::string_view problem) {
  return "⚠ 项目配置 " + (project_dir / "kiv.toml").string() + " 已按空文件处理:" + std::string(problem) +
         ";其中的 ask/deny 规则与 MCP 服务器均未生效";
}

std::string global_config_warning(std::string_view problem) {
  return "⚠ 全局配置 " + global_config_path().string() + " 已按空文件处理:" + std::string(problem) +
         ";其中的权限规则(allow/ask/deny)、API Key、模型与 MCP 服务器均未生效";
}

Permissions load_project_permissions(const fs::path& project_dir) {
  return load_project_file(project_dir).permissions;
}

bool write_config_template() {
  fs::path path = global_config_path();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  if (!path.has_parent_path()) return false;
  try {
    // The per-user folder holds keys and conversations: owner only.
    ensure_private_dir(path.parent_path());
  } catch (const std::exception&) {
    return false;
  }
  // Created owner-only in the open call itself, and only when no file is
  // there: a configuration written meanwhile by another process is kept.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  // A template cut short (a full disk, say) is removed again, so that the
  // next start finds no file and writes it anew.
  auto give_up = [&] {
    fd.reset();
    ::unlink(path.c_str());
    return false;
  };
  // Owner read and write whatever the file-creation mask took away.
  if (::fchmod(fd.get(), 0600) != 0) return give_up();
  const std::string text = config_template(default_api_base());
  if (write_all(fd.get(), text) != 0) return give_up();
  if (fd.close() != 0) return give_up();
  return true;
}

}  // namespace kiv
