/*
 * Entry point: hands argc and argv to the CLI's real_main and returns its result.
 */
#include "cli/entry.h"

int main(int argc, char** argv) { return kiv::cli::real_main(argc, argv); }
