#pragma once
// The search's privacy step: every text of a page that a filtered search would answer goes
// through the enclave's privacy filter, or the search fails with 503 and nothing of the page.
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/api/response.hpp"

namespace vistrel::engine::server {
struct PrivacyFilterState;
}

namespace vistrel::engine::routes::search {

// Replaces the page's texts in place with their filtered values, or answers the 503. Creates
// the filter client on first use, under the state's lock.
boost::asio::awaitable<std::optional<api::ErrorPair>> filter_page(std::vector<api::ContentItem>& items,
                                                                  std::shared_ptr<server::PrivacyFilterState> state);

}  // namespace vistrel::engine::routes::search
