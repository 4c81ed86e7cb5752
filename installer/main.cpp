// The Installer program.
#include "flow.hpp"
#include "platform.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // The platform gets the input and output streams; run gets the error stream separately, and
    // its result becomes the exit status.
    installer::PosixPlatform platform(installer::currentProgramPath(argc > 0 ? argv[0] : nullptr), std::cin, std::cout);
    return installer::run(arguments, platform, std::cout, std::cerr);
}
