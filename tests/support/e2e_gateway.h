// The scripted gateway of the end-to-end tests: started with a script of
// replies, recording every request it answers, stopped on demand or with
// the fixture.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"

namespace kiv::test {

class ScriptedGateway {
 public:
  // Runs `program` (KIV_TEST_GATEWAY in the tests). Scripts and request logs
  // go into `work`; a gateway with no request for `lifetime_secs` ends by
  // itself. `base_url` is what runs are pointed at before the first start.
  ScriptedGateway(std::string program, std::filesystem::path work, int lifetime_secs, std::string base_url = "");
  ~ScriptedGateway();
  ScriptedGateway(const ScriptedGateway&) = delete;
  ScriptedGateway& operator=(const ScriptedGateway&) = delete;

  // Stops any running gateway and starts one with these replies (and
  // rules), recording into a new log. Fails the test when it gives no port.
  void start(const nlohmann::json& script);
  void stop();

  // The request records of the latest start, each with its body parsed
  // under "json"; none before a start.
  std::vector<nlohmann::json> requests() const;
  // Where the latest start records its requests, one line each.
  const std::filesystem::path& record_path() const { return record_; }

  // "http://127.0.0.1:{port}/v1" once started; a test may point runs
  // elsewhere.
  std::string base_url;

 private:
  std::string program_;
  std::filesystem::path work_;
  int lifetime_secs_;
  std::filesystem::path record_;
  kiv::Child child_;
  int starts_ = 0;
};

}  // namespace kiv::test
