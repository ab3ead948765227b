// The start of a child that must do more between its start and exec than
// posix_spawn offers (a step before exec, a parent-death signal): one
// mechanism per system, behind this header. Internal to the process code.
#pragma once

#include <sys/types.h>

#include "base/process.h"

namespace kiv::detail {

// What the child of a start needs, prepared by the parent, and what it
// reports back. On Linux the child shares this memory until it execs.
struct StartPlan {
  const int* fds = nullptr;  // the child's three standard streams, -1 to keep ours
  const char* file = nullptr;  // the program, a path
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // nullptr: ours
  ChildGroup group = ChildGroup::ours;
  int terminal = -1;  // with ChildGroup::foreground: the terminal to take, -1: none
  int parent_death_signal = 0;
  pid_t parent = 0;
  const BeforeExec* before_exec = nullptr;
  // Set by the child when it failed before or at exec: the system's error
  // number, and the step that failed (nullptr for the start itself).
  int error = 0;
  const char* step = nullptr;
};

// Stops the program when a field the child reads is missing: the child
// would fault on it in our memory, or exec nothing.
void check_plan(const StartPlan& plan);

// Starts the child `plan` describes: 0 with `pid` set once it runs its
// program, else the system's error number (the child already reaped).
int start_with_plan(StartPlan& plan, pid_t& pid);

}  // namespace kiv::detail
