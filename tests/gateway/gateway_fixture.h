// A test gateway on loopback and a client pointed at it, with every proxy
// variable cleared so that no outside setting reroutes the requests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "gateway/gateway.h"
#include "gateway/stream.h"
#include "support/test_gateway.h"
#include "support/test_support.h"

namespace kiv::test {

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
  }

  static std::vector<ChatMessage> hello() { return {ChatMessage::user("你好")}; }

  // One request with `reply` scripted; the fragments go to `fragments`.
  ChatCompletion ask(const Reply& reply, std::vector<std::string>* fragments = nullptr) {
    gw.enqueue(reply);
    return chat_stream(client, "test-model", hello(), std::nullopt, std::nullopt,
                       [&](std::string_view f) {
                         if (fragments) fragments->emplace_back(f);
                       });
  }

  // The error of one request with `reply` scripted.
  Error ask_error(const Reply& reply) {
    try {
      ask(reply);
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "the request did not fail";
    return Error("");
  }

  std::vector<std::unique_ptr<EnvGuard>> env_;
  TestGateway gw;
  Gateway client = gateway_new(gw.base_url(), std::nullopt);
};

inline ToolCall call(std::string id, std::string name, std::string args) {
  return ToolCall{std::move(id), "function", ToolCallFn{std::move(name), std::move(args)}};
}

}  // namespace kiv::test
