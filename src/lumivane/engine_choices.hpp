// The choices of a grading run as enums: read once where they come in (the command line, the
// configuration), named by the texts the command line and the configuration use.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace lumivane::engine {

// How a reference match is computed: per lightness band, or one global transform.
enum class MatchMethod { banded, mk, reinhard };
// What a reference match may change.
enum class MatchMode { full, tone, color };
// The source's transfer curve: detected, taken as display-referred, or DJI D-Log / D-Log M.
enum class InputTransfer { automatic, none, dlog, dlog_m };

template <class Choice>
struct ChoiceName {
    Choice value;
    std::string_view name;
};

inline constexpr ChoiceName<MatchMethod> MATCH_METHODS[] = {
    {MatchMethod::banded, "banded"}, {MatchMethod::mk, "mk"}, {MatchMethod::reinhard, "reinhard"}};
inline constexpr ChoiceName<MatchMode> MATCH_MODES[] = {
    {MatchMode::full, "full"}, {MatchMode::tone, "tone"}, {MatchMode::color, "color"}};
inline constexpr ChoiceName<InputTransfer> INPUT_TRANSFERS[] = {{InputTransfer::automatic, "auto"},
                                                                {InputTransfer::none, "none"},
                                                                {InputTransfer::dlog, "dlog"},
                                                                {InputTransfer::dlog_m, "dlog_m"}};

namespace detail {
template <class Choice, std::size_t N>
constexpr std::string_view name_in(const ChoiceName<Choice> (&table)[N], Choice value) noexcept {
    for (const auto& entry : table)
        if (entry.value == value) return entry.name;
    return {};
}
template <class Choice, std::size_t N>
constexpr std::optional<Choice> value_in(const ChoiceName<Choice> (&table)[N], std::string_view name) noexcept {
    for (const auto& entry : table)
        if (entry.name == name) return entry.value;
    return std::nullopt;
}
}  // namespace detail

constexpr std::string_view name_of(MatchMethod v) noexcept { return detail::name_in(MATCH_METHODS, v); }
constexpr std::string_view name_of(MatchMode v) noexcept { return detail::name_in(MATCH_MODES, v); }
constexpr std::string_view name_of(InputTransfer v) noexcept { return detail::name_in(INPUT_TRANSFERS, v); }

// The choice a text names exactly; absent for any other text.
constexpr std::optional<MatchMethod> match_method_named(std::string_view name) noexcept {
    return detail::value_in(MATCH_METHODS, name);
}
constexpr std::optional<MatchMode> match_mode_named(std::string_view name) noexcept {
    return detail::value_in(MATCH_MODES, name);
}
constexpr std::optional<InputTransfer> input_transfer_named(std::string_view name) noexcept {
    return detail::value_in(INPUT_TRANSFERS, name);
}

}  // namespace lumivane::engine
