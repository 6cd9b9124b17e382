// Runs a program as the child of this small, freshly started process and
// writes the program's peak resident memory, in KiB, to a file.
//
// A process forked from the test itself would carry the test's resident
// pages into its account: the system keeps the largest resident size a process
// had before it called exec, so the peak would measure the test as much as
// the program.  Forked from here, the program starts from this process's
// few pages.
//
//   own_peak REPORT PROGRAM [ARGUMENT...]
//
// The exit status is the program's; a program ended by a signal ends this
// process by the same signal.  The program does not outlive this process.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: own_peak REPORT PROGRAM [ARGUMENT...]\n", stderr);
    return 127;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // this process was gone already
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) return 127;
  FILE* report = fopen(argv[1], "w");
  if (report == nullptr || fprintf(report, "%ld\n", usage.ru_maxrss) < 0 || fclose(report) != 0) return 127;
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
