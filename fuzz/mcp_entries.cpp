// The MCP entry editor: adding an entry and removing it again keeps every
// other line of the file, in order.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "config/mcp_entries.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path path = [] {
    fs::path dir = kiv::temp_dir() / ("kiv-fuzz-mcp-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / "config.toml";
  }();
  return path;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Whether every line of `before` is still there, in the same order.
bool keeps_lines(std::string_view before, std::string_view after) {
  std::vector<std::string> a = lines_of(before), b = lines_of(after);
  size_t j = 0;
  for (const std::string& line : a) {
    while (j < b.size() && b[j] != line) ++j;
    if (j == b.size()) return false;
    ++j;
  }
  return true;
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path& path = scratch();
  write(path, text);
  // An entry of that name in the input may be replaced or removed whole.
  const bool own_name = text.find("kivfuzz") != std::string_view::npos;
  try {
    kiv::add_mcp_server_at(path, "kivfuzz", "run", {"--a", "b c"}, {{"K", "v\"q"}});
  } catch (const kiv::Error&) {
    if (kiv::read_file(path) != text) std::abort();  // a failure leaves the file as it was
    return 0;
  }
  std::string added = kiv::read_file(path);
  if (!own_name && !keeps_lines(text, added)) std::abort();
  bool removed = false;
  try {
    removed = kiv::remove_mcp_server_at(path, "kivfuzz");
  } catch (const kiv::Error&) {
    std::abort();  // the file it wrote must be readable again
  }
  if (!removed) std::abort();
  std::string after = kiv::read_file(path);
  if (!own_name && !keeps_lines(text, after)) std::abort();
  return 0;
}
