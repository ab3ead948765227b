// The approval box: the question asked on the terminal when the permission
// policy rates an action "ask", and the line that answers it.
#pragma once

#include <cstdio>
#include <string_view>
#include <vector>

#include "trust/approval.h"
#include "trust/decision.h"

namespace kiv {

// The approval prompt on the given streams. Headless: one refusal line on
// `err`, no question, No. Otherwise the box and the question on `out`, then
// one line read from `in` (a read error or end of input refuses); on a
// terminal, what was typed before the box appeared is dropped first.
// The texts come raw and are escaped here, once: every control character,
// line breaks included, is made visible, so that each field stays on its
// line and a command cannot paint over the box.
ApprovalAnswer ask_approval(bool headless, std::string_view description, std::string_view reason,
                            const std::vector<SegmentVerdict>& segments, std::FILE* in,
                            std::FILE* out, std::FILE* err);

// The same on stdin, stdout and stderr.
ApprovalAnswer ask_approval(bool headless, std::string_view description, std::string_view reason,
                            const std::vector<SegmentVerdict>& segments);

}  // namespace kiv
