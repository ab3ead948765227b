#include "cli/entry.h"

#include <cstdio>
#include <cstring>

#include "base/process.h"

namespace kiv::cli {

int real_main(int argc, char** argv) {
  ignore_sigpipe();
  if (argc >= 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::puts("kiv 0.4.1");
    return 0;
  }
  std::fputs("kiv: 此构建尚未提供该功能\n", stderr);
  return 1;
}

}  // namespace kiv::cli
