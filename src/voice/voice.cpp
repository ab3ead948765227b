/*
 * Runs one spoken task on the streams in VoiceIo. It connects the engine into the caller's slot on
 * first use, records until a line is read, and drops recordings that are too short. Before
 * transcribing it says whether the audio leaves the machine, then echoes the text and asks for a
 * yes. Every write and flush throws Error on a stream failure, so a broken terminal aborts the
 * input instead of going on silently. The engine stays in the slot after every outcome, so later
 * calls reuse it.
 */
#include "voice/voice.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/error.h"
#include "base/escape.h"
#include "base/line_reader.h"
#include "base/utf8.h"
#include "voice/capture.h"
#include "voice/transcribe.h"

namespace kiv {

namespace {

void write(std::FILE* out, std::string_view text) {
  // Writing nothing is skipped. A short write throws with errno, or with EIO when errno was left
  // at 0.
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size())
    throw Error::from_errno(errno ? errno : EIO);
}

void flush(std::FILE* out) {
  if (std::fflush(out) != 0) throw Error::from_errno(errno ? errno : EIO);
}

// One line of the user; its text, or "" at end of input.
std::string read_answer(std::FILE* in) {
  InputLine line = read_input_line(in);
  if (line.status == InputLine::Status::error) throw Error::from_errno(line.error);
  // A read error throws. End of input and any status other than a full line both give "".
  return line.is_line() ? std::move(line.text) : std::string();
}

std::string one_decimal(float seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(seconds));
  return buf;
}

}  // namespace

std::optional<std::string> run_voice_input(const std::optional<std::string>& endpoint,
                                           std::optional<VoiceEngine>& slot) {
  return run_voice_input(endpoint, slot, VoiceIo{});
}

std::optional<std::string> run_voice_input(const std::optional<std::string>& endpoint,
                                           std::optional<VoiceEngine>& slot, const VoiceIo& io) {
  std::FILE* out = io.out;
  if (!slot) {
    write(out, "\x1b[2m(正在连接本地语音引擎……)\x1b[0m\n");
    flush(out);
    // emplace runs only after connect_voice_engine returns, so a throw leaves the slot empty and
    // the next call tries again.
    slot.emplace(connect_voice_engine(endpoint, io.engine));
  }

  CaptureBackend& backend = io.capture ? *io.capture : system_capture_backend();
  Recorder recorder = start_recording(backend);
  write(out, "🎤 \x1b[33m录音中……说完按回车\x1b[0m ");
  flush(out);
  read_answer(io.in);  // what was typed is not used; end of input counts as Enter
  // The duration is read before the recorder is moved into stop_recording_to_wav.
  const float seconds = recorded_seconds(recorder);
  std::string wav = stop_recording_to_wav(std::move(recorder));

  // Anything under 0.4 s, such as 0.3 s, is dropped before the engine is contacted. The connection
  // stays in the slot.
  if (seconds < 0.4f) {
    write(out, "\x1b[2m(录音太短,已放弃)\x1b[0m\n");
    flush(out);
    return std::nullopt;
  }

  const std::string host = url_host(slot->client().base_url);
  if (is_loopback_host(host)) {
    // The "%.1f" format rounds, so 2.46 s shows as "2.5s". The host is escaped before printing
    // because it comes from the configured URL.
    write(out, "\x1b[2m(转写中……" + one_decimal(seconds) + "s 音频,不出本机)\x1b[0m");
  } else {
    write(out, "\x1b[2m(转写中……" + one_decimal(seconds) + "s 音频,发往 " + escape_control_chars(host) +
                   ")\x1b[0m");
  }
  flush(out);

  std::string text = transcribe(slot->client(), wav, slot->terms());
  // The WAV data is released before the wait for confirmation.
  wav = std::string();
  // This line was written without a newline, so "\r" plus erase-to-end replaces it with the
  // result.
  write(out, "\r\x1b[K📝 " + escape_control_chars(text) + "\n");
  if (text.empty()) {
    flush(out);
    return std::nullopt;
  }

  write(out, "执行该指令? [y]执行 [N]放弃 › ");
  flush(out);
  // The answer is trimmed and lowercased, so " YES " runs the text. Empty input and end of input
  // decline.
  const std::string answer = utf8::to_lower(utf8::trim(read_answer(io.in)));
  if (answer == "y" || answer == "yes" || answer == "是") return text;
  write(out, "\x1b[2m(已放弃;文本留在屏幕上,可复制修改后手动输入)\x1b[0m\n");
  flush(out);
  return std::nullopt;
}

}  // namespace kiv
