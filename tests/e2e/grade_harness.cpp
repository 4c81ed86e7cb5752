// The engine's command line with `grade` handled by the grading run: the program the
// end-to-end grade tests start while the engine program does not route `grade` yet.
#include <iostream>
#include <string>
#include <vector>

#include "lumivane/cli.hpp"
#include "lumivane/engine.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "-m" && args[1] == "lumivane.cli") {
        lumivane::cli::Handlers handlers = lumivane::cli::default_handlers();
        handlers.grade = lumivane::engine::grade_command;
        return lumivane::cli::main(std::vector<std::string>(args.begin() + 2, args.end()), handlers);
    }
    std::cerr << "Supported: -m lumivane.cli\n";
    return 2;
}
