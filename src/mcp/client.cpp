#include "mcp/client.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

// The overall limit of a request (the initialize limit) ran out.
struct OverallExpired {};

std::string server_message(const char* before, const std::string& name, const char* after) {
  return std::string(before) + name + after;
}

// Waits until `fd` is ready for `events` or a limit passes. Returns false
// when `limit` passed first; throws OverallExpired when `overall` did.
bool wait_ready(int fd, short events, Clock::time_point limit,
                const std::optional<Clock::time_point>& overall) {
  for (;;) {
    Clock::time_point now = Clock::now();
    if (overall && now >= *overall) throw OverallExpired{};
    if (now >= limit) return false;
    Clock::time_point until = limit;
    if (overall && *overall < until) until = *overall;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw Error::from_errno(errno);
    }
    if (rc > 0) return true;
  }
}

}  // namespace

// Reads and writes of one connection under their time limits.
class McpTransport {
 public:
  // Writes all of `data` to the server's stdin. Each wait for room in the
  // pipe is bounded by the response limit, so a server that stops reading
  // cannot block us. Throws Error with the system's error.
  static void write_all(McpServer& s, std::string_view data,
                        const std::optional<Clock::time_point>& overall) {
    int fd = s.process_.stdin_fd();
    if (fd < 0) throw Error::from_errno(EPIPE);
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw Error::from_errno(errno);
      if (!wait_ready(fd, POLLOUT, Clock::now() + s.limits_.response, overall))
        throw Error("写入超时,MCP server 未读取其 stdin", ErrorKind::timed_out);
    }
  }

  // Reads one line (up to and including the next line feed, or up to the end
  // of the stream). nullopt: the stream ended with nothing read. A line
  // longer than the line limit fails (kind read); its rest is dropped by the
  // next read.
  static std::optional<std::string> read_line(McpServer& s,
                                              const std::optional<Clock::time_point>& overall) {
    int fd = s.process_.stdout_fd();
    Clock::time_point limit = Clock::now() + s.limits_.response;
    const size_t max_line = s.limits_.max_line;
    size_t scanned = 0;
    for (;;) {
      size_t nl = s.pending_.find('\n', scanned);
      if (s.skip_line_) {
        // The tail of an over-long line: dropped up to its line feed.
        s.pending_.erase(0, nl == std::string::npos ? s.pending_.size() : nl + 1);
        s.skip_line_ = nl == std::string::npos;
        scanned = 0;
        if (!s.pending_.empty()) continue;
      } else if (nl != std::string::npos && nl <= max_line) {
        std::string line = s.pending_.substr(0, nl + 1);
        s.pending_.erase(0, nl + 1);
        return line;
      } else if (std::min(nl, s.pending_.size()) > max_line) {
        s.pending_.erase(0, nl == std::string::npos ? s.pending_.size() : nl + 1);
        s.skip_line_ = nl == std::string::npos;
        throw Error(server_message("MCP server「", s.name_, "」的消息超过 ") + std::to_string(max_line >> 20) +
                        " MiB",
                    ErrorKind::read);
      } else {
        scanned = s.pending_.size();
      }
      bool ready = false;
      try {
        ready = wait_ready(fd, POLLIN, limit, overall);
      } catch (const OverallExpired&) {
        s.pending_.clear();
        throw;
      }
      if (!ready) {
        s.pending_.clear();  // what was read of this line is lost
        throw Error(server_message("MCP server「", s.name_, "」响应超时"), ErrorKind::timed_out);
      }
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        throw Error::from_errno(errno);
      }
      if (n == 0) {
        if (s.pending_.empty()) return std::nullopt;
        return std::exchange(s.pending_, std::string());
      }
      s.pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // One request and its reply; see mcp_request. `overall` bounds the whole
  // exchange (writing included) when given.
  static json request(McpServer& s, std::string_view method, const json& params,
                      const std::optional<Clock::time_point>& overall) {
    int64_t id = ++s.counter_;
    json req = json::object();
    req["id"] = id;
    req["jsonrpc"] = "2.0";
    req["method"] = std::string(method);
    req["params"] = params;
    std::string line = dump_compact(req);
    line += '\n';
    try {
      write_all(s, line, overall);
    } catch (Error& e) {
      throw std::move(e).context("写 MCP stdin 失败");
    }
    for (;;) {
      std::optional<std::string> got = read_line(s, overall);
      if (!got) throw Error(server_message("MCP server「", s.name_, "」已退出"), ErrorKind::read);
      if (!utf8::is_valid(*got))
        throw Error("MCP server 的输出不是有效的 UTF-8 文本", ErrorKind::read);
      std::string_view text = utf8::trim(*got);
      if (text.empty()) continue;
      json reply = parse_json_or_discarded(text);
      if (reply.is_discarded() || !reply.is_object()) continue;
      auto it = reply.find("id");
      if (it == reply.end() || !matches_id(*it, id)) continue;
      if (auto err = reply.find("error"); err != reply.end()) {
        throw Error("MCP「" + s.name_ + "」" + std::string(method) + " 报错: " + dump_compact(*err));
      }
      auto result = reply.find("result");
      return result == reply.end() ? json(nullptr) : *result;
    }
  }

 private:
  // Only a JSON integer equal to the request number matches; 1.0, "1" and
  // any other type never do.
  static bool matches_id(const json& v, int64_t id) {
    if (v.is_number_unsigned()) return id >= 0 && v.get<uint64_t>() == static_cast<uint64_t>(id);
    if (v.is_number_integer()) return v.get<int64_t>() == id;
    return false;
  }
};

McpServer::McpServer(std::string name, McpProcess process, McpLimits limits)
    : name_(std::move(name)), process_(std::move(process)), limits_(limits) {}

json mcp_request(McpServer& server, std::string_view method, const json& params) {
  return McpTransport::request(server, method, params, std::nullopt);
}

McpConnection connect_mcp_server(const std::string& name, const McpServerConfig& config,
                                 const McpLimits& limits) {
  McpProcess process;
  try {
    process = McpProcess::start(config);
  } catch (Error& e) {
    throw std::move(e).context("无法启动 MCP server「" + name + "」(" + config.command + ")");
  }
  if (process.stdin_fd() < 0) throw Error("拿不到 stdin");
  if (process.stdout_fd() < 0) throw Error("拿不到 stdout");
  set_nonblocking(process.stdin_fd());
  set_nonblocking(process.stdout_fd());

  // A connection given up on the way ends its server like any other.
  McpServer server(name, std::move(process), limits);

  json init_params = json::object();
  init_params["capabilities"] = json::object();
  init_params["clientInfo"] = {{"name", kMcpClientName}, {"version", kMcpClientVersion}};
  init_params["protocolVersion"] = kMcpProtocolVersion;
  try {
    McpTransport::request(server, "initialize", init_params, Clock::now() + limits.initialize);
  } catch (const OverallExpired&) {
    throw Error("initialize 超时", ErrorKind::timed_out);
  }

  try {
    McpTransport::write_all(server, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n",
                            std::nullopt);
  } catch (Error& e) {
    throw std::move(e).context("写 MCP stdin 失败");
  }

  json tools = McpTransport::request(server, "tools/list", json::object(), std::nullopt);
  return McpConnection{std::move(server), std::make_shared<const json>(std::move(tools))};
}

}  // namespace kiv
