#include "lumivane/cli.hpp"
