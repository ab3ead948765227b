#pragma once

#include <string>

#include "base/error.h"

namespace kiv::cli {

// The program's entry: parses the command line and runs what it asks for.
int real_main(int argc, char** argv);

// The top-level report of an error that ended the program: "Error: " and the
// outermost message, then "Caused by:" and the causes, numbered when there
// are two or more.
std::string error_report(const Error& error);

}  // namespace kiv::cli
