// The credential test of logseq: the graph folder holds "logseq". Nothing is written.
#include <fmt/format.h>
#include <sys/stat.h>

#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_logseq(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)secret_store;
  auto graph = required_credential(credentials, "graph_path");
  if (!graph) co_return std::unexpected(std::move(graph.error()));
  struct stat st {};
  if (::stat(graph->c_str(), &st) != 0) {
    co_return std::unexpected(
        integration_error(IntegrationErrorKind::local, fmt::format("path does not exist: {}", *graph)));
  }
  // A folder or a file: either marks a graph.
  const std::string marker = *graph + "/logseq";
  if (::stat(marker.c_str(), &st) != 0) {
    co_return std::unexpected(
        integration_error(IntegrationErrorKind::local, "not a Logseq graph (missing logseq/ directory)"));
  }
  co_return fmt::format("connected to graph at {}", *graph);
}

}  // namespace vistrel::connect::services
