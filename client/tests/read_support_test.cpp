/*
 * Exercises the reading toolkit that the model readers are built on, checking exact message text.
 * `shown_value` and `expected_names` format the parts of each message. `split_enum_value`
 * separates an externally tagged enum into a name and an optional payload, which the unit,
 * newtype, struct and tuple payload helpers then check for shape. `read_record` walks either the
 * object or the array form of a struct, passing each field by index to a callback, after which the
 * caller checks required fields. The scalar, list and node-reference readers are checked for
 * range, kind and allocation limits.
 */
#include "dsl/read_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavlo {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Builds an object with its members in the given order, so tests control key order, unknown keys
// and repeated keys.
Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
  Object o;
  for (auto& m : members) o.push_back_unique(m.first, m.second);
  return Value(std::move(o));
}

// Collapses a result to its message, or to `<ok>` on success, so an unexpected success shows as a
// mismatch against the expected text.
template <class T>
std::string err(const ReadResult<T>& r) {
  return r ? std::string("<ok>") : r.error().message;
}
std::string err(const ReadStatus& s) { return s ? std::string("<ok>") : s.error().message; }

// These cases fix the float format. Integral values gain `.0`. 1e15 is written in full, but 1e16
// switches to an exponent. 0.0001 stays plain, but 1.5e-7 uses an exponent. -0.0 keeps its sign.
// Strings are quoted with quotes, backslashes and tabs escaped. Arrays and objects are shown only
// by kind, never with their contents.
TEST(ShownValue, EachKindIsShownLikeTheMessagesExpect) {
  struct Case {
    Value v;
    const char* shown;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(std::uint64_t{18446744073709551615u}), "integer `18446744073709551615`"},
      {Value(std::numeric_limits<std::int64_t>::min()), "integer `-9223372036854775808`"},
      {Value(1.5), "floating point `1.5`"},
      {Value(2.0), "floating point `2.0`"},
      {Value(1e20), "floating point `1e20`"},
      {Value(1.5e-7), "floating point `1.5e-7`"},
      {Value(1e15), "floating point `1000000000000000.0`"},
      {Value(1e16), "floating point `1e16`"},
      {Value(0.0001), "floating point `0.0001`"},
      {Value(-0.0), "floating point `-0.0`"},
      {Value(-123.456), "floating point `-123.456`"},
      {Value(1.2345e300), "floating point `1.2345e300`"},
      {Value("a\"b\\c\td"), "string \"a\\\"b\\\\c\\td\""},
      {Value("2"), "string \"2\""},
      {Value(Array{}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_value(c.v), c.shown);
}

// One name stands bare in backticks, two are joined with `or`, and three or more get `one of` and
// commas.
TEST(ExpectedNames, OneTwoAndMoreNames) {
  std::string_view one[] = {"A"};
  std::string_view two[] = {"HalfAwayFromZero", "HalfToEven"};
  std::string_view three[] = {"Add", "Subtract", "Multiply"};
  EXPECT_EQ(expected_names(one), "`A`");
  EXPECT_EQ(expected_names(two), "`HalfAwayFromZero` or `HalfToEven`");
  EXPECT_EQ(expected_names(three), "one of `Add`, `Subtract`, `Multiply`");
  EXPECT_EQ(unknown_variant("x", two).message,
            "unknown variant `x`, expected `HalfAwayFromZero` or `HalfToEven`");
}

// A bare string gives no payload at all, while `{"Len":null}` gives a present null payload. The
// unit-payload check accepts both. An empty map and a two-key map share the same single-key
// message.
TEST(EnumForm, StringObjectAndErrors) {
  auto bare = split_enum_value(Value("Len"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare.value().name, "Len");
  EXPECT_FALSE(bare.value().payload.has_value());

  auto with_null = split_enum_value(obj({{"Len", Value()}}));
  ASSERT_TRUE(with_null);
  ASSERT_TRUE(with_null.value().payload.has_value());
  EXPECT_TRUE(with_null.value().payload->is_null());

  EXPECT_EQ(err(split_enum_value(Value(Object{}))), "invalid value: map, expected map with a single key");
  EXPECT_EQ(err(split_enum_value(obj({{"a", Value()}, {"b", Value()}}))),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(err(split_enum_value(Value(5))), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(err(split_enum_value(Value(true))), "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(err(split_enum_value(Value(Array{}))), "invalid type: sequence, expected string or map");
  EXPECT_EQ(err(split_enum_value(Value())), "invalid type: null, expected string or map");
}

// `unit_payload` accepts an absent or null payload. `tuple_payload` reports an absent payload as a
// unit variant and null without a variant name, but an empty array as null with `Condition::Less`
// named.
TEST(PayloadKinds, MessagesByKind) {
  EXPECT_TRUE(unit_payload(std::nullopt));
  EXPECT_TRUE(unit_payload(Value()));
  EXPECT_EQ(err(unit_payload(Value(Object{}))), "invalid type: map, expected unit");
  EXPECT_EQ(err(newtype_payload(std::nullopt)), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(err(struct_payload(std::nullopt)), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(err(struct_payload(Value(Array{Value(1)}))), "invalid type: sequence, expected struct variant");
  EXPECT_EQ(err(tuple_payload(std::nullopt, "Condition", "Less", 2)),
            "invalid type: unit variant, expected tuple variant");
  EXPECT_EQ(err(tuple_payload(Value(), "Condition", "Less", 2)), "invalid type: null, expected tuple variant");
  EXPECT_EQ(err(tuple_payload(Value(Array{}), "Condition", "Less", 2)),
            "invalid type: null, expected tuple variant Condition::Less");

  // The returned sequence is consumed lazily. The shortfall appears only when `next()` runs past
  // the end, counting the one element seen against the three expected.
  auto seq = tuple_payload(Value(Array{Value(1)}), "Condition", "Equals", 3);
  ASSERT_TRUE(seq);
  EXPECT_TRUE(seq.value().next());
  EXPECT_EQ(err(seq.value().next()), "invalid length 1, expected tuple variant Condition::Equals with 3 elements");

  // Reading the expected two elements succeeds, and the extra third element is reported only by
  // `finish()`, which gives the full length of 3.
  auto longer = tuple_payload(Value(Array{Value(1), Value(2), Value(3)}), "Condition", "Less", 2);
  ASSERT_TRUE(longer);
  EXPECT_TRUE(longer.value().next());
  EXPECT_TRUE(longer.value().next());
  EXPECT_EQ(err(longer.value().finish()), "invalid length 3, expected fewer elements in array");
}

// A record of two required flags and an optional integer, as the readers
// build them on the toolkit.
struct Rec {
  std::optional<bool> a;
  std::optional<bool> b;
  std::optional<std::int32_t> c;
};
// Field names by position. The index here is both the array element's place and the `i` passed to
// the callback.
constexpr std::string_view kRecFields[] = {"a", "b", "c"};

// `read_record` calls the lambda once per known field with its index, and the `default` branch
// handles `c` as an optional i32. The required checks run only after the walk, in the order `a`
// then `b`, which is why a bad value is reported before a missing field and `a` before `b`.
ReadResult<Rec> read_rec(Value v) {
  Rec r;
  TAVLO_READ_CHECK(read_record(std::move(v), "Rec", kRecFields, [&](std::size_t i, Value&& f) -> ReadStatus {
    switch (i) {
      case 0: TAVLO_READ_ASSIGN(r.a, read_bool(f)); return {};
      case 1: TAVLO_READ_ASSIGN(r.b, read_bool(f)); return {};
      default: TAVLO_READ_ASSIGN(r.c, read_optional(std::move(f), [](Value x) { return read_i32(x); })); return {};
    }
  }));
  if (!r.a) return missing_field("a");
  if (!r.b) return missing_field("b");
  return r;
}

TEST(Records, ObjectAndArrayForms) {
  // The unknown key `zz` is ignored even with an array value, the keys are in a different order
  // from `kRecFields`, and the absent `c` stays empty.
  auto from_obj = read_rec(obj({{"zz", Value(Array{Value(1)})}, {"b", Value(false)}, {"a", Value(true)}}));
  ASSERT_TRUE(from_obj);
  EXPECT_EQ(*from_obj.value().a, true);
  EXPECT_FALSE(from_obj.value().c.has_value());

  // In the array form, positions map to fields, so the third element -7 goes to `c`.
  auto from_arr = read_rec(Value(Array{Value(true), Value(false), Value(-7)}));
  ASSERT_TRUE(from_arr);
  EXPECT_EQ(*from_arr.value().c, -7);

  // The array form needs all three elements even though `c` is optional. 2147483648 is 2^31, one
  // past i32 max, and `3.0` fails on kind rather than range.
  struct Case {
    Value v;
    const char* message;
  } cases[] = {
      {obj({}), "missing field `a`"},
      {obj({{"a", Value(true)}}), "missing field `b`"},
      // A bad value is reported before a missing field.
      {obj({{"b", Value(1)}}), "invalid type: integer `1`, expected a boolean"},
      {obj({{"a", Value(true)}, {"a", Value(true)}}), "duplicate field `a`"},
      {Value(Array{}), "invalid length 0, expected struct Rec with 3 elements"},
      {Value(Array{Value(true), Value(true)}), "invalid length 2, expected struct Rec with 3 elements"},
      {Value(Array{Value(true), Value(5)}), "invalid type: integer `5`, expected a boolean"},
      {Value(Array{Value(true), Value(true), Value(), Value()}), "invalid length 4, expected fewer elements in array"},
      {Value("x"), "invalid type: string \"x\", expected struct Rec"},
      {obj({{"a", Value(true)}, {"b", Value(true)}, {"c", Value(std::int64_t{2147483648})}}),
       "invalid value: integer `2147483648`, expected i32"},
      {obj({{"a", Value(true)}, {"b", Value(true)}, {"c", Value(3.0)}}),
       "invalid type: floating point `3.0`, expected i32"},
  };
  for (auto& c : cases) EXPECT_EQ(err(read_rec(std::move(c.v))), c.message);
}

// The unsigned readers check range: a u8 holds 0 to 255, and 4294967296 is 2^32, one past u32 max.
// `read_f64` accepts integers, rounding 2^53+1 down to 2^53, but rejects null. The bool and string
// readers reject numbers.
TEST(Scalars, WidthsAndKinds) {
  EXPECT_EQ(read_u8(Value(255)).value(), 255);
  EXPECT_EQ(err(read_u8(Value(256))), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(err(read_u8(Value(-1))), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(err(read_u8(Value(1.0))), "invalid type: floating point `1.0`, expected u8");
  EXPECT_EQ(err(read_u32(Value("2"))), "invalid type: string \"2\", expected u32");
  EXPECT_EQ(err(read_u32(Value(std::uint64_t{4294967296}))), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_u64(Value(std::numeric_limits<std::uint64_t>::max())).value(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(err(read_u64(Value(-1))), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_i64(Value(std::numeric_limits<std::int64_t>::min())).value(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(err(read_i64(Value(std::uint64_t{9223372036854775808u}))),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(err(read_i64(Value(1.5))), "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(err(read_i32(Value(std::int64_t{-2147483649}))), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(read_i32(Value(std::int64_t{-2147483648})).value(), -2147483648);
  EXPECT_EQ(read_f64(Value(-2)).value(), -2.0);
  EXPECT_EQ(read_f64(Value(std::uint64_t{9007199254740993u})).value(), 9007199254740992.0);
  EXPECT_EQ(err(read_f64(Value())), "invalid type: null, expected f64");
  EXPECT_EQ(err(read_bool(Value(0))), "invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(err(read_string(Value(1))), "invalid type: integer `1`, expected a string");
}

// A bare string sets node and column to the same name, and a pair sets them separately. A map is
// not accepted as a list. A bad element fails the whole list with that element's own message.
TEST(Lists, ArrayOnlyAndFirstErrorWins) {
  auto ok = read_list<NodeRef>(Value(Array{Value("a"), Value(Array{Value("n"), Value("c")})}),
                               [](Value v) { return node_ref_from_value(std::move(v)); });
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok.value().size(), 2u);
  EXPECT_EQ(ok.value()[0].node_name.name, "a");
  EXPECT_EQ(ok.value()[0].column_name.name, "a");
  EXPECT_EQ(ok.value()[1].node_name.name, "n");
  EXPECT_EQ(ok.value()[1].column_name.name, "c");

  EXPECT_EQ(err(read_list<NodeRef>(Value(Object{}), [](Value v) { return node_ref_from_value(std::move(v)); })),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(err(read_list<NodeRef>(Value(Array{Value("a"), Value(5), Value(Object{})}),
                                   [](Value v) { return node_ref_from_value(std::move(v)); })),
            "data did not match any variant of untagged enum Raw");
}

// `cautious_capacity` limits an up-front reservation to 1 MiB worth of elements, so a large
// claimed count cannot force a large allocation. Small requests pass unchanged. For a 216-byte
// element the cap is 1048576 / 216 = 4854 elements.
TEST(Lists, ReservationNeverExceedsOneMebibyte) {
  struct Big {
    char bytes[216];
  };
  EXPECT_EQ(cautious_capacity<Big>(10), 10u);
  EXPECT_EQ(cautious_capacity<Big>(std::size_t{1} << 40), (std::size_t{1} << 20) / 216);
  EXPECT_LE(cautious_capacity<NodeRef>(std::size_t{1} << 40) * sizeof(NodeRef), std::size_t{1} << 20);
}

// The empty string is a valid reference, leaving both names empty. Each shape in `bad` gets the
// same untagged-enum message, so the message does not say which shape was tried.
TEST(NodeRefs, StringPairAndMismatches) {
  auto empty = node_ref_from_value(Value(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().node_name.name.empty());
  EXPECT_TRUE(empty.value().column_name.name.empty());
  Value bad[] = {Value(Array{Value("a")}), Value(Array{Value("a"), Value("b"), Value("c")}),
                 Value(Array{Value("a"), Value(1)}), Value(5), Value(), Value(Object{})};
  for (auto& v : bad) EXPECT_EQ(err(node_ref_from_value(std::move(v))), "data did not match any variant of untagged enum Raw");
}

// Unit enums accept the bare name or the name with a null payload. Any other payload is rejected,
// and names are case-sensitive.
TEST(UnitEnums, DataTypeAndJoinMode) {
  EXPECT_EQ(data_type_from_value(Value("Int")).value(), DataType::Int);
  EXPECT_EQ(data_type_from_value(obj({{"DateTime", Value()}})).value(), DataType::DateTime);
  EXPECT_EQ(err(data_type_from_value(obj({{"Int", Value(1)}}))), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(err(data_type_from_value(Value("int"))),
            "unknown variant `int`, expected one of `Int`, `Float`, `String`, `Bool`, `Date`, `DateTime`");
  EXPECT_EQ(join_mode_from_value(obj({{"Inner", Value()}})).value(), JoinMode::Inner);
  EXPECT_EQ(err(join_mode_from_value(obj({{"Inner", Value(true)}}))), "invalid type: boolean `true`, expected unit");
  EXPECT_EQ(err(join_mode_from_value(Value("inner"))),
            "unknown variant `inner`, expected one of `Left`, `Right`, `Inner`, `Cross`, `Full`, `Semi`, `Anti`");
}

}  // namespace
}  // namespace tavlo
