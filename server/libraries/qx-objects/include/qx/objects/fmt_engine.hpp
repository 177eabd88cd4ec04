#pragma once
// fmt's formatting engine is compiled once, in fmt_engine.cpp. fmt's headers leave the buffer
// formatter a plain template, and the logger's calls reach it directly, so every file that logs
// compiled the whole engine again (the integer and floating-point writers, the format-string
// parser). The copy inside the fmt library is not used in its place: it rejects the debug form
// `{:?}` of a C string, which the headers' engine writes quoted and escaped.

#include <fmt/format.h>

FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>, basic_format_args<buffer_context<char>>,
                                      locale_ref);
} // namespace detail
FMT_END_NAMESPACE
