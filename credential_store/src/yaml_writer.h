// The YAML writer of credentials files: one block-mapping entry per field,
// with the scalar style chosen by the rules below.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store_error.h"

namespace tavlo::credential_store::yaml {

// Whether a one-line value can be written as a plain scalar and read back
// unchanged as text: not empty, not a null/boolean/number look-alike, no
// leading indicator character or blank, no ": " or ":\t", no trailing colon
// or blank, no "#", and only printable characters.
bool is_plain_safe(std::string_view value);

// Appends "key: value\n" (with a block scalar's lines when one is chosen).
// An absent value is written as null. Fails only on text that is not UTF-8.
std::optional<YamlWriteError> append_entry(std::string& out, std::string_view key,
                                           const std::optional<std::string>& value);

}  // namespace tavlo::credential_store::yaml
