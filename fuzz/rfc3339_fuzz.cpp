// libFuzzer target for the expiresAt times: the RFC 3339 reader on any text
// (an accepted time is written and read back to the same instant), the
// writer on any instant, and the refresh rule and the expiry sum on any
// clock value and lifetime.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "refresh.h"

namespace {

namespace cs = tavlo::credential_store;

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// The writer's text: a four-digit year reads back to the same instant; a
// signed year (outside 0..9999) is beyond what the reader takes.
void check_written(const cs::UtcTime& t) {
    const std::string text = cs::format_expires_at(t);
    if (text.size() < 6 || text.substr(text.size() - 6) != "+00:00") std::abort();
    const bool four_digit_year = text[0] >= '0' && text[0] <= '9';
    const auto back = cs::parse_expires_at(text);
    if (four_digit_year != back.has_value()) std::abort();
    if (back && !(*back == t)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto t = cs::parse_expires_at(text)) {
        if (t->nanos >= kNanosPerSecond) std::abort();
        check_written(*t);
    }

    FuzzedDataProvider in(data, size);
    const cs::UtcTime now{in.ConsumeIntegral<std::int64_t>(),
                          in.ConsumeIntegralInRange<std::uint32_t>(0, kNanosPerSecond - 1)};
    const cs::Clock clock = [now] { return now; };
    // Instants the store can meet: parsed ones and clock sums, which saturate
    // within years -262143 .. 262142.
    const std::optional<std::int64_t> lifetime =
        in.ConsumeBool() ? std::optional<std::int64_t>(in.ConsumeIntegral<std::int64_t>())
                         : std::nullopt;
    check_written(now);
    const std::string sum = cs::expires_at_from_now(lifetime, clock);
    if (sum.size() < 6 || sum.substr(sum.size() - 6) != "+00:00") std::abort();

    cs::StoredCredentials creds;
    creds.expires_at = in.ConsumeRemainingBytesAsString();
    (void)cs::token_needs_refresh(creds, clock);
    // A sum the reader takes lies exactly `lifetime` seconds after the clock.
    creds.expires_at = sum;
    if (cs::parse_expires_at(sum) &&
        cs::token_needs_refresh(creds, clock) !=
            (lifetime.value_or(cs::kDefaultLifetimeSeconds) < cs::kRefreshMarginSeconds))
        std::abort();
    return 0;
}
