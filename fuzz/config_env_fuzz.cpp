// libFuzzer target for the TAVLO_API_ environment layer: the input is a list
// of variables separated by NUL bytes, each NAME=VALUE (split at the first
// '='), loaded with no file and no store. Nothing may crash, and one
// variable TAVLO_API_TENANT holding plain text gives exactly that tenant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tavlo_fuzz::Scene scene;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> vars;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  scene.load(vars, std::nullopt);

  // The same values as a plain-text tenant: words of letters only are kept whole.
  for (const auto& [name, value] : vars) {
    bool letters = !value.empty() && value != "true" && value != "false";
    for (char c : value) letters = letters && ((c >= 'a' && c <= 'z') || c == ' ');
    if (!letters || value.front() == ' ' || value.back() == ' ') continue;
    tavlo::api_client::TavloClientConfig c = scene.load({{"TAVLO_API_TENANT", value}}, std::nullopt);
    if (c.tenant != value) std::abort();
  }
  return 0;
}
