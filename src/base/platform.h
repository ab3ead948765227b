// What the running program asks of its operating system that each system
// provides its own way: its own path, protections of its memory and
// environment, and a rename that never replaces.
#pragma once

#include <filesystem>
#include <optional>

namespace kiv {

// The path of the running executable, or none when the system cannot name it.
std::optional<std::filesystem::path> executable_path();

// Removes the variable `name` from the environment. Its value is first
// overwritten where it lies, also in the environment block the process was
// started with, which the system keeps showing to other processes (on Linux
// /proc/<pid>/environ) after the variable is removed from `environ`.
void erase_env_var(const char* name);

// Keeps other processes of the same user from reading this one's memory
// from now on: no core dumps, no ptrace attach, no /proc/<pid>/mem or
// environ. It cannot reach back: a key passed in the environment was
// readable by the user's processes before this ran (and stays readable in
// the parent shell's environment), so the 0600 configuration file is the
// safer place for it. Linux: the process is made non-dumpable. Elsewhere:
// nothing.
void deny_memory_inspection();

// Renames `from` to `to` only when nothing is at `to`, in one step. Returns
// 0, or the error number (EEXIST when `to` is taken).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kiv
