// Standard Base64 (RFC 4648, with padding) for pictures embedded in messages and pages.
#pragma once

#include <string>
#include <string_view>

namespace lumivane {

std::string base64(std::string_view bytes);

}  // namespace lumivane
