/*
 * Builds the start-up banner as one string and writes it out. banner_text draws the three block
 * letters row by row from kLetters, then adds a version line, a dim rule and a status line. The
 * status line's checkpoint, skill and MCP parts appear only when checkpoints are on or the counts
 * are nonzero. print_banner splits the finished string at newlines and writes each piece
 * separately. mode_label supplies the permission label that callers pass in.
 */
#include "shell/banner.h"

#include <array>
#include <cstdio>

namespace kiv::shell {

namespace {

// Escape sequences wrapped around coloured or dim text; every styled span here ends with kReset so
// the style does not carry into later output.
constexpr std::string_view kLogoColor = "\x1b[38;5;50m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Five rows of five cells for K, I and V; '#' is a filled cell.
constexpr std::array<std::array<std::string_view, 5>, 3> kLetters = {{
    {"#...#", "#..#.", "###..", "#..#.", "#...#"},
    {"#####", "..#..", "..#..", "..#..", "#####"},
    {"#...#", "#...#", ".#.#.", ".#.#.", "..#.."},
}};

// Each cell becomes two columns, so a five-cell row is ten columns wide: "#...#" gives a block
// pair, six spaces, then a block pair.
std::string row_text(std::string_view cells) {
  std::string out;
  for (char c : cells) out += c == '#' ? "██" : "  ";
  return out;
}

}  // namespace

std::string_view mode_label(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::accept_edits:
      return "accept-edits";
    case PermissionMode::yolo:
      return "yolo(危险命令仍拦截)";
    case PermissionMode::default_:
      break;
  }
  return "default";
}

std::string banner_text(std::string_view version, std::string_view model, std::string_view label,
                        bool checkpoints_on, uint64_t skill_count, uint64_t mcp_tool_count) {
  std::string out = "\n";
  for (size_t row = 0; row < 5; ++row) {
    out += "  ";
    out += kLogoColor;
    out += row_text(kLetters[0][row]) + "   " + row_text(kLetters[1][row]) + "   " +
           row_text(kLetters[2][row]);
    out += kReset;
    // Only the last logo row gets the dim bar after the letters.
    if (row == 4) {
      out += "  ";
      out += kDim;
      out += "▌";
      out += kReset;
    }
    out += "\n";
  }
  out += "\n";
  out += "  " + std::string(kDim) + "砚码 v" + std::string(version) +
         " · 维洛终端 AI 编程 Agent · 让代码追上思路" + std::string(kReset) + "\n";
  out += "  " + std::string(kDim);
  for (int i = 0; i < 40; ++i) out += "─";
  out += std::string(kReset) + "\n";
  std::string status = "  模型 " + std::string(model) + " · 权限 " + std::string(label);
  if (checkpoints_on) status += " · checkpoint 已开";
  if (skill_count != 0) status += " · " + std::to_string(skill_count) + " 技能";
  if (mcp_tool_count != 0) status += " · MCP " + std::to_string(mcp_tool_count) + " 工具";
  out += status + "\n";
  out += "  " + std::string(kDim) + "/help 查看命令 · /quit 退出" + std::string(kReset) + "\n";
  return out;
}

void print_banner(std::string_view version, std::string_view model, std::string_view label,
                  bool checkpoints_on, uint64_t skill_count, uint64_t mcp_tool_count) {
  std::string text = banner_text(version, model, label, checkpoints_on, skill_count, mcp_tool_count);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Each piece keeps its newline; a final piece without one runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    std::fwrite(text.data() + start, 1, end - start, stdout);
    start = end;
  }
}

}  // namespace kiv::shell
