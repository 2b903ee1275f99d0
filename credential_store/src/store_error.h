// The error type of every credential-store operation, and the small result
// type the store's functions return.
#pragma once

#include <cstdint>
#include <optional>
#include "text/source_location.h"
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavlo::credential_store {

// An operating-system I/O error. `code` is the errno value, or 0 for an error
// that carries only a message of its own (such as invalid UTF-8). `detail`,
// when not empty, is appended to the text (" at path \"...\"").
struct IoError {
    int code = 0;
    std::string message;  // used when code == 0
    std::string detail;

    static IoError from_errno(int code, std::string detail = {});
    static IoError with_message(std::string message);

    // "<strerror> (os error N)<detail>" or "<message><detail>".
    std::string text() const;
};

// The YAML reader's error: a description and, when known, a 1-based place.
struct YamlReadError {
    std::string description;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> line_column;

    // "<description>" or "<description> at line L, column C".
    std::string text() const;
};

// The YAML writer's error.
struct YamlWriteError {
    enum class Kind { Message, Format, Io, Internal, Options };
    Kind kind = Kind::Message;
    std::string message;

    std::string text() const;
};

class StoreError {
public:
    enum class Kind { Io, Message, Parse, Serialize, Oidc };

    static StoreError io(std::string context, IoError source,
                         SourceLocation where = SourceLocation::current());
    static StoreError message(std::string text,
                              SourceLocation where = SourceLocation::current());
    static StoreError parse(std::string context, YamlReadError source,
                            SourceLocation where = SourceLocation::current());
    static StoreError serialize(std::string context, YamlWriteError source,
                                SourceLocation where = SourceLocation::current());
    // `oidc_error_text` is the display text of the OpenID Connect client's error.
    static StoreError oidc(std::string context, std::string oidc_error_text,
                           SourceLocation where = SourceLocation::current());

    Kind kind() const { return kind_; }
    // The context text (the message text for Kind::Message).
    const std::string& context() const { return context_; }
    // The source error's text; empty for Kind::Message.
    const std::string& source_text() const { return source_text_; }
    // The errno of an Io error (0 when it carries none or is another kind).
    int os_code() const { return os_code_; }
    // Where the error was raised; not part of the display text.
    const SourceLocation& where() const { return where_; }

    // "<context>: <source>" or, for Message, the message alone.
    std::string display() const;

private:
    StoreError(Kind kind, std::string context, std::string source_text, int os_code,
               SourceLocation where)
        : kind_(kind), context_(std::move(context)), source_text_(std::move(source_text)),
          os_code_(os_code), where_(where) {}

    Kind kind_;
    std::string context_;
    std::string source_text_;
    int os_code_ = 0;
    SourceLocation where_;
};

// Either a value or a StoreError.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(StoreError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const StoreError& error() const { return std::get<1>(v_); }
    StoreError&& take_error() { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, StoreError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(StoreError error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const StoreError& error() const { return *error_; }
    StoreError&& take_error() { return std::move(*error_); }

private:
    std::optional<StoreError> error_;
};

// A path (bytes) as display text: invalid UTF-8 becomes U+FFFD.
std::string path_display(std::string_view path);

// A path in double quotes with special characters escaped, as I/O errors
// show it.
std::string path_debug_quoted(std::string_view path);

}  // namespace tavlo::credential_store
