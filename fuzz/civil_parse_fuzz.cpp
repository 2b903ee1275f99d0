// libFuzzer target for the civil date and date-time parser: no input may
// crash it, and every parsed value must read back from its own ISO text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dsl/civil_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tavlo::CivilDate d;
  if (!tavlo::parse_civil_date(text, d)) {
    if (!tavlo::is_valid(d)) std::abort();
    std::string iso;
    tavlo::append_iso_date(iso, d);
    tavlo::CivilDate back;
    if (tavlo::parse_civil_date(iso, back) || !(back == d)) std::abort();
  }
  tavlo::CivilDateTime t;
  if (!tavlo::parse_civil_date_time(text, t)) {
    if (!tavlo::is_valid(t)) std::abort();
    std::string iso;
    tavlo::append_iso_date_time(iso, t);
    tavlo::CivilDateTime back;
    if (tavlo::parse_civil_date_time(iso, back) || !(back == t)) std::abort();
  }
  return 0;
}
