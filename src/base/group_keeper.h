// The process groups of our children that run in a group of their own (and
// the processes kept one by one) end when this process ends, however it
// ends: at a normal end we end them ourselves; when we are killed (SIGINT,
// SIGTERM, SIGKILL alike), a keeper process that outlives us ends them. Linux only; elsewhere nothing is
// kept.
#pragma once

#include <sys/types.h>

namespace kiv::group_keeper {

// Starts the keeper unless it runs: a group given to keep() afterwards is
// known to it at once.
void prepare();

// Ends `group` (SIGKILL to each of its processes) when we end, from now
// on. Starts the keeper when it does not run yet.
void keep(pid_t group);

// `group` has ended (or was ended): nothing more to do for it.
void release(pid_t group);

// The same for one process alone (SIGKILL to it), for a child of ours we
// did not start (see SpawnOptions::adopt_orphans): its pid stays ours
// until we reap it, so it is released before that.
void keep_process(pid_t pid);
void release_process(pid_t pid);

// Ends every group and process kept and releases it (the program's end
// does so).
void end_all();

}  // namespace kiv::group_keeper
