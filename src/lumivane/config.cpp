#include "lumivane/config.hpp"
