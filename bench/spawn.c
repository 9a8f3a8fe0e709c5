/* Runs one command and reports its wall time, peak RSS and peak thread count.
 *
 *   spawn [-t] RESULT_FILE CMD ARG...
 *
 * Writes "wall_ns maxrss_kib peak_threads exit_code" to RESULT_FILE and exits
 * with the command's status. Built statically and kept tiny on purpose: the
 * kernel folds the RSS of the process image that exec replaces into the
 * child's ru_maxrss, so the launcher's own size leaks into the figure (a
 * Python launcher would add ~10 MiB to every tool). With -t, the command's
 * "Threads:" line in /proc is sampled every 2 ms until it exits; without it,
 * the thread count is reported as 0.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int threads_of(int fd) {
  char buf[4096];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char *p = strstr(buf, "\nThreads:");
  return p ? atoi(p + 9) : 0;
}

int main(int argc, char **argv) {
  int sample = 0, i = 1;
  if (i < argc && strcmp(argv[i], "-t") == 0) sample = 1, i++;
  if (argc - i < 2) {
    fprintf(stderr, "usage: spawn [-t] RESULT_FILE CMD ARG...\n");
    return 2;
  }
  const char *result = argv[i++];
  char **cmd = argv + i;

  long long t0 = now_ns();
  pid_t pid = fork();
  if (pid < 0) { perror("fork"); return 2; }
  if (pid == 0) {
    execvp(cmd[0], cmd);
    fprintf(stderr, "spawn: %s: %s\n", cmd[0], strerror(errno));
    _exit(127);
  }

  int peak = 0;
  if (sample) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    int sfd = open(path, O_RDONLY | O_CLOEXEC);
    int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    struct pollfd pf = {.fd = pfd, .events = POLLIN};
    while (pfd >= 0 && sfd >= 0) {
      int t = threads_of(sfd);
      if (t > peak) peak = t;
      int r = poll(&pf, 1, 2);
      if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
  }

  int status;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0)
    if (errno != EINTR) { perror("wait4"); return 2; }
  long long wall = now_ns() - t0;

  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE *f = fopen(result, "w");
  if (!f) { perror(result); return 2; }
  fprintf(f, "%lld %ld %d %d %ld.%06ld %ld.%06ld\n", wall, ru.ru_maxrss, peak, code,
          (long)ru.ru_utime.tv_sec, (long)ru.ru_utime.tv_usec,
          (long)ru.ru_stime.tv_sec, (long)ru.ru_stime.tv_usec);
  fclose(f);
  return code;
}
