#include "lumivane/ai_schema.hpp"
