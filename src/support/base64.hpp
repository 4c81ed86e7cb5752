// Standard Base64 (RFC 4648, with padding) for images handed to models and agents.
#pragma once

#include <string>
#include <string_view>

namespace lumivane {

std::string base64_encode(std::string_view bytes);

}  // namespace lumivane
