#pragma once
// Flag columns that a stored row may hold as NULL although the record needs a value: a view computes
// them from a nullable column, or older rows left them unset. The row decoder reads NULL in these
// columns as false; every other required column still fails on NULL.

#include "qx/records/vocabulary.hpp"
#include <span>
#include <string_view>
#include <type_traits>

// Declares the flag columns of a record that read NULL as false.
#define QX_ROW_NULL_AS_FALSE(Name, ...)                                                                                \
  [[maybe_unused]] inline std::span<const std::string_view> row_null_as_false(std::type_identity<Name>) {              \
    static constexpr std::string_view columns[] = {__VA_ARGS__};                                                       \
    return columns;                                                                                                    \
  }
