/*
 * Explicitly instantiates fmt's vformat_to for char, so its code is emitted here.
 */
#include "qx/objects/fmt_engine.hpp"

FMT_BEGIN_NAMESPACE
namespace detail {
template void vformat_to<char>(buffer<char>&, basic_string_view<char>, basic_format_args<buffer_context<char>>,
                               locale_ref);
} // namespace detail
FMT_END_NAMESPACE
