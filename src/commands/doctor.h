// "kiv doctor": the self-check of the environment.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace kiv {

// How long the gateway test may take from the request to the end of the reply.
inline constexpr std::chrono::milliseconds kDoctorProbeLimit{30000};

// Prints the self-check page on stdout. Cannot fail.
void run_doctor(const std::filesystem::path& project_dir);

// The page on `out`, the gateway test bounded by `probe_limit`.
void write_doctor_page(const std::filesystem::path& project_dir, std::FILE* out,
                       std::chrono::milliseconds probe_limit);

}  // namespace kiv
