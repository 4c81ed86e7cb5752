#include "lumivane/cube.hpp"
