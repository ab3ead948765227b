// "kiv update" and the once-a-day update hint of the interactive start.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include "commands/update_site.h"

namespace kiv {

// major.minor.patch, compared in that order.
struct VersionTriple {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// "0.4.1", "v0.5.0", "0.4" (patch 0), "1.2.3.4" (the first three); none for
// anything else.
std::optional<VersionTriple> parse_version(std::string_view text);

// Fetches the latest version and, when it differs, runs the signed installer.
// Returns the exit status: 1 when that fails.
int cmd_update();

// The once-a-day update hint of the interactive start, on stdout; never
// fails and prints nothing when there is no news.
void check_update_at_start();

// The update command against `site`, its messages on `out`; returns the exit
// status (0 or 1). Throws Error when the shell for the installer cannot start.
int run_update(const UpdateSite& site, std::FILE* out);

// The start-up hint against `site`, `now` being the current time.
void update_hint(const UpdateSite& site, std::FILE* out, const timespec& now);

}  // namespace kiv
