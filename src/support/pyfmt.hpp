// Python-compatible number formatting and rounding used by every record.
#pragma once

#include <string>

namespace lumivane {

// Round to `decimals` places on the exact binary value, ties to even (Python's round(x, k)).
double round_to(double value, int decimals);

// Round to a whole number, ties to even (Python's round(x)).
long long round_half_even(double value);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The current local time in strftime's form ("%d.%m.%Y %H:%M" -> "15.12.2026 13:45").
std::string local_time(const char* strftime_format);

}  // namespace lumivane
