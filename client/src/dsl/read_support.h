// The shared toolkit of the JSON readers of the model and the graph: the error
// type, the message templates and the way a found value is shown in them, the
// enum form of tagged unions, the payload kinds of variants, records given as
// objects or arrays, lists, scalars and column references.
//
// Every reader takes the JSON value it reads by value (moving it in) and
// gives the built value or a ReadError. The first error ends the whole read
// and travels up unchanged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dsl/data_type.h"
#include "dsl/names.h"
#include "json/value.h"

namespace tavlo {

// One message text; no path, no position.
struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
class [[nodiscard]] ReadResult {
 public:
  ReadResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ReadResult(ReadError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  ReadError& error() & { return std::get<1>(v_); }
  const ReadError& error() const& { return std::get<1>(v_); }
  ReadError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ReadError> v_;
};

// Success, or an error.
class [[nodiscard]] ReadStatus {
 public:
  ReadStatus() = default;
  ReadStatus(ReadError error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  ReadError& error() & { return *error_; }
  const ReadError& error() const& { return *error_; }
  ReadError&& error() && { return std::move(*error_); }

 private:
  std::optional<ReadError> error_;
};

// Returns the error of a failed ReadStatus/ReadResult from the enclosing
// function (whose result type converts from ReadError).
#define TAVLO_READ_CHECK(expr)                               \
  do {                                                       \
    auto tavlo_read_status_ = (expr);                        \
    if (!tavlo_read_status_) return std::move(tavlo_read_status_).error(); \
  } while (0)

// Assigns the value of a ReadResult to `lhs`, or returns its error.
#define TAVLO_READ_ASSIGN(lhs, expr)                         \
  do {                                                       \
    auto tavlo_read_result_ = (expr);                        \
    if (!tavlo_read_result_) return std::move(tavlo_read_result_).error(); \
    lhs = std::move(tavlo_read_result_).value();             \
  } while (0)

using NameList = std::span<const std::string_view>;

// ---------------------------------------------------------------------------
// Shown values and message templates.

// Appends how a found value is shown in a message: null, boolean `true`,
// integer `-3`, floating point `1.5`, string "a\"b", sequence, map.
void append_shown_value(std::string& out, const json::Value& v);
std::string shown_value(const json::Value& v);

inline constexpr std::string_view kShownUnitVariant = "unit variant";
inline constexpr std::string_view kExpectedFewerElements = "fewer elements in array";

// "invalid type: {shown}, expected {expected}"
ReadError invalid_type(const json::Value& found, std::string_view expected);
ReadError invalid_type_shown(std::string_view shown, std::string_view expected);
// "invalid value: {shown}, expected {expected}"
ReadError invalid_value(const json::Value& found, std::string_view expected);
ReadError invalid_value_shown(std::string_view shown, std::string_view expected);
// "invalid length {n}, expected {expected}"
ReadError invalid_length(std::size_t n, std::string_view expected);
// "unknown variant `{name}`, expected {list}"
ReadError unknown_variant(std::string_view name, NameList names);
ReadError missing_field(std::string_view field);
ReadError duplicate_field(std::string_view field);
ReadError node_ref_mismatch();

// The list of names in an unknown-variant message: "`A`" for one name,
// "`A` or `B`" for two, "one of `A`, `B`, `C`" for more, and "there are no
// variants" for none.
std::string expected_names(NameList names);

// ---------------------------------------------------------------------------
// Tagged unions.

// A variant name with its payload, if the enum form gave one.
struct EnumValue {
  std::string name;
  std::optional<json::Value> payload;
};

// The enum form: a string is a bare name; an object of exactly one member
// is the name and its payload; anything else is an error.
ReadResult<EnumValue> split_enum_value(json::Value v);

// The index of `name` among `names` (exact, case-sensitive), or the
// unknown-variant error.
ReadResult<std::size_t> match_variant(std::string_view name, NameList names);

// Payload checks by the kind of the variant.
ReadStatus unit_payload(std::optional<json::Value>&& payload);
ReadResult<json::Value> newtype_payload(std::optional<json::Value>&& payload);
ReadResult<json::Object> struct_payload(std::optional<json::Value>&& payload);

// Reads the elements of an array one by one. `next` fails with "invalid
// length {i}, expected {short_expected}" once the array is exhausted, and
// `finish` fails with "invalid length {len}, expected fewer elements in
// array" when elements remain.
class SeqReader {
 public:
  SeqReader(json::Array items, std::string short_expected)
      : items_(std::move(items)), owned_expected_(std::move(short_expected)) {}
  // With an expected text that outlives the reader (a constant): nothing to
  // copy for the common case where no error is reported.
  static SeqReader with_constant_text(json::Array items, std::string_view short_expected) {
    SeqReader seq(std::move(items), std::string());
    seq.constant_expected_ = short_expected;
    return seq;
  }

  ReadResult<json::Value> next();
  bool at_end() const noexcept { return pos_ >= items_.size(); }
  std::size_t size() const noexcept { return items_.size(); }
  std::size_t position() const noexcept { return pos_; }
  ReadStatus finish() const;

 private:
  json::Array items_;
  std::string owned_expected_;
  std::string_view constant_expected_;
  std::size_t pos_ = 0;
};

// The payload of a tuple variant `type`::`variant` with `fields` values:
// no payload, a payload that is not an array, or an empty array each fail;
// otherwise the elements are handed out by the SeqReader.
ReadResult<SeqReader> tuple_payload(std::optional<json::Value>&& payload, std::string_view type,
                                    std::string_view variant, std::size_t fields);

// A pair given as an array of two (`Over.order_by`, join conditions, the
// column pairs of Select): expected text "a tuple of size 2".
inline constexpr std::string_view kExpectedPair = "a tuple of size 2";
ReadResult<SeqReader> pair_elements(json::Value v);

// ---------------------------------------------------------------------------
// Records.

// Visits the members of an object in order. A key naming field i calls
// `on_field(i, value)` at once; a field named twice fails with "duplicate
// field"; other keys are skipped. Required fields are checked by the
// caller afterwards, in declaration order (see missing_field).
template <class F>
ReadStatus read_object_fields(json::Object&& obj, NameList fields, F&& on_field) {
  std::uint64_t seen = 0;
  for (auto& member : obj.members()) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i] != member.first) ++i;
    if (i == fields.size()) continue;
    // Records have far fewer than 64 fields; past that, repeats go unnoticed.
    const std::uint64_t bit = i < 64 ? std::uint64_t{1} << i : 0;
    if (seen & bit) return duplicate_field(fields[i]);
    seen |= bit;
    TAVLO_READ_CHECK(on_field(i, std::move(member.second)));
  }
  return {};
}

// A record given as an object (read_object_fields) or as an array whose
// element i is field i. The array must hold at least `min_array_len`
// elements ("invalid length {i}, expected struct {record} with {n}
// elements") and at most fields.size() ("fewer elements in array"). Any
// other value fails with "invalid type: {}, expected struct {record}".
template <class F>
ReadStatus read_record(json::Value v, std::string_view record, NameList fields, F&& on_field,
                       std::size_t min_array_len);

template <class F>
ReadStatus read_record(json::Value v, std::string_view record, NameList fields, F&& on_field) {
  return read_record(std::move(v), record, fields, std::forward<F>(on_field), fields.size());
}

std::string struct_expected(std::string_view record);
std::string struct_with_expected(std::string_view record, std::size_t fields);

template <class F>
ReadStatus read_record(json::Value v, std::string_view record, NameList fields, F&& on_field,
                       std::size_t min_array_len) {
  if (v.is_object()) return read_object_fields(std::move(v.as_object()), fields, on_field);
  if (!v.is_array()) return invalid_type(v, struct_expected(record));
  json::Array& items = v.as_array();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= items.size()) {
      if (i < min_array_len) return invalid_length(i, struct_with_expected(record, fields.size()));
      return {};
    }
    TAVLO_READ_CHECK(on_field(i, std::move(items[i])));
  }
  if (items.size() > fields.size()) return invalid_length(items.size(), kExpectedFewerElements);
  return {};
}

// The payload of a struct variant, read by read_object_fields.
template <class F>
ReadStatus read_struct_variant(std::optional<json::Value>&& payload, NameList fields, F&& on_field) {
  auto obj = struct_payload(std::move(payload));
  if (!obj) return std::move(obj).error();
  return read_object_fields(std::move(obj).value(), fields, on_field);
}

// Stores a read value into a field slot, or passes the error on.
template <class T, class U>
ReadStatus store(std::optional<T>& slot, ReadResult<U>&& r) {
  if (!r) return std::move(r).error();
  slot.emplace(std::move(r).value());
  return {};
}

// ---------------------------------------------------------------------------
// Lists.

// Room reserved for an array that announces `announced` elements: never
// more elements than fit in 1 MiB.
inline constexpr std::size_t kMaxListReserveBytes = std::size_t{1} << 20;
template <class T>
constexpr std::size_t cautious_capacity(std::size_t announced) noexcept {
  return std::min(announced, kMaxListReserveBytes / std::max<std::size_t>(sizeof(T), 1));
}

inline constexpr std::string_view kExpectedSequence = "a sequence";

// A list from an array: each element by `read_element` (json::Value ->
// ReadResult<T>), the first error ending the read. Anything but an array
// fails with "invalid type: {}, expected a sequence".
template <class T, class F>
ReadResult<std::vector<T>> read_list(json::Value v, F&& read_element) {
  if (!v.is_array()) return invalid_type(v, kExpectedSequence);
  json::Array& items = v.as_array();
  std::vector<T> out;
  out.reserve(cautious_capacity<T>(items.size()));
  for (auto& item : items) {
    auto r = read_element(std::move(item));
    if (!r) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Scalars.

ReadResult<bool> read_bool(const json::Value& v);          // "a boolean"
ReadResult<std::string> read_string(json::Value v);        // "a string"
ReadResult<std::int64_t> read_i64(const json::Value& v);   // "i64"
ReadResult<std::int32_t> read_i32(const json::Value& v);   // "i32"
ReadResult<std::uint64_t> read_u64(const json::Value& v);  // "u64"
ReadResult<std::uint32_t> read_u32(const json::Value& v);  // "u32"
ReadResult<std::uint8_t> read_u8(const json::Value& v);    // "u8"
ReadResult<double> read_f64(const json::Value& v);         // "f64": any number

// Null gives none; anything else goes to `read`.
template <class F>
auto read_optional(json::Value v, F&& read)
    -> ReadResult<std::optional<std::remove_cvref_t<decltype(read(std::move(v)).value())>>> {
  using T = std::remove_cvref_t<decltype(read(std::move(v)).value())>;
  if (v.is_null()) return std::optional<T>{};
  auto r = read(std::move(v));
  if (!r) return std::move(r).error();
  return std::optional<T>{std::move(r).value()};
}

ReadResult<NodeName> read_node_name(json::Value v);      // a string
ReadResult<ColumnName> read_column_name(json::Value v);  // a string

// ---------------------------------------------------------------------------
// Shared value types.

// A column reference: a string S gives (S, S), an array of exactly two
// strings [A, B] gives (A, B); anything else fails with "data did not match
// any variant of untagged enum Raw".
ReadResult<NodeRef> node_ref_from_value(json::Value v);

// Unit-only unions: a bare name or {name: null}.
ReadResult<std::size_t> unit_variant_from_json(EnumValue&& e, NameList names);
ReadResult<std::size_t> unit_variant_from_value(json::Value v, NameList names);

ReadResult<DataType> data_type_from_json(EnumValue&& e);
ReadResult<DataType> data_type_from_value(json::Value v);
ReadResult<JoinMode> join_mode_from_value(json::Value v);

}  // namespace tavlo
