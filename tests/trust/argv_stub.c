/* A stand-in for any program: appends its argument vector to "log/argv.log"
 * beside the folder it was started from and exits with 0. Fields are ended
 * by a unit separator (0x1f), the record by a record separator (0x1e), and
 * the record is written with one call so that records never mix. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 64);
  if (n <= 0) return 0;
  exe[n] = '\0';
  char* slash = strrchr(exe, '/');
  if (!slash) return 0;
  strcpy(slash, "/../log/argv.log");
  size_t size = 2;
  for (int i = 0; i < argc; ++i) size += strlen(argv[i]) + 1;
  char* rec = malloc(size);
  if (!rec) return 0;
  size_t at = 0;
  for (int i = 0; i < argc; ++i) {
    size_t len = strlen(argv[i]);
    memcpy(rec + at, argv[i], len);
    at += len;
    rec[at++] = 0x1f;
  }
  rec[at++] = 0x1e;
  int fd = open(exe, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (fd >= 0) {
    ssize_t w = write(fd, rec, at);
    (void)w;
    close(fd);
  }
  free(rec);
  return 0;
}
