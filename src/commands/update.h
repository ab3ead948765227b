// "kiv update" and the once-a-day update hint of the interactive start.
#pragma once

namespace kiv {

void cmd_update();

// The once-a-day update hint of the interactive start, on stdout; never
// fails and prints nothing when there is no news.
void check_update_at_start();

}  // namespace kiv
