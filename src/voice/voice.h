// Voice input: record a spoken task, transcribe it with the local speech
// engine and, once the user confirms, hand the text to the shell.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "voice/engine.h"

namespace kiv {

class CaptureBackend;

// The connected speech engine, kept by the shell between voice inputs.
// Dropping it ends an engine process that this program started.
class VoiceEngine {
 public:
  VoiceEngine(SttClient client, EngineProcess process, std::string terms)
      : client_(std::move(client)), process_(std::move(process)), terms_(std::move(terms)) {}
  VoiceEngine(VoiceEngine&&) noexcept = default;
  VoiceEngine& operator=(VoiceEngine&&) noexcept = default;
  VoiceEngine(const VoiceEngine&) = delete;
  VoiceEngine& operator=(const VoiceEngine&) = delete;
  ~VoiceEngine() = default;

  const SttClient& client() const { return client_; }
  const std::string& endpoint() const { return client_.base_url; }
  // The engine process this program started, or -1.
  pid_t child() const { return process_.pid(); }
  const std::string& terms() const { return terms_; }

 private:
  SttClient client_;
  EngineProcess process_;
  std::string terms_;
};

// Where one voice input reads, writes and records; tests replace them.
struct VoiceIo {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  CaptureBackend* capture = nullptr;  // the system backend when null
  EngineOptions engine;
};

// One spoken task: connects or starts the engine when `slot` is empty (and
// keeps it there), records until Enter, transcribes and asks for
// confirmation. Returns the text to run, or nothing (too short, nothing
// heard, declined). Throws Error on failure; a failed connection leaves the
// slot empty.
std::optional<std::string> run_voice_input(const std::optional<std::string>& endpoint,
                                           std::optional<VoiceEngine>& slot);
std::optional<std::string> run_voice_input(const std::optional<std::string>& endpoint,
                                           std::optional<VoiceEngine>& slot, const VoiceIo& io);

}  // namespace kiv
