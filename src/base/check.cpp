/*
 * Writes "kiv: check failed: condition (file:line)" to stderr and aborts, using only stack buffers
 * and write.
 */
#include "base/check.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kiv {

void check_failed(const char* condition, const char* file, int line) noexcept {
  // Plain writes: whatever broke may have broken the heap too.
  char number[16];
  int n = 0;
  // Digits come out least significant first and are reversed below; the n == 0 test makes a line
  // of 0 print as "0".
  for (unsigned v = static_cast<unsigned>(line); n == 0 || v > 0; v /= 10) number[n++] = static_cast<char>('0' + v % 10);
  char text[16];
  for (int i = 0; i < n; ++i) text[i] = number[n - 1 - i];
  // The (void)! discards write's result, since nothing can be done about a failed report.
  auto put = [](const char* s, size_t len) { (void)!::write(2, s, len); };
  put("kiv: check failed: ", 19);
  put(condition, std::strlen(condition));
  put(" (", 2);
  put(file, std::strlen(file));
  put(":", 1);
  put(text, static_cast<size_t>(n));
  put(")\n", 2);
  std::abort();
}

}  // namespace kiv
