#pragma once
// Asio's `a && b` throws multiple_exceptions when both branches fail, and both do when the task
// awaiting them is cancelled: left as it is, that ends the task as a failure, not a cancellation.
#include <exception>

#include <boost/asio/multiple_exceptions.hpp>

namespace vistrel::runtime {

// The first failure, unwrapped from nested multiple_exceptions.
std::exception_ptr first_failure(std::exception_ptr e);

// Rethrows the first failure of `all`, so that an abort reads as a cancellation again.
[[noreturn]] void rethrow_first(const boost::asio::multiple_exceptions& all);

}  // namespace vistrel::runtime
