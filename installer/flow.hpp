// The installer's entry: modes, the marked test home, the Resolve check, the confirmation, the
// working folder, and the report of a failure as one alert or one standard-error line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace installer {

class Platform;

inline constexpr const char* TEST_HOME_MARKER = ".HALVERN-INSTALLER-TEST-HOME";

// The program flow for the arguments that follow the program path; failures are passed on.
// Reports (verify-only JSON, test-mode record) go to `out`.
void main(const std::vector<std::string>& arguments, Platform& platform, std::ostream& out);

// Runs `main` and turns a failure into its report; returns the exit status.
int run(const std::vector<std::string>& arguments, Platform& platform, std::ostream& out, std::ostream& err);

}  // namespace installer
