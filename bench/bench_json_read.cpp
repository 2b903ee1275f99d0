// Reads a large generated JSON document with the tavlo JSON reader and prints
// the throughput in MB/s. Built with -DTAVLO_BENCH_COMPARE (see
// bench_json_read.sh) it also reads the same document with nlohmann::json and
// simdjson (DOM) and prints the ratios.
//
// Usage: bench_json_read [size_in_MB (default 40)] [repetitions (default 5)]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "json/reader.h"

#ifdef TAVLO_BENCH_COMPARE
#include <nlohmann/json.hpp>
#include <simdjson.h>
#endif

namespace {

// A document shaped like graph JSON and engine answers: an array of records
// with integers, floats, plain and escaped strings, non-ASCII text, nested
// arrays and objects.
std::string make_document(std::size_t target_bytes) {
  // A fixed seed builds the same document for a given size, so runs and readers can be compared.
  std::mt19937_64 rng(12345);
  std::string out;
  // The loop stops only after passing the target, so the last record overshoots; the extra reserve
  // covers that.
  out.reserve(target_bytes + 4096);
  out += "[\n";
  // Mixes plain ASCII, raw UTF-8 bytes and JSON escape sequences, which are written into the text
  // still escaped for the reader to decode.
  const char* words[] = {"alpha", "beta", "gamma", "delta", "region", "caf\xc3\xa9",
                         "na\xc3\xafve", "\xe6\x9d\xb1\xe4\xba\xac", "line\\nbreak", "quote\\\"d",
                         "tab\\there", "\\u00e9t\\u00e9"};
  std::size_t i = 0;
  // Size is checked per record, so the document exceeds target_bytes by less than one record.
  while (out.size() < target_bytes) {
    if (i != 0) out += ",\n";
    // One 64-bit draw feeds every field of the record through different moduli and shifts.
    const auto r = rng();
    out += "  {\"id\": ";
    out += std::to_string(i);
    out += ", \"name\": \"";
    out += words[r % 12];
    out += "-";
    out += std::to_string(r % 100000);
    out += "\", \"amount\": ";
    char buf[64];
    // %.17g keeps enough digits to round-trip a double; r % 2000001 = 0 gives -1000000 / 137,
    // about -7299.27.
    std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(static_cast<std::int64_t>(r % 2000001) - 1000000) / 137.0);
    out += buf;
    out += ", \"count\": ";
    // r >> 20 leaves 44 bits; subtracting 2^42 gives values from -2^42 to 3·2^42, past 32-bit
    // range on both sides.
    out += std::to_string(static_cast<std::int64_t>(r >> 20) - (std::int64_t{1} << 42));
    out += ", \"ratio\": ";
    // Exponent form, e.g. 500 * 1e-3 prints as 5.000000e-01.
    std::snprintf(buf, sizeof buf, "%.6e", static_cast<double>(r % 1000) * 1e-3);
    out += buf;
    out += ", \"active\": ";
    out += (r & 1) ? "true" : "false";
    out += ", \"note\": null, \"tags\": [\"";
    out += words[(r >> 8) % 12];
    out += "\", \"";
    out += words[(r >> 16) % 12];
    out += "\"], \"spec\": {\"type\": \"Table\", \"value_nodes\": [";
    for (int k = 0; k < 4; ++k) {
      if (k) out += ", ";
      // Each value lies in 0..65535; shifts of 8 with a 16-bit mask make neighbouring values share
      // bits.
      out += std::to_string((r >> (k * 8)) & 0xFFFF);
    }
    out += "], \"inner\": {\"level\": {\"x\": [1.5, -2, {\"deep\": \"";
    out += "a somewhat longer text value to exercise the plain string path";
    out += "\"}]}}}}";
    ++i;
  }
  out += "\n]\n";
  return out;
}

// Returns the fastest of reps timed calls, which filters out slow outliers; with reps ≤ 0 it
// returns 1e300.
template <class F>
double best_seconds(int reps, F&& f) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  // Sizes are in decimal megabytes, 1 MB = 1,000,000 bytes, matching size_mb below.
  const std::string doc = make_document(mb * 1000 * 1000);
  const double size_mb = static_cast<double>(doc.size()) / 1e6;
  std::printf("document: %.1f MB, best of %d runs\n", size_mb, reps);

  // Each reader adds to sink so its result is used; it is printed at the end.
  std::size_t sink = 0;
  auto run_tavlo = [&] {
    auto r = tavlo::json::parse(doc);
    if (!r.ok) {
      std::fprintf(stderr, "tavlo: %s\n", r.error.to_string().c_str());
      std::exit(1);
    }
    // make_document always emits a top-level array, so as_array applies.
    sink += r.value.as_array().size();
  };
#ifndef TAVLO_BENCH_COMPARE
  const double t_tavlo = best_seconds(reps, run_tavlo);
  std::printf("tavlo::json::parse      %8.1f MB/s\n", size_mb / t_tavlo);
#else
  simdjson::dom::parser parser;
  // The padded copy that simdjson reads is built once, outside the timed code.
  const simdjson::padded_string padded(doc);
  // The readers take turns in each round, so that a busy machine slows them
  // alike; each keeps its best time.
  double t_tavlo = 1e300, t_nlohmann = 1e300, t_ordered = 1e300, t_simd = 1e300;
  for (int i = 0; i < reps; ++i) {
    // Each reader is timed once per round and keeps its minimum over rounds.
    t_tavlo = std::min(t_tavlo, best_seconds(1, run_tavlo));
    t_nlohmann = std::min(t_nlohmann, best_seconds(1, [&] {
                            auto j = nlohmann::json::parse(doc);
                            sink += j.size();
                          }));
    t_ordered = std::min(t_ordered, best_seconds(1, [&] {
                           auto j = nlohmann::ordered_json::parse(doc);
                           sink += j.size();
                         }));
    t_simd = std::min(t_simd, best_seconds(1, [&] {
                        simdjson::dom::element e;
                        if (parser.parse(padded).get(e) != simdjson::SUCCESS) std::exit(1);
                        sink += simdjson::dom::array(e).size();
                      }));
  }
  std::printf("tavlo::json::parse      %8.1f MB/s\n", size_mb / t_tavlo);
  std::printf("nlohmann::json::parse   %8.1f MB/s\n", size_mb / t_nlohmann);
  std::printf("nlohmann::ordered_json  %8.1f MB/s\n", size_mb / t_ordered);
  std::printf("simdjson dom::parse     %8.1f MB/s\n", size_mb / t_simd);
  // The other reader's time over tavlo's time, so a value above 1 means tavlo was faster.
  std::printf("ratio tavlo/nlohmann::json         %.2fx\n", t_nlohmann / t_tavlo);
  std::printf("ratio tavlo/nlohmann::ordered_json %.2fx\n", t_ordered / t_tavlo);
  std::printf("ratio tavlo/simdjson               %.2fx\n", t_simd / t_tavlo);
#endif
  // Printed to stderr so stdout holds only the timings.
  std::fprintf(stderr, "(%zu)\n", sink);
  return 0;
}
