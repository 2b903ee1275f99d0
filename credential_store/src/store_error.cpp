/*
 * Builds the store's error values and turns them into display text. IoError, YamlReadError and
 * YamlWriteError each render their own text. The StoreError factories fold that text into a
 * StoreError next to a context string, and keep an errno only for I/O errors. The two path helpers
 * render raw path bytes, either lossily or as an escaped, quoted form.
 */
#include "store_error.h"

#include <cstdio>
#include <cstring>

#include "text/utf8.h"

namespace tavlo::credential_store {

IoError IoError::from_errno(int code, std::string detail) {
    IoError e;
    e.code = code;
    e.detail = std::move(detail);
    return e;
}

IoError IoError::with_message(std::string message) {
    IoError e;
    e.message = std::move(message);
    return e;
}

std::string IoError::text() const {
    std::string out;
    // A nonzero errno takes priority over `message`. With code 2 the text reads `<system
    // description> (os error 2)`, and the detail is appended in both branches.
    if (code != 0) {
        char buf[256];
        // GNU strerror_r returns the description, which may or may not be buf.
        const char* desc = strerror_r(code, buf, sizeof buf);
        out = desc;
        out += " (os error ";
        out += std::to_string(code);
        out += ')';
    } else {
        out = message;
    }
    out += detail;
    return out;
}

std::string YamlReadError::text() const {
    if (!line_column) return description;
    return description + " at line " + std::to_string(line_column->first) + ", column " +
           std::to_string(line_column->second);
}

std::string YamlWriteError::text() const {
    switch (kind) {
        case Kind::Message: return message;
        case Kind::Format: return "formatting error: " + message;
        case Kind::Io: return "I/O error: " + message;
        case Kind::Internal: return "unexpected internal error: " + message;
        case Kind::Options: return "invalid serialization options: " + message;
    }
    // Reached only for a kind value outside the listed enumerators; the bare message is used then.
    return message;
}

StoreError StoreError::io(std::string context, IoError source, SourceLocation where) {
    // Only the Io kind keeps an errno; every other factory passes 0, so os_code() is 0 for them.
    const int code = source.code;
    return StoreError(Kind::Io, std::move(context), source.text(), code, where);
}

StoreError StoreError::message(std::string text, SourceLocation where) {
    return StoreError(Kind::Message, std::move(text), {}, 0, where);
}

StoreError StoreError::parse(std::string context, YamlReadError source,
                             SourceLocation where) {
    return StoreError(Kind::Parse, std::move(context), source.text(), 0, where);
}

StoreError StoreError::serialize(std::string context, YamlWriteError source,
                                 SourceLocation where) {
    return StoreError(Kind::Serialize, std::move(context), source.text(), 0, where);
}

StoreError StoreError::oidc(std::string context, std::string oidc_error_text,
                            SourceLocation where) {
    return StoreError(Kind::Oidc, std::move(context), std::move(oidc_error_text), 0, where);
}

std::string StoreError::display() const {
    // A Message error has no source text, so it shows its text alone rather than with a trailing
    // ": ".
    if (kind_ == Kind::Message) return context_;
    return context_ + ": " + source_text_;
}

std::string path_display(std::string_view path) { return utf8::lossy(path); }

std::string path_debug_quoted(std::string_view path) {
    std::string out = "\"";
    std::size_t pos = 0;
    char buf[16];
    while (pos < path.size()) {
        char32_t cp;
        std::size_t len;
        // Undecodable input is written byte by byte as \xNN in uppercase hex, so a lone 0xFF byte
        // becomes \xFF. Scanning then resumes after the len bytes that decode reported.
        if (!utf8::decode(path, pos, cp, len)) {
            for (std::size_t i = 0; i < len; ++i) {
                std::snprintf(buf, sizeof buf, "\\x%02X",
                              static_cast<unsigned>(static_cast<unsigned char>(path[pos + i])));
                out += buf;
            }
            pos += len;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    out.append(path.substr(pos, len));
                }
        }
        pos += len;
    }
    out += '"';
    return out;
}

}  // namespace tavlo::credential_store
