// Process-wide protections whose means differ by platform.
#pragma once

namespace kiv {

// Removes the variable `name` from the environment. Its value is first
// overwritten where it lies, also in the environment block the process was
// started with, which the system keeps showing to other processes (on Linux
// /proc/<pid>/environ) after the variable is removed from `environ`.
void erase_env_var(const char* name);

// Keeps other processes of the same user from reading this one's memory:
// no core dumps, no ptrace attach, no /proc/<pid>/mem or environ. Linux:
// the process is made non-dumpable. Elsewhere: nothing.
void deny_memory_inspection();

}  // namespace kiv
