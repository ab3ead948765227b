/*
 * Reports a feature missing from this build and exits with status 1.
 */
#include "commands/not_built.h"

#include <cstdio>
#include <cstdlib>

namespace kiv {

void not_built() {
  std::fflush(stdout);
  std::fputs("kiv: 此构建尚未提供该功能\n", stderr);
  std::exit(1);
}

}  // namespace kiv
