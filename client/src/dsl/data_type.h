// Value enums shared by the expression model, the node graph and the binding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavlo {

// Declaration order is fixed: readers list the variants in it and the JSON
// form is the variant name.
enum class DataType : std::uint8_t { Int, Float, String, Bool, Date, DateTime };

inline constexpr std::array<std::string_view, 6> kDataTypeNames = {
    "Int", "Float", "String", "Bool", "Date", "DateTime"};

constexpr std::string_view data_type_name(DataType t) noexcept {
  return kDataTypeNames[static_cast<std::size_t>(t)];
}
constexpr std::optional<DataType> data_type_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kDataTypeNames.size(); ++i)
    if (kDataTypeNames[i] == name) return static_cast<DataType>(i);
  return std::nullopt;
}

enum class JoinMode : std::uint8_t { Left, Right, Inner, Cross, Full, Semi, Anti };

inline constexpr std::array<std::string_view, 7> kJoinModeNames = {
    "Left", "Right", "Inner", "Cross", "Full", "Semi", "Anti"};

constexpr std::string_view join_mode_name(JoinMode m) noexcept {
  return kJoinModeNames[static_cast<std::size_t>(m)];
}
constexpr std::optional<JoinMode> join_mode_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kJoinModeNames.size(); ++i)
    if (kJoinModeNames[i] == name) return static_cast<JoinMode>(i);
  return std::nullopt;
}

}  // namespace tavlo
