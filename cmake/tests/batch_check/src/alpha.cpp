#include <string_view>
namespace {
constexpr std::string_view kTarget = "alpha";
}
std::string_view alpha_target() { return kTarget; }
