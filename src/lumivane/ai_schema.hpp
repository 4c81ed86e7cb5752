// The look contract: the one gate every model answer passes before it becomes look
// parameters. Nothing is filled in, clipped or converted: the answer is taken unchanged
// or refused with a German message.
#pragma once

#include <array>
#include <string>

#include "support/json_out.hpp"

namespace lumivane::ai_schema {

inline constexpr std::array<const char*, 7> SIGNED_PARAMETERS{
    "temperature", "tint", "contrast", "saturation", "lift", "gain", "gamma"};
inline constexpr std::array<const char*, 2> TINT_PARAMETERS{"shadow_tint", "highlight_tint"};
inline constexpr std::array<const char*, 2> UNIT_PARAMETERS{"protect_skin", "strength"};

// The eleven parameter keys plus "rationale", sorted by code point.
const std::array<std::string, 12>& LOOK_FIELDS();

// One number of the answer checked against the closed range low … high; `name` is the key
// the messages name. Raises ValueError; an integer too large for a double (a big_integer
// of the answer reader) has a message of its own.
double _number(const Json& value, const std::string& name, double low, double high);

// The validated look parameters (twelve keys in table order, numbers as doubles, the
// rationale trimmed), or ValueError with the first failure.
Json validate_look(const Json& value);

}  // namespace lumivane::ai_schema
