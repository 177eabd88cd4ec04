/*
 * Builds address and authority lists that hold at least one entry, so their users need not handle
 * an empty list. The entries of an authority list are checked in order, and the first bad one
 * decides the error.
 */
#include "qx/objects/types/addresses.hpp"
#include "qx/objects/error_codes.hpp"

#include <charconv>

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>

namespace qx::objects {

Result<AddressList> AddressList::try_from(std::vector<SocketAddress> addresses) {
  if (addresses.empty())
    return fail(InlineError::at(ApiError::InputError, "At least one address is required", codes::no_address));
  return AddressList(std::move(addresses));
}

Result<AuthorityList> AuthorityList::try_from(std::vector<std::string> authorities) {
  if (authorities.empty())
    return fail(InlineError::at(ApiError::InputError, "At least one authority is required", codes::no_authority));
  for (const std::string& text : authorities) {
    // An empty authority names no host at all, though the grammar allows it.
    if (text.empty())
      return fail(InlineError::at(ApiError::InputError, "'' is not a valid authority: empty authority",
                                  codes::empty_authority));
    auto parsed = boost::urls::parse_authority(text);
    if (!parsed)
      return fail(InlineError::at(ApiError::InputError,
                                  "'" + text + "' is not a valid authority: " + parsed.error().message(),
                                  codes::invalid_authority));
    // The grammar takes any run of digits as a port; a connection needs one that fits 16 bits.
    if (std::string_view port = parsed->port(); parsed->has_port() && !port.empty()) {
      // The port must be read to its end and fit: "host:65536" fails the comparison, and a longer
      // run of digits that overflows `unsigned` fails through `ec`. A bare "host:" has an empty
      // port and skips this check.
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc{} || end != port.data() + port.size() || value > 65535)
        return fail(InlineError::at(ApiError::InputError, "'" + text + "' is not a valid authority: invalid port",
                                    codes::invalid_authority_port));
    }
  }
  // Parsing only checks the texts; they are kept as they were given.
  return AuthorityList(std::move(authorities));
}

} // namespace qx::objects
