// Child processes: spawning with pipes, and a runner that collects a child's
// output under a deadline. Every child gets SIGPIPE and SIGXFSZ at their
// default actions, inherits no descriptor of ours beyond its standard
// streams, and never sees the gateway key of our environment.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kiv {

enum class Stdio { inherit, pipe, null };

// Marks a function that runs in a child between its start and exec. Such a
// child shares the parent's memory (the parent waits until it execs), has
// every signal blocked and makes raw system calls only; no sanitizer
// bookkeeping may run there either (child_start_linux.cpp has the whole
// contract).
#define KIV_BEFORE_EXEC __attribute__((no_sanitize("address", "undefined")))

// A step a child takes before exec, once its standard streams, signals,
// working directory and descriptors are set: prepared entirely beforehand,
// it only makes system calls (mark its functions KIV_BEFORE_EXEC).
class BeforeExec {
 public:
  virtual ~BeforeExec() = default;
  // Returns 0, or the system's error number the start then fails with,
  // with `*step` set to what failed.
  virtual int run(const char** step) const noexcept = 0;
};

// Answers requests a running child hands up to its parent (the
// containment's supervisor of calls the kernel holds until kiv has looked
// at them). Whoever waits on the child polls fd() for reading beside the
// child's streams and calls handle() when it is ready, until the child has
// ended; a child blocked on a request only goes on once it is answered.
class ChildSupervisor {
 public:
  virtual ~ChildSupervisor() = default;
  // Called in the parent once the child started, before anything waits.
  virtual void started(pid_t pid) = 0;
  // The descriptor to poll for reading; -1 when nothing is to be answered.
  virtual int fd() const = 0;
  // Answers the requests that are waiting, without blocking.
  virtual void handle() = 0;
};

// A start that failed in the child's step before exec.
class BeforeExecFailed : public Error {
 public:
  using Error::Error;
};

// The process group a child runs in. A child in a group of its own leads
// it: Child::kill_group ends every process of the group, and whatever of
// the group is left ends (SIGKILL) when this process ends, however it ends.
enum class ChildGroup {
  // Ours (the default): a terminal's Ctrl-C reaches it with us.
  ours,
  // A session of its own, without a controlling terminal: it can neither
  // read the terminal nor get its signals. A Ctrl-C that run_process sees
  // held back from us (see InterruptHold) is passed on to the group.
  own,
  // A group of its own that holds the terminal's foreground while its
  // leader runs (when its stdin is inherited and is our controlling
  // terminal, whose foreground we hold), so that it reads the terminal and
  // takes its Ctrl-C and Ctrl-Z as a shell's job does; without that
  // terminal, a group of its own in our session, Ctrl-C passed on as for
  // `own`.
  foreground,
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is found by find_own_program
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> unset_env;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
  // Run in the child between its start and exec (see BeforeExec); kept
  // alive by this pointer until the child started.
  std::shared_ptr<const BeforeExec> before_exec = nullptr;
  // Answers the child's requests while it runs (see ChildSupervisor).
  std::shared_ptr<ChildSupervisor> supervisor = nullptr;
  ChildGroup group = ChildGroup::ours;
  // With a group of its own: once the leader has ended, the rest of its
  // group is ended too (SIGKILL), before the leader is reaped. Without, what
  // the leader left running goes on until this process ends.
  bool end_group_with_leader = false;
  // On Linux, this process is a child subreaper while the child runs: a
  // process descended from it whose parent ends (`setsid -f`, a double
  // fork) comes to us instead of init, and counts as the child's. At a
  // deadline (kill_tree) it ends with the child's tree; when the leader
  // ends it ends with the group if that ends with the leader, and is kept
  // otherwise, to end when this process ends (group_keeper). Either way it
  // is reaped by us: at once when ended, else once it has ended, when a
  // later child starts or ends. Elsewhere not given.
  bool adopt_orphans = false;
  // On Linux, the signal the child gets when the thread that started it
  // ends, however it ends (0: none); a child whose parent ended while it
  // started does not run its program. Only the child gets it, not the
  // programs it starts in turn, and a set-user-ID program drops it at exec.
  // Elsewhere not given.
  int parent_death_signal = 0;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended normally with `code`
  int code = 0;
  int signal = 0;       // the signal that ended it when !exited
  bool success() const { return exited && code == 0; }
};

// A running child. The destructor kills and reaps it unless `detach()` was
// called (a detached child is left to end with the program).
class Child {
 public:
  // Throws Error (with the system's error) when the program cannot start,
  // BeforeExecFailed when the step before exec failed.
  static Child spawn(const SpawnOptions& options);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes; -1 when that stream is not piped or was closed.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Reaps the child without blocking; nullopt while it runs.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends, answering its supervisor meanwhile.
  ExitStatus wait();
  // Sends SIGKILL (no effect once reaped).
  void kill();
  // Whether the child leads a group of its own.
  bool own_group() const { return own_group_; }
  // Whether the child's group holds the terminal's foreground.
  bool holds_terminal() const { return terminal_ >= 0; }
  // Sends `sig` to every process of the child's group, the leader too (to
  // the child alone when it runs in ours); no effect once the group was
  // ended with its leader.
  void signal_group(int sig);
  // Ends the child's whole group (SIGKILL).
  void kill_group() { signal_group(SIGKILL); }
  // Ends the child's group and, on Linux, every process descended from the
  // child that left it for a group of its own (GNU timeout, setsid), as
  // long as the child is not yet reaped: the tree is stopped, then ended.
  void kill_tree();
  // A child holding the terminal that was stopped (Ctrl-Z) is handled as a
  // shell's job is: we take the terminal back and stop with it, and when we
  // are continued the child's group gets the terminal back and goes on.
  // False when the child was not stopped.
  bool resume_if_stopped();
  // The supervisor's descriptor to poll beside the streams, -1 without one.
  int supervisor_fd() const;
  // Answers what the supervisor holds (no effect without one).
  void supervise();
  // Waits up to `pause` while answering the supervisor's requests, so that
  // a child blocked on one goes on; a plain sleep without a supervisor.
  void pause_supervising(std::chrono::microseconds pause);
  void detach() { detached_ = true; }

 private:
  void reset();
  // Waits (blocking or not) for the leader's end and reaps it, its group
  // ended first when it ends with it; false while it runs.
  bool collect(bool block);
  // Gives the terminal's foreground back to our group.
  void take_back_terminal();
  // Once the leader has ended: we stop adopting, and the processes that
  // came to us meanwhile are ended and reaped (with `end_them`, or when
  // they have ended) or kept until this process ends.
  void take_in_orphans(bool end_them);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  bool detached_ = false;
  bool own_group_ = false;
  bool end_group_with_leader_ = false;
  bool group_ended_ = false;
  int terminal_ = -1;  // the terminal whose foreground the child's group holds
  // While orphans come to us: our children when it started, which are
  // not its orphans; and whether those are ended with it.
  bool adopting_ = false;
  bool end_orphans_ = false;
  std::vector<pid_t> known_children_;
  ExitStatus status_;
  std::shared_ptr<ChildSupervisor> supervisor_;
};

struct RunResult {
  std::string out;
  std::string err;
  ExitStatus status;
  bool timed_out = false;  // killed at the deadline
  // Whether anything but ASCII white space came after the kept bytes of
  // stdout / stderr (see `keep_bytes`).
  bool out_dropped_text = false;
  bool err_dropped_text = false;
};

// Runs a child to its end, collecting stdout and stderr (when piped) without
// deadlock and feeding `input` to its stdin when `options.in` is a pipe. At
// the deadline the child (its whole group, when it has one of its own) is
// killed and reaped and `timed_out` is set. Of each stream at most
// `keep_bytes` are kept; the rest is read and dropped. A child in a group
// of its own gets a Ctrl-C held back from us (see ChildGroup); one that
// held the terminal and ended by Ctrl-C leaves the SIGINT to us as well.
// Throws Error when the program cannot start.
RunResult run_process(const SpawnOptions& options,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                      std::string_view input = {}, size_t keep_bytes = SIZE_MAX);

// The environment a child gets: ours without the private entries and
// `options.unset_env`, with `options.set_env` added ("NAME=value" each).
std::vector<std::string> child_environment(const SpawnOptions& options);

// Whether a regular file named `program` (links followed, permission bits
// not looked at) lies in one of the folders find_own_program looks in.
bool program_on_path(std::string_view program);

// The program a name without "/" stands for, as exec looks it up: the
// first executable regular file of that name in a directory of PATH (a
// name with "/" is itself; an empty piece of PATH is the current
// directory); nothing when there is none. What a shell or git started by
// us would run, not what we start ourselves (see find_own_program).
std::optional<std::string> find_program(const std::string& name);

// Notes the working folder as the project, the folder whose programs we
// never start by name (the program does so at start, before it starts
// anything; without it the working folder of the first lookup counts).
void note_project_folder();

// The PATH folders programs we start by name are found in: those given as
// absolute paths that lie outside the project once resolved, in PATH's
// order ("/bin:/usr/bin" without PATH). A relative piece ("", ".", "bin")
// or a folder of the project would let a repository put its own git or sh
// before the user's.
const std::vector<std::string>& own_program_folders();

// own_program_folders() as a PATH value (folders joined by ':'; empty when
// there is none): the PATH of the children that look up programs of their
// own on our behalf (git finds git-lfs, gpg, ssh so), so that a relative
// piece or a folder of the project never leads them to its programs.
const std::string& own_program_path();

// The program a name without "/" stands for when we start it ourselves:
// the first executable regular file of that name in own_program_folders();
// a name with "/" is itself. Every child Child::spawn starts is found so.
std::optional<std::string> find_own_program(const std::string& name);

// The first PATH folder that lies in the project (and so is left out of
// own_program_folders()) and holds an executable regular file named `name`:
// as PATH gives it when absolute, resolved when relative. Nothing when there
// is none or `name` holds a "/". Tells why a program on PATH was not found.
std::optional<std::string> project_folder_with_program(const std::string& name);

// The value of an environment variable when it is set and not empty.
std::optional<std::string_view> env_value(const char* name);

// Ignores SIGPIPE for this process (the program does so at start).
void ignore_sigpipe();

// Holds back SIGINT from this process while it lives, so that a command run
// meanwhile gets a Ctrl-C first (children start with it unblocked; one in
// a group of its own has it passed on by run_process, or takes it from the
// terminal whose foreground it holds) and what the command did can still
// be recorded. When the hold ends, a SIGINT that came meanwhile is
// delivered and ends the process as it would have at once.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

 private:
  sigset_t old_;
};

// Ignores SIGXFSZ for this process (the program does so at start): a write
// past a file size limit then fails with EFBIG and the writer's repair runs,
// instead of the process dying halfway through a save.
void ignore_file_size_signal();

// Marks every open descriptor above the standard streams close-on-exec
// (for descriptors a library opened without it).
void mark_close_on_exec_above_streams();

// Sets O_NONBLOCK on a descriptor.
void set_nonblocking(int fd);

}  // namespace kiv
