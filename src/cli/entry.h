#pragma once

namespace kiv::cli {

// The program's entry: parses the command line and runs what it asks for.
int real_main(int argc, char** argv);

}  // namespace kiv::cli
