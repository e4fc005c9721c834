#pragma once
// Where a pipe run registers the permissions of its bearer token and releases them when the run
// ends. The HTTP layer's token registry implements it; the pipe code holds it by this interface
// so it needs nothing of the server.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/pipes/permissions.hpp"

namespace vistrel::pipes {

class PermissionRegistry {
 public:
  virtual ~PermissionRegistry() = default;
  // Stores the permissions under the token; a second registration replaces the first.
  virtual boost::asio::awaitable<void> register_token(std::string token, PipePermissions permissions) = 0;
  // Forgets the token; an unknown token changes nothing.
  virtual boost::asio::awaitable<void> release(std::string token) = 0;
};

}  // namespace vistrel::pipes
