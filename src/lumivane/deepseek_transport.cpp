#include "lumivane/deepseek.hpp"
