// The process side of an MCP connection. A server runs in a process group of
// its own together with a keeper: a small process of ours that is the group's
// leader and adopts whatever the server forks. The keeper holds one end of a
// pipe whose other end only we hold; when that end closes (we end the
// connection, or this process ends in any way, SIGKILL included) the keeper
// ends the group: the server has had end of input already, then after a
// grace the group gets SIGTERM, after another one SIGKILL.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "base/process.h"
#include "config/config.h"

namespace kiv {

// How long the group has after end of input before SIGTERM, and again
// before SIGKILL.
inline constexpr std::chrono::milliseconds kMcpEndGrace{500};

class McpProcess {
 public:
  // Starts the configured program (looked up in PATH, not through a shell)
  // in the project directory, stdin and stdout piped, stderr to the null
  // device. Throws Error with the system's error when it cannot start.
  static McpProcess start(const McpServerConfig& config);

  // A server started by someone else (tests): ending it closes its stdin,
  // then kills and reaps it.
  explicit McpProcess(Child child);

  McpProcess() = default;
  McpProcess(McpProcess&& other) noexcept;
  McpProcess& operator=(McpProcess&& other) noexcept;
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;
  // Ends the server and waits for that (see begin_end, finish_end).
  ~McpProcess();

  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  pid_t pid() const { return server_; }
  // The server's process group; -1 for a server started by someone else.
  pid_t group() const { return keeper_; }

  // Closes the server's stdin and hands the end to the keeper. Returns at
  // once, so that several servers end side by side.
  void begin_end();
  // Waits until the keeper has ended the group (at most about two graces).
  void finish_end();

 private:
  void reset();
  bool plain() const;

  Child plain_;
  pid_t keeper_ = -1;
  pid_t server_ = -1;
  int in_ = -1, out_ = -1, lifeline_ = -1;
};

}  // namespace kiv
