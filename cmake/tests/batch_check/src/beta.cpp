#include <string_view>
namespace {
constexpr std::string_view kTarget = "beta";
}
std::string_view beta_target() { return kTarget; }
