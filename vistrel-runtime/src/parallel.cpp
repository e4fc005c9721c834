#include "vistrel/runtime/parallel.hpp"

namespace vistrel::runtime {

std::exception_ptr first_failure(std::exception_ptr e) {
  for (;;) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::asio::multiple_exceptions& more) {
      if (!more.first_exception()) return e;
      e = more.first_exception();
    } catch (...) {
      return e;
    }
  }
}

void rethrow_first(const boost::asio::multiple_exceptions& all) {
  auto first = all.first_exception();
  if (!first) throw all;
  std::rethrow_exception(first_failure(first));
}

}  // namespace vistrel::runtime
