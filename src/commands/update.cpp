#include "commands/update.h"

#include "commands/not_built.h"

namespace kiv {

void cmd_update() { not_built(); }
void check_update_at_start() {}

}  // namespace kiv
