#include "voice/voice.h"

#include <signal.h>
#include <sys/wait.h>

#include <utility>

#include "base/error.h"

namespace kiv {

VoiceEngine::VoiceEngine(VoiceEngine&& other) noexcept
    : endpoint_(std::move(other.endpoint_)), child_(std::exchange(other.child_, -1)) {}

VoiceEngine& VoiceEngine::operator=(VoiceEngine&& other) noexcept {
  if (this != &other) {
    stop();
    endpoint_ = std::move(other.endpoint_);
    child_ = std::exchange(other.child_, -1);
  }
  return *this;
}

VoiceEngine::~VoiceEngine() { stop(); }

void VoiceEngine::stop() {
  if (child_ <= 0) return;
  ::kill(child_, SIGKILL);
  while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
}

std::optional<std::string> run_voice_input(const std::optional<std::string>&, std::optional<VoiceEngine>&) {
  throw Error("此构建尚未提供语音输入");
}

}  // namespace kiv
