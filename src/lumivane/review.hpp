// Feedback on a finished grading: a vision model describes the result (and the reference),
// a text model judges it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lumivane/deepseek.hpp"
#include "support/json_out.hpp"

namespace lumivane::review {

// The system message of the judgement (seventeen lines, no final line feed).
extern const std::string REVIEW_SYSTEM;

// One text line per note; empty: printed on standard output.
using Log = std::function<void(const std::string&)>;

// Describes the picture of the finished grading (and the reference picture, when given)
// with the vision model and lets the text model judge the grading. Model and picture
// failures end in the record's "error" member instead of raising; the result picture's
// failure leaves "error" as the only member. Errors of other kinds pass to the caller.
Json review(deepseek::DeepSeek& client, const std::string& ergebnis_bild,
            const std::optional<std::string>& referenz_bild = std::nullopt, const Json& messwerte = nullptr,
            const std::string& stil = "", const Log& log = {});

// The German text rendering of a review record for the log and the command line.
std::string als_text(const Json& result);

// The review with the client and the style the configuration selects. Only API providers can
// judge pictures here: a command-line backend is a RuntimeError, a connection that is not set
// up a DeepSeekError.
Json review_configured(const Json& configuration, const std::string& ergebnis_bild,
                       const std::optional<std::string>& referenz_bild = std::nullopt, const Log& log = {});

}  // namespace lumivane::review
