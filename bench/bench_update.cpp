// The update hint runs at every interactive start: with a fresh stamp it must
// cost one stat, and against a site that does not answer no more than its
// time limit.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "commands/update.h"

namespace {

namespace fs = std::filesystem;

// A HOME of its own, with a stamp written now or none.
struct FreshHome {
  fs::path dir;
  explicit FreshHome(bool stamp = true) {
    std::string pattern = (fs::temp_directory_path() / "kiv-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    ::setenv("HOME", dir.c_str(), 1);
    if (!stamp) return;
    fs::create_directories(dir / ".kiv");
    std::FILE* f = std::fopen((dir / ".kiv/.update-check").c_str(), "w");
    std::fputs("0.4.1", f);
    std::fclose(f);
  }
  ~FreshHome() { fs::remove_all(dir); }
};

timespec now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

void BM_HintSwitchedOff(benchmark::State& state) {
  FreshHome home;
  ::setenv("KIV_NO_UPDATE_CHECK", "1", 1);
  kiv::UpdateSite site{"https://download.kiv.example/downloads/kivcode", "", false};
  std::FILE* out = std::fopen("/dev/null", "w");
  for (auto _ : state) kiv::update_hint(site, out, now());
  std::fclose(out);
  ::unsetenv("KIV_NO_UPDATE_CHECK");
}
BENCHMARK(BM_HintSwitchedOff);

void BM_HintFreshStamp(benchmark::State& state) {
  FreshHome home;
  ::unsetenv("KIV_NO_UPDATE_CHECK");
  kiv::UpdateSite site{"https://download.kiv.example/downloads/kivcode", "", false};
  std::FILE* out = std::fopen("/dev/null", "w");
  for (auto _ : state) kiv::update_hint(site, out, now());
  std::fclose(out);
}
BENCHMARK(BM_HintFreshStamp);

// A site that takes the connection and never answers: the listening socket
// is never accepted from, so the request waits in the queue.
void BM_HintSilentSite(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  kiv::UpdateSite site{"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/dl", "", true};
  ::unsetenv("KIV_NO_UPDATE_CHECK");
  std::FILE* out = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    state.PauseTiming();
    FreshHome home(false);  // no stamp: the fetch runs
    state.ResumeTiming();
    kiv::update_hint(site, out, now());
  }
  std::fclose(out);
  ::close(fd);
}
BENCHMARK(BM_HintSilentSite)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
