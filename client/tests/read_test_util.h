// Helpers of the reader message tables: parse a JSON text, hand the value to a
// reader, and give "" on success or the reader's message.
#pragma once

#include <string>
#include <string_view>

#include "dsl/read_support.h"
#include "json/reader.h"

namespace tavlo::testing {

// A row of a message table: the input text and the exact message ("" when
// the input reads).
struct MessageCase {
  const char* json;
  const char* message;
};

template <class F>
std::string read_message(std::string_view text, F&& reader) {
  auto parsed = json::parse(text);
  if (!parsed) return "<unparsable test input: " + parsed.error.to_string() + ">";
  auto r = reader(std::move(parsed.value));
  if (r) return "";
  return r.error().message;
}

// Parses `text` and reads it, asserting success.
template <class F>
auto read_ok(std::string_view text, F&& reader) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok) << text << ": " << parsed.error.to_string();
  auto r = reader(std::move(parsed.value));
  EXPECT_TRUE(r) << text << ": " << (r ? std::string() : r.error().message);
  return r;
}

}  // namespace tavlo::testing
