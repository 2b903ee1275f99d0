// Errors that graph operations report to their caller. The binding raises
// each kind as the Python exception of the same meaning.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tavlo {

struct GraphError {
  enum class Kind : unsigned char {
    Value,  // a graph that cannot be built or written as asked (ValueError)
    Index,  // an index out of range (IndexError)
    Write,  // a node group failed to write itself (a plain Exception)
  };
  Kind kind = Kind::Value;
  std::string message;
  friend bool operator==(const GraphError&, const GraphError&) = default;
};

// A value or a GraphError.
template <class T>
class GraphResult {
 public:
  GraphResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  GraphResult(GraphError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const GraphError& error() const& { return std::get<1>(v_); }
  GraphError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, GraphError> v_;
};

}  // namespace tavlo
