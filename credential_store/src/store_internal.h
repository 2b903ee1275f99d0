// Helpers shared by the store's source files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "file_system.h"
#include "store.h"
#include "store_error.h"
#include "yaml_tree.h"

namespace tavlo::credential_store::detail {

// Reads a whole file; content that is not UTF-8 is an error without errno.
std::variant<std::string, IoError> read_file(FileSystem& fs, const std::string& path);

std::string_view strip_bom(std::string_view text);

// The directory part of `path`, or nullopt when it has none (empty or root).
// A bare file name gives "".
std::optional<std::string> parent_dir(std::string_view path);

// fsync of a directory. Filesystems that cannot sync directories (EINVAL)
// count as success.
std::optional<IoError> sync_dir(FileSystem& fs, const std::string& dir);

// chmod, repeated on EINTR; returns errno or 0.
int chmod_retry(FileSystem& fs, const std::string& path, mode_t mode);

// Draws names for temporary entries: `prefix` followed by 6 characters from
// A-Z, a-z, 0-9, seeded from a per-thread generator.
class NameGenerator {
public:
    NameGenerator();
    std::string next(std::string_view prefix);
    void reseed(std::uint64_t seed);

private:
    std::uint64_t state_;
    std::uint64_t next_u64();
};

// Record readers on the YAML tree.
std::variant<StoredCredentials, YamlReadError> read_stored_credentials(const yaml::Node& node);

// Reads an optional text: null is absent; a mapping or sequence fails.
std::variant<std::optional<std::string>, YamlReadError> read_optional_text(const yaml::Node& node);

// Checks a mapping key of a record: a null, mapping or sequence key fails.
std::optional<YamlReadError> check_record_key(const yaml::Node& key);

}  // namespace tavlo::credential_store::detail
