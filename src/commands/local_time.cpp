/*
 * Formats Unix seconds as local time using localtime_r and strftime.
 */
#include "commands/local_time.h"

#include <ctime>
#include <limits>

namespace kiv {

std::string format_local_time(std::uint64_t secs) {
  std::string number = std::to_string(secs);
  // A count beyond time_t's range, or a failed conversion or format, falls back to the decimal
  // seconds.
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return number;
  // tzset runs once per process, before the first conversion, so that TZ has been read.
  static const bool zone_read = [] {
    ::tzset();
    return true;
  }();
  (void)zone_read;
  std::time_t t = static_cast<std::time_t>(secs);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return number;
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  if (n == 0) return number;
  return std::string(buf, n);
}

}  // namespace kiv
