// Runs a program as on a kernel without Landlock: the three Landlock calls
// fail with ENOSYS for it and everything it starts. Tests use it to run kiv
// where nothing can be contained and the policy alone decides.
//   kiv_no_landlock PROGRAM [ARGS...]
// With --refuse-restrict, Landlock is offered but cannot be applied, as
// inside some containers: only landlock_restrict_self fails, with EPERM.
//   kiv_no_landlock --refuse-restrict PROGRAM [ARGS...]
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

int main(int argc, char** argv) {
  const int refuse_restrict = argc > 1 && strcmp(argv[1], "--refuse-restrict") == 0;
  if (refuse_restrict) --argc, ++argv;
  if (argc < 2) {
    fputs("usage: kiv_no_landlock [--refuse-restrict] PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  struct sock_filter refused[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_restrict_self, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_add_rule, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_restrict_self, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {sizeof code / sizeof code[0], code};
  if (refuse_restrict) program = (struct sock_fprog){sizeof refused / sizeof refused[0], refused};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("kiv_no_landlock");
    return 126;
  }
  execvp(argv[1], argv + 1);
  perror(argv[1]);
  return 127;
}
