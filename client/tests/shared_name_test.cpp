/*
 * Checks that copies of a SharedName share one buffer while separately built equal names only
 * compare equal, that every empty form shares one instance, and how json::Object and json::Value
 * treat repeated keys and signed integers.
 */
#include "shared_name.h"

#include <gtest/gtest.h>

#include "json/value.h"

namespace tavlo {
namespace {

TEST(SharedName, CopiesShareOneBuffer) {
  SharedName a("orders");
  SharedName b = a;
  EXPECT_TRUE(a.same_buffer(b));
  EXPECT_EQ(a.use_count(), 2u);
  EXPECT_EQ(b.view(), "orders");
  SharedName c("orders");
  EXPECT_FALSE(a.same_buffer(c));
  EXPECT_EQ(a, c);
}

TEST(SharedName, EmptyNamesShareTheStaticInstance) {
  SharedName a, b(""), c(std::string_view{});
  EXPECT_TRUE(a.same_buffer(b));
  EXPECT_TRUE(a.same_buffer(c));
  EXPECT_STREQ(a.c_str(), "");
  // Moving leaves the source empty, while the target keeps the text.
  SharedName moved("x");
  SharedName d = std::move(moved);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(d, "x");
}

// Setting an existing key replaces its value in place: the size stays 2, and "a" stays first with
// its last value, 3. Only negative signed integers are classed NegInt; zero is UInt.
TEST(JsonObject, RepeatedKeyKeepsFirstPositionAndLastValue) {
  json::Object o;
  o.set("a", json::Value(1));
  o.set("b", json::Value(2));
  o.set("a", json::Value(3));
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.members()[0].first, "a");
  EXPECT_EQ(o.members()[0].second.as_uint(), 3u);
  EXPECT_EQ(json::Value(std::int64_t{-1}).kind(), json::Value::Kind::NegInt);
  EXPECT_EQ(json::Value(std::int64_t{0}).kind(), json::Value::Kind::UInt);
}

}  // namespace
}  // namespace tavlo
