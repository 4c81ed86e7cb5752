#include "lumivane/claude_cli.hpp"
