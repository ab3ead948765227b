/*
 * Builds a chat-completions request that carries a WAV recording and a transcription prompt, sends
 * it to the speech engine and turns the reply into clean text. transcribe() gets the body from
 * transcription_request_body(), posts it, and rejects any status outside 200–299 and any body that
 * could not be read. It then parses the JSON with a depth limit and takes only
 * choices[0].message.content. parse_asr_output() cuts that text down to the part after the marker
 * and strips trailing full stops. A reply of the wrong shape gives an empty string rather than an
 * error.
 */
#include "voice/transcribe.h"

#include "base/base64.h"
#include "base/error.h"
#include "base/escape.h"
#include "base/json.h"
#include "base/utf8.h"
#include "gateway/gateway.h"
#include "gateway/http.h"

namespace kiv {

namespace {

// Deeper replies are refused rather than parsed.
constexpr int kMaxReplyDepth = 64;

// The prompt: "请转写这段语音。", with the trimmed terms after
// "可能出现的术语:" when there are any.
std::string transcription_prompt(std::string_view terms) {
  // Only the terms are trimmed, so input made only of whitespace adds no terms part at all.
  std::string_view trimmed = utf8::trim(terms);
  std::string prompt = "请转写这段语音。";
  if (!trimmed.empty()) {
    prompt += "可能出现的术语:";
    prompt += trimmed;
  }
  return prompt;
}

}  // namespace

std::string transcription_request_body(std::string_view wav, std::string_view terms) {
  // Written by hand around the large audio text, byte for byte what a JSON
  // writer gives for the object with sorted keys.
  const std::string prompt = dump_compact(json(transcription_prompt(terms)));
  // Base64 turns each 3 input bytes into 4 characters, rounded up; 10 bytes give (10 + 2) / 3 * 4
  // = 16. The extra 200 covers the fixed JSON text, so the body should not need to grow while it
  // is appended.
  const size_t encoded = (wav.size() + 2) / 3 * 4;
  std::string body;
  body.reserve(encoded + prompt.size() + 200);
  body += R"({"messages":[{"content":[{"input_audio":{"data":")";
  append_base64(body, wav);
  body += R"(","format":"wav"},"type":"input_audio"},{"text":)";
  body += prompt;
  // Keys stay in ascending order at every level ("content" < "role", "messages" < "model" <
  // "temperature") to match the sorted-key output of a writer.
  body += R"(,"type":"text"}],"role":"user"}],"model":"qwen3-asr","temperature":0})";
  return body;
}

std::string parse_asr_output(std::string_view text) {
  static constexpr std::string_view kMarker = "<asr_text>";
  size_t at = text.find(kMarker);
  // Only the first marker counts. Without a marker the whole text is kept.
  if (at != std::string_view::npos) text.remove_prefix(at + kMarker.size());
  text = utf8::trim(text);
  static constexpr std::string_view kIdeographicStop = "\u3002";
  // Stops are removed one at a time and may be mixed, so "好。." becomes "好". The second trim
  // catches spaces that sat before a stop: "好 。" becomes "好 ", then "好".
  for (;;) {
    if (!text.empty() && text.back() == '.') {
      text.remove_suffix(1);
    } else if (text.size() >= kIdeographicStop.size() &&
               text.substr(text.size() - kIdeographicStop.size()) == kIdeographicStop) {
      text.remove_suffix(kIdeographicStop.size());
    } else {
      break;
    }
  }
  return std::string(utf8::trim(text));
}

std::string transcribe(const SttClient& client, std::string_view wav, std::string_view terms,
                       std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = client.base_url + "/v1/chat/completions";
  request.body = transcription_request_body(wav, terms);
  request.timeout = timeout;
  request.no_proxy = voice_no_proxy();
  HttpResponse response = with_context("请求语音引擎失败", [&] { return http_request(request); });
  // The encoded audio is released as soon as the response is in, before the reply is parsed.
  request.body.reset();

  // The error text holds the status, its reason phrase or a placeholder, and the body with control
  // characters escaped. The body is left out when it failed to read.
  if (response.status < 200 || response.status > 299) {
    std::string text = "语音引擎返回 " + std::to_string(response.status) + " ";
    std::string_view phrase = status_reason_phrase(response.status);
    text += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
    text += ": ";
    if (response.body_error.empty()) text += escape_control_chars(utf8::lossy(response.body));
    throw Error(std::move(text), ErrorKind::status);
  }
  if (!response.body_error.empty())
    throw Error(response.body_error, ErrorKind::read).context("引擎响应不是 JSON");

  json reply;
  try {
    reply = json::parse(response.body,
                        [](int depth, json::parse_event_t, json&) {
                          if (depth > kMaxReplyDepth) throw Error("嵌套超过 " + std::to_string(kMaxReplyDepth) + " 层");
                          return true;
                        });
  } catch (Error& e) {
    throw std::move(e).context("引擎响应不是 JSON");
  } catch (const std::exception& e) {
    throw Error(e.what()).context("引擎响应不是 JSON");
  }
  // Any missing or mistyped level leaves content empty. Later choices are ignored.
  std::string content;
  if (reply.is_object()) {
    auto choices = reply.find("choices");
    if (choices != reply.end() && choices->is_array() && !choices->empty()) {
      const json& first = (*choices)[0];
      if (first.is_object()) {
        auto message = first.find("message");
        if (message != first.end() && message->is_object()) {
          auto c = message->find("content");
          if (c != message->end() && c->is_string()) content = c->get<std::string>();
        }
      }
    }
  }
  return parse_asr_output(content);
}

}  // namespace kiv
