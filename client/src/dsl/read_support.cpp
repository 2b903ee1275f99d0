/*
 * Builds the readers' error messages and the readers that are not templates; each message is put
 * together by concatenation, and found values are shown through the same description the text
 * reader uses. A tagged union is read in three steps: it is split into a name and an optional
 * payload, the name is matched to an index in a name list, and the payload is checked by the
 * variant's kind. Unit-only unions such as data types and join modes take this path, and the index
 * is then cast to the enum. The scalar readers check the JSON kind first and the numeric range
 * second.
 */
#include "dsl/read_support.h"

#include <limits>

#include "json/reader.h"

namespace tavlo {

// ---------------------------------------------------------------------------
// Shown values.

// One description of found values serves the text reader and these readers.
void append_shown_value(std::string& out, const json::Value& v) { out += json::describe_found(v); }

// Gives the shown text on its own, for callers that need it apart from a message.
std::string shown_value(const json::Value& v) {
  std::string out;
  append_shown_value(out, v);
  return out;
}

// ---------------------------------------------------------------------------
// Messages.

ReadError invalid_type_shown(std::string_view shown, std::string_view expected) {
  std::string m = "invalid type: ";
  m += shown;
  m += ", expected ";
  m += expected;
  return {std::move(m)};
}

ReadError invalid_type(const json::Value& found, std::string_view expected) {
  std::string m = "invalid type: ";
  append_shown_value(m, found);
  m += ", expected ";
  m += expected;
  return {std::move(m)};
}

ReadError invalid_value_shown(std::string_view shown, std::string_view expected) {
  std::string m = "invalid value: ";
  m += shown;
  m += ", expected ";
  m += expected;
  return {std::move(m)};
}

ReadError invalid_value(const json::Value& found, std::string_view expected) {
  std::string m = "invalid value: ";
  append_shown_value(m, found);
  m += ", expected ";
  m += expected;
  return {std::move(m)};
}

ReadError invalid_length(std::size_t n, std::string_view expected) {
  std::string m = "invalid length ";
  m += std::to_string(n);
  m += ", expected ";
  m += expected;
  return {std::move(m)};
}

// With three names {A, B, C} the default branch gives "one of `A`, `B`, `C`"; the none case
// assigns rather than appends, which is safe because `out` is still empty there.
std::string expected_names(NameList names) {
  std::string out;
  auto tick = [&](std::string_view n) {
    out += '`';
    out += n;
    out += '`';
  };
  switch (names.size()) {
    case 0:
      out = "there are no variants";
      break;
    case 1:
      tick(names[0]);
      break;
    case 2:
      tick(names[0]);
      out += " or ";
      tick(names[1]);
      break;
    default:
      out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        tick(names[i]);
      }
  }
  return out;
}

ReadError unknown_variant(std::string_view name, NameList names) {
  std::string m = "unknown variant `";
  m += name;
  m += "`, expected ";
  m += expected_names(names);
  return {std::move(m)};
}

ReadError missing_field(std::string_view field) {
  std::string m = "missing field `";
  m += field;
  m += '`';
  return {std::move(m)};
}

ReadError duplicate_field(std::string_view field) {
  std::string m = "duplicate field `";
  m += field;
  m += '`';
  return {std::move(m)};
}

// The text is fixed and does not show the found value, unlike the other type errors.
ReadError node_ref_mismatch() { return {"data did not match any variant of untagged enum Raw"}; }

std::string struct_expected(std::string_view record) {
  std::string s = "struct ";
  s += record;
  return s;
}

std::string struct_with_expected(std::string_view record, std::size_t fields) {
  std::string s = "struct ";
  s += record;
  s += " with ";
  s += std::to_string(fields);
  // One field gives the singular form, as in "struct X with 1 element".
  s += fields == 1 ? " element" : " elements";
  return s;
}

// ---------------------------------------------------------------------------
// Tagged unions.

ReadResult<EnumValue> split_enum_value(json::Value v) {
  // A bare string yields no payload at all, which is different from {name: null}, whose payload is
  // a JSON null; unit_payload accepts both forms.
  if (v.is_string()) return EnumValue{std::move(v.as_string()), std::nullopt};
  if (v.is_object()) {
    json::Object& obj = v.as_object();
    // An empty object and an object with two or more keys both fail here; the found value is shown
    // only as "map".
    if (obj.size() != 1) return invalid_value_shown("map", "map with a single key");
    auto& member = obj.members().front();
    return EnumValue{std::move(member.first), std::move(member.second)};
  }
  return invalid_type(v, "string or map");
}

// This is a linear scan, so if a name appears twice in the list, the lower index wins.
ReadResult<std::size_t> match_variant(std::string_view name, NameList names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return unknown_variant(name, names);
}

ReadStatus unit_payload(std::optional<json::Value>&& payload) {
  if (!payload || payload->is_null()) return {};
  return invalid_type(*payload, "unit");
}

ReadResult<json::Value> newtype_payload(std::optional<json::Value>&& payload) {
  // A bare name given where a newtype variant is expected reads as "invalid type: unit variant,
  // expected newtype variant".
  if (!payload) return invalid_type_shown(kShownUnitVariant, "newtype variant");
  return std::move(*payload);
}

ReadResult<json::Object> struct_payload(std::optional<json::Value>&& payload) {
  if (!payload) return invalid_type_shown(kShownUnitVariant, "struct variant");
  if (!payload->is_object()) return invalid_type(*payload, "struct variant");
  return std::move(payload->as_object());
}

ReadResult<json::Value> SeqReader::next() {
  // pos_ is the number of elements already handed out, so the message reports how many were found.
  // For a pair given as [x], the second call gives "invalid length 1, expected a tuple of size 2".
  // The owned text is used when it is not empty, otherwise the constant.
  if (pos_ >= items_.size())
    return invalid_length(pos_, owned_expected_.empty() ? constant_expected_ : std::string_view(owned_expected_));
  return std::move(items_[pos_++]);
}

ReadStatus SeqReader::finish() const {
  // The message reports the whole length, not the excess: [a, b, c] read as a pair gives "invalid
  // length 3, expected fewer elements in array".
  if (items_.size() > pos_) return invalid_length(items_.size(), kExpectedFewerElements);
  return {};
}

ReadResult<SeqReader> tuple_payload(std::optional<json::Value>&& payload, std::string_view type,
                                    std::string_view variant, std::size_t fields) {
  if (!payload) return invalid_type_shown(kShownUnitVariant, "tuple variant");
  if (!payload->is_array()) return invalid_type(*payload, "tuple variant");
  std::string expected = "tuple variant ";
  expected += type;
  expected += "::";
  expected += variant;
  // An empty array is reported as if it were null, and its expected text stops before the " with N
  // elements" part, because that part is appended afterwards.
  if (payload->as_array().empty()) return invalid_type_shown("null", expected);
  expected += " with ";
  expected += std::to_string(fields);
  expected += fields == 1 ? " element" : " elements";
  return SeqReader(std::move(payload->as_array()), std::move(expected));
}

ReadResult<SeqReader> pair_elements(json::Value v) {
  if (!v.is_array()) return invalid_type(v, kExpectedPair);
  // The constant text keeps the usual success path free of any string building.
  return SeqReader::with_constant_text(std::move(v.as_array()), kExpectedPair);
}

// ---------------------------------------------------------------------------
// Scalars.

ReadResult<bool> read_bool(const json::Value& v) {
  if (v.is_bool()) return v.as_bool();
  return invalid_type(v, "a boolean");
}

ReadResult<std::string> read_string(json::Value v) {
  if (v.is_string()) return std::move(v.as_string());
  return invalid_type(v, "a string");
}

namespace {

// An integer within [lo, hi]; out-of-range integers are invalid values,
// floats and other kinds invalid types.
template <class T>
ReadResult<T> read_int(const json::Value& v, std::string_view expected) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  // Unsigned and negative integers arrive as different kinds. Each is compared against the range
  // of T in 64 bits, so for u8 the value 300 gives "invalid value: integer `300`, expected u8".
  if (v.kind() == json::Value::Kind::UInt) {
    std::uint64_t u = v.as_uint();
    if (u <= static_cast<std::uint64_t>(hi)) return static_cast<T>(u);
    return invalid_value(v, expected);
  }
  if (v.kind() == json::Value::Kind::NegInt) {
    std::int64_t i = v.as_negint();
    // For an unsigned T, every negative integer is an invalid value. For a signed T, only the
    // lower bound needs checking, because NegInt values are always below zero.
    if constexpr (std::is_signed_v<T>) {
      if (i >= static_cast<std::int64_t>(lo)) return static_cast<T>(i);
    }
    return invalid_value(v, expected);
  }
  // A float is an invalid type even when it has an integral value such as 1.0.
  return invalid_type(v, expected);
}

}  // namespace

ReadResult<std::int64_t> read_i64(const json::Value& v) { return read_int<std::int64_t>(v, "i64"); }
ReadResult<std::int32_t> read_i32(const json::Value& v) { return read_int<std::int32_t>(v, "i32"); }
ReadResult<std::uint64_t> read_u64(const json::Value& v) { return read_int<std::uint64_t>(v, "u64"); }
ReadResult<std::uint32_t> read_u32(const json::Value& v) { return read_int<std::uint32_t>(v, "u32"); }
ReadResult<std::uint8_t> read_u8(const json::Value& v) { return read_int<std::uint8_t>(v, "u8"); }

// Integers of either kind are accepted and converted to double; only non-numbers fail.
ReadResult<double> read_f64(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::UInt:
      return static_cast<double>(v.as_uint());
    case json::Value::Kind::NegInt:
      return static_cast<double>(v.as_negint());
    case json::Value::Kind::Float:
      return v.as_float();
    default:
      return invalid_type(v, "f64");
  }
}

ReadResult<NodeName> read_node_name(json::Value v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return NodeName{SharedName(v.as_string())};
}

ReadResult<ColumnName> read_column_name(json::Value v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return ColumnName{SharedName(v.as_string())};
}

// ---------------------------------------------------------------------------
// Shared value types.

ReadResult<NodeRef> node_ref_from_value(json::Value v) {
  if (v.is_string()) {
    SharedName name(v.as_string());
    // A single string names both the node and the column: "a" gives (a, a).
    return NodeRef{NodeName{name}, ColumnName{name}};
  }
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    // An array of any other length, or one holding a non-string, falls through to the same
    // mismatch error as every other kind.
    if (a.size() == 2 && a[0].is_string() && a[1].is_string())
      return NodeRef{NodeName{SharedName(a[0].as_string())}, ColumnName{SharedName(a[1].as_string())}};
  }
  return node_ref_mismatch();
}

ReadResult<std::size_t> unit_variant_from_json(EnumValue&& e, NameList names) {
  std::size_t index = 0;
  // The name is checked before the payload, so an unknown name is reported even when the payload
  // is also wrong.
  TAVLO_READ_ASSIGN(index, match_variant(e.name, names));
  TAVLO_READ_CHECK(unit_payload(std::move(e.payload)));
  return index;
}

ReadResult<std::size_t> unit_variant_from_value(json::Value v, NameList names) {
  auto e = split_enum_value(std::move(v));
  if (!e) return std::move(e).error();
  return unit_variant_from_json(std::move(e).value(), names);
}

ReadResult<DataType> data_type_from_json(EnumValue&& e) {
  auto r = unit_variant_from_json(std::move(e), kDataTypeNames);
  if (!r) return std::move(r).error();
  // The cast treats the matched index as the enumerator value, so the order of kDataTypeNames must
  // follow the order of the DataType enumerators; the same holds for kJoinModeNames and JoinMode
  // below.
  return static_cast<DataType>(r.value());
}

ReadResult<DataType> data_type_from_value(json::Value v) {
  auto r = unit_variant_from_value(std::move(v), kDataTypeNames);
  if (!r) return std::move(r).error();
  return static_cast<DataType>(r.value());
}

ReadResult<JoinMode> join_mode_from_value(json::Value v) {
  auto r = unit_variant_from_value(std::move(v), kJoinModeNames);
  if (!r) return std::move(r).error();
  return static_cast<JoinMode>(r.value());
}

}  // namespace tavlo
