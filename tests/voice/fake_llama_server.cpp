// Stands in for llama-server in the speech-engine tests. It appends one JSON
// line {"pid":N,"argv":[...]} to $FAKE_LLAMA_RECORD, then by
// $FAKE_LLAMA_MODE:
//   "exit"     ends at once with status 3;
//   "loading"  answers every health probe with 503;
//   otherwise  answers the first two health probes with 503, then 200.
// It listens at --host/--port, answers POST /v1/chat/completions with a fixed
// transcription and ends by itself after two minutes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Any status other than 200 gets the 503 reason phrase. Short writes are retried until the whole
// reply is out, and a zero or failed write drops the rest.
void send_reply(int fd, int status, const std::string& body) {
  const char* phrase = status == 200 ? "OK" : "Service Unavailable";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + phrase +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads one request: its head and a body of Content-Length bytes.
std::string read_request(int fd) {
  std::string data;
  char buf[65536];
  // need stays npos until the end of the head is seen. It then becomes the head offset plus 4 plus
  // Content-Length.
  size_t need = std::string::npos;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A five-second lull or a closed peer returns whatever has arrived, so a partial request is
    // still dispatched by its first line.
    if (::poll(&p, 1, 5000) <= 0) return data;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return data;
    data.append(buf, static_cast<size_t>(n));
    size_t head = data.find("\r\n\r\n");
    if (head != std::string::npos && need == std::string::npos) {
      size_t len = 0;
      size_t cl = data.find("Content-Length:");
      if (cl == std::string::npos) cl = data.find("content-length:");
      // Only these two spellings are matched, and only inside the head; 15 is the length of
      // "Content-Length:". For example, a head ending at offset 100 with Content-Length 20 gives
      // need = 124.
      if (cl != std::string::npos && cl < head) len = std::strtoul(data.c_str() + cl + 15, nullptr, 10);
      need = head + 4 + len;
    }
    if (need != std::string::npos && data.size() >= need) return data;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  nlohmann::json args = nlohmann::json::array();
  // argv[0] is recorded too, so the record holds the full command line. Each flag takes the next
  // argument, and the last occurrence wins.
  for (int i = 0; i < argc; ++i) {
    args.push_back(argv[i]);
    if (i + 1 < argc && std::strcmp(argv[i], "--host") == 0) host = argv[i + 1];
    if (i + 1 < argc && std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  }
  if (const char* record = std::getenv("FAKE_LLAMA_RECORD")) {
    // Append mode lets several launches in one test leave one line each.
    if (std::FILE* f = std::fopen(record, "a")) {
      std::string line = nlohmann::json{{"pid", ::getpid()}, {"argv", args}}.dump() + "\n";
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  }
  const char* mode_env = std::getenv("FAKE_LLAMA_MODE");
  const std::string mode = mode_env ? mode_env : "";
  // This returns before binding, so nothing ever listens on the port.
  if (mode == "exit") return 3;

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets a new fake bind a port that an earlier one has just closed.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  // Status 4 tells a bind or listen failure apart from the status 3 of exit mode.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::perror("bind");
    return 4;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // health counts probes over the life of the process, across connections. The third probe and
  // every one after it get 200, unless the mode is loading.
  int health = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The one-second poll lets the loop check the two-minute deadline even when no client
    // connects.
    if (::poll(&p, 1, 1000) <= 0) continue;
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::string request = read_request(c);
    // rfind at position 0 is a prefix test on the request line.
    if (request.rfind("GET /health", 0) == 0) {
      ++health;
      bool ready = mode != "loading" && health > 2;
      send_reply(c, ready ? 200 : 503, ready ? R"({"status":"ok"})" : R"({"status":"loading"})");
    } else if (request.rfind("POST /v1/chat/completions", 0) == 0) {
      send_reply(c, 200, R"({"choices":[{"message":{"content":"<asr_text>列出文件。"}}]})");
    } else {
      // Everything else, including an empty or timed-out read, gets 503 with an empty object.
      send_reply(c, 503, "{}");
    }
    ::close(c);
  }
  return 0;
}
