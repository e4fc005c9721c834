// The integration registry by hand.
//   integration-probe list                  the 64 ids in registry order
//   integration-probe catalogue             every record as JSON
//   integration-probe test ID '{"k": "v"}'  runs that credential test; prints its text or the error
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "vistrel/connect/connection_store.hpp"
#include "vistrel/connect/integration_json.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: integration-probe list | catalogue | test ID CREDENTIALS_JSON\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vistrel;
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "list" && argc == 2) {
    for (const auto& integration : connect::all_integrations())
      std::printf("%s\n", integration->definition().id.c_str());
    return 0;
  }
  if (command == "catalogue" && argc == 2) {
    std::printf("%s\n", connect::integrations_json(connect::all_integrations()).dump(2).c_str());
    return 0;
  }
  if (command != "test" || argc != 4) return usage();
  auto credentials = nlohmann::json::parse(argv[3], nullptr, false);
  if (credentials.is_discarded() || !credentials.is_object()) {
    std::fprintf(stderr, "integration-probe: the credentials must be a JSON object\n");
    return 2;
  }
  auto rt = runtime::Runtime::create();
  if (!rt) {
    std::fprintf(stderr, "integration-probe: %s\n", rt.error().to_string().c_str());
    return 1;
  }
  connect::ConnectionManager manager(core::default_data_dir(), nullptr);
  auto result = (*rt)->block_on(manager.test_connection(argv[2], std::move(credentials)));
  if (!result) {
    std::fprintf(stderr, "integration-probe: %s\n", result.error().to_string().c_str());
    return 1;
  }
  if (!*result) {
    std::printf("error: %s\n", result->error().to_string().c_str());
    return 1;
  }
  std::printf("%s\n", result->value().c_str());
  return 0;
}
