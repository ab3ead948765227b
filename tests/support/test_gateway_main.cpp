// kiv_test_gateway: the scripted test gateway as a program, for end-to-end
// runs of the kiv binary. See test_gateway.h for the script format.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/test_gateway.h"

using kiv::test::Reply;
using kiv::test::TestGateway;

int main(int argc, char** argv) {
  std::string script_path, record_path;
  long lifetime = 60;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--script") script_path = next();
    else if (a == "--record") record_path = next();
    else if (a == "--lifetime") lifetime = std::stol(next());
    else {
      std::fprintf(stderr, "usage: kiv_test_gateway [--script FILE] [--record FILE] [--lifetime SECS]\n");
      return 2;
    }
  }
  // Block SIGTERM/SIGINT so the main thread can wait for them with sigwait
  // while the server threads run.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // A test that dies without stopping its gateway takes it along.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;

  try {
    TestGateway gw{std::chrono::seconds(lifetime)};
    if (!record_path.empty()) gw.record_to(record_path);
    if (!script_path.empty()) {
      std::ifstream in(script_path);
      std::stringstream ss;
      ss << in.rdbuf();
      auto script = nlohmann::json::parse(ss.str());
      if (script.contains("replies"))
        for (const auto& r : script.at("replies")) gw.enqueue(kiv::test::reply_from_json(r));
      if (script.contains("rules"))
        for (const auto& r : script.at("rules"))
          gw.add_rule(r.at("last_user_prefix").get<std::string>(),
                      kiv::test::reply_from_json(r.at("reply")), r.value("repeat", false));
    }
    std::printf("%u\n", static_cast<unsigned>(gw.port()));
    std::fflush(stdout);
    std::thread waiter([&] {
      int sig;
      sigwait(&set, &sig);
      gw.stop();
    });
    gw.wait();
    // Wake the signal waiter if the lifetime ran out.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kiv_test_gateway: %s\n", e.what());
    return 1;
  }
  return 0;
}
