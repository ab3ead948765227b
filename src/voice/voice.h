// Voice input: record a spoken task, transcribe it with the local speech
// engine and, once the user confirms, hand the text to the shell.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kiv {

// The connected speech engine. Dropping it ends an engine process that this
// program started.
class VoiceEngine {
 public:
  VoiceEngine(std::string endpoint, pid_t child) : endpoint_(std::move(endpoint)), child_(child) {}
  VoiceEngine(VoiceEngine&& other) noexcept;
  VoiceEngine& operator=(VoiceEngine&& other) noexcept;
  VoiceEngine(const VoiceEngine&) = delete;
  VoiceEngine& operator=(const VoiceEngine&) = delete;
  ~VoiceEngine();

  const std::string& endpoint() const { return endpoint_; }
  // The engine process this program started, or -1.
  pid_t child() const { return child_; }

 private:
  void stop();
  std::string endpoint_;
  pid_t child_ = -1;
};

// One spoken task: connects or starts the engine when `slot` is empty (and
// keeps it there), records until Enter, transcribes and asks for
// confirmation. Returns the text to run, or nothing (too short, nothing
// heard, declined). Throws Error on failure; a failed connection leaves the
// slot empty.
std::optional<std::string> run_voice_input(const std::optional<std::string>& endpoint,
                                           std::optional<VoiceEngine>& slot);

}  // namespace kiv
