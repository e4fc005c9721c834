#include <cstdio>
#include <string_view>
std::string_view alpha_target();
std::string_view beta_target();
int defined_value();
const char* generated_text();
extern "C" int c_value(void);
int main() {
  std::printf("%.*s %.*s %d %s %d\n", int(alpha_target().size()), alpha_target().data(), int(beta_target().size()),
              beta_target().data(), defined_value(), generated_text(), c_value());
}
