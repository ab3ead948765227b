// The transcription request to the speech engine and the cleaning of its
// reply.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "voice/engine.h"

namespace kiv {

// The request body: compact JSON, keys in ascending order, the WAV data as a
// base64 audio part, and the prompt "请转写这段语音。" with the trimmed
// terms after "可能出现的术语:" when there are any.
std::string transcription_request_body(std::string_view wav, std::string_view terms);

// POSTs the recording to "{base_url}/v1/chat/completions" and returns the
// cleaned transcription (possibly empty). Throws Error: "请求语音引擎失败",
// "语音引擎返回 {status}: {body}" or "引擎响应不是 JSON".
std::string transcribe(const SttClient& client, std::string_view wav, std::string_view terms,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The text after the first "<asr_text>" (or all of it), trimmed, trailing
// "." and "。" removed, trimmed again.
std::string parse_asr_output(std::string_view text);

}  // namespace kiv
