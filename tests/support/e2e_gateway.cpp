/*
 * Runs the gateway program as a child process and reads back what it recorded. Each start writes
 * the script to a file, opens a new numbered request log and launches the child. requests() parses
 * that log line by line, and stop() kills and reaps the child; the destructor also calls stop().
 */
#include "support/e2e_gateway.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.h"

namespace kiv::test {

ScriptedGateway::ScriptedGateway(std::string program, std::filesystem::path work, int lifetime_secs,
                                 std::string base_url)
    : base_url(std::move(base_url)),
      program_(std::move(program)),
      work_(std::move(work)),
      lifetime_secs_(lifetime_secs) {}

ScriptedGateway::~ScriptedGateway() { stop(); }

void ScriptedGateway::start(const nlohmann::json& script) {
  stop();
  write_file(work_ / "script.json", script.dump());
  // The counter gives each start its own log, so records from an earlier start never mix into the
  // next.
  record_ = work_ / ("requests-" + std::to_string(++starts_) + ".jsonl");
  child_ = start_test_gateway(program_, work_ / "script.json", record_, lifetime_secs_, base_url);
  ASSERT_FALSE(base_url.empty());
}

void ScriptedGateway::stop() {
  if (child_.pid() > 0) {
    child_.kill();
    child_.wait();
    child_ = kiv::Child();
  }
}

std::vector<nlohmann::json> ScriptedGateway::requests() const {
  std::vector<nlohmann::json> out;
  if (record_.empty() || !std::filesystem::exists(record_)) return out;
  // The gateway may be writing its next record: only whole lines count.
  std::string text = read_file(record_);
  // Cuts after the last newline; with no newline at all the whole text goes, so a lone partial
  // record yields nothing.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json rec = nlohmann::json::parse(line);
    rec["json"] = nlohmann::json::parse(rec.at("body").get<std::string>());
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace kiv::test
