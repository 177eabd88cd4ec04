#pragma once
// The address lists of the server configuration: the socket addresses the servers listen on, and
// the network authorities (host and optional port) of the agent service.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/basic_endpoint.hpp>

#include "qx/error.hpp"

namespace boost::asio::ip {
class tcp;
}

namespace qx::objects {

// Same type as boost::asio::ip::tcp::endpoint, without pulling the socket machinery into every
// user of the configuration.
using SocketAddress = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;

// A non-empty list of socket addresses, in the order given.
class AddressList {
public:
  static Result<AddressList> try_from(std::vector<SocketAddress> addresses);

  const std::vector<SocketAddress>& addresses() const { return addresses_; }
  auto begin() const { return addresses_.begin(); }
  auto end() const { return addresses_.end(); }
  std::size_t size() const { return addresses_.size(); }

  friend bool operator==(const AddressList&, const AddressList&) = default;

private:
  explicit AddressList(std::vector<SocketAddress> addresses) : addresses_(std::move(addresses)) {}
  std::vector<SocketAddress> addresses_;
};

// A non-empty list of network authorities ("host", "host:port"), each as written.
class AuthorityList {
public:
  static Result<AuthorityList> try_from(std::vector<std::string> authorities);

  const std::vector<std::string>& authorities() const { return authorities_; }
  auto begin() const { return authorities_.begin(); }
  auto end() const { return authorities_.end(); }
  std::size_t size() const { return authorities_.size(); }

  friend bool operator==(const AuthorityList&, const AuthorityList&) = default;

private:
  explicit AuthorityList(std::vector<std::string> authorities) : authorities_(std::move(authorities)) {}
  std::vector<std::string> authorities_;
};

} // namespace qx::objects
