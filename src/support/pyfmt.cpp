/*
 * Numbers are rounded through their printed decimal text or the floating-point rounding mode, and
 * text is built by measuring first and writing second.
 */
#include "support/pyfmt.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace lumivane {

double round_to(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    // printf rounds the exact binary value correctly, which is what Python's round does.
    char buf[512];
    // 2.675 is stored slightly below its decimal form, so two places give 2.67, not 2.68.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    double r = std::strtod(buf, nullptr);
    // A value rounded away to zero keeps its sign: -0.004 at two places becomes -0.0.
    if (r == 0.0) return std::copysign(0.0, value);
    return r;
}

long long round_half_even(double value) {
    return static_cast<long long>(std::nearbyint(value));  // default rounding mode: ties to even
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // Measuring uses up its argument list, so it works on the copy and leaves `args` for the real
    // write.
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, args);
    va_end(args);
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string local_time(const char* strftime_format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buffer[64];
    // strftime returns 0 when the text and its terminator exceed the 64 bytes, so the result is
    // then empty, not cut off.
    return std::string(buffer, std::strftime(buffer, sizeof buffer, strftime_format, &local));
}

}  // namespace lumivane
