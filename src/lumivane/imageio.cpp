#include "lumivane/imageio.hpp"
