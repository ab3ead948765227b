// "/mcp" of the interactive shell: the connected tools, and adding, removing
// and importing servers of the global configuration file (effective at the
// next start).
#pragma once

#include <string_view>

#include "agent/agent.h"

namespace kiv::shell {

// `args` is the text after "/mcp", trimmed.
void repl_mcp(std::string_view args, Agent& agent);

}  // namespace kiv::shell
