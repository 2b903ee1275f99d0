// Migration of the older single credentials file to one file per context.
//
// The older file and the new credentials directory share one path, so the
// new layout is built in a staging directory next to it and swapped in with
// one rename. The older file is removed only after the swap, so a failure or
// a crash at any point leaves every token on disk.
#include <cerrno>
#include <map>
#include <vector>

#include "store.h"
#include "store_internal.h"
#include "yaml_tree.h"

namespace tavlo::credential_store {

namespace {

using Contexts = std::map<std::string, StoredCredentials>;

// A null value yields no contexts. Each entry's value is read as a full credentials record, and
// the first bad record fails the whole file. std::map keeps the names sorted, and emplace would
// keep the first record of a repeated name.
std::variant<Contexts, YamlReadError> read_legacy_contexts_map(const yaml::Node& node) {
    Contexts out;
    if (node.is_null()) return out;
    if (!node.is_mapping())
        return yaml::error_at(node, std::string("invalid type: ") + yaml::describe(node) +
                                        ", expected a mapping of contexts");
    for (const auto& [name, value] : node.entries) {
        if (auto e = detail::check_record_key(*name)) return std::move(*e);
        auto creds = detail::read_stored_credentials(*value);
        if (auto* e = std::get_if<YamlReadError>(&creds)) return std::move(*e);
        out.emplace(name->text, std::get<StoredCredentials>(std::move(creds)));
    }
    return out;
}

// Only the "contexts" key matters. Keys before it are checked, the first "contexts" key decides
// the result, and any keys after it are not examined.
std::variant<Contexts, YamlReadError> parse_legacy(std::string_view text) {
    auto parsed = yaml::parse_document(text);
    if (auto* e = std::get_if<YamlReadError>(&parsed)) return std::move(*e);
    const yaml::Node& root = *std::get<yaml::NodePtr>(parsed);
    // An empty document gives no contexts; migration still replaces the file with an empty
    // directory.
    if (root.is_null()) return Contexts{};
    if (!root.is_mapping())
        return yaml::error_at(root, std::string("invalid type: ") + yaml::describe(root) +
                                        ", expected struct LegacyCredentials");
    for (const auto& [k, v] : root.entries) {
        if (auto e = detail::check_record_key(*k)) return std::move(*e);
        if (k->text == "contexts") return read_legacy_contexts_map(*v);
    }
    return Contexts{};
}

// Removes a staging directory and what was written into it.
struct Staging {
    FileSystem& fs;
    std::string dir;
    std::vector<std::string> files;
    // After the swap, staging.dir names the legacy file or nothing at all, so cleanup must not run
    // from then on.
    bool keep = false;

    // On failure, removes each file that was written and then the directory; rmdir fails if
    // anything else remains inside.
    ~Staging() {
        if (keep || dir.empty()) return;
        for (const auto& f : files) fs.unlink(f);
        fs.rmdir(dir);
    }
};

}  // namespace

// Acts only when store_dir/credentials is a regular file; a directory or a missing entry means
// there is nothing to migrate.
Result<void> migrate_legacy_credentials(const std::string& store_dir, FileSystem& fs) {
    const std::string legacy = join_path(store_dir, "credentials");
    struct stat st;
    if (fs.stat(legacy, &st) != 0 || !S_ISREG(st.st_mode)) return {};

    auto text = detail::read_file(fs, legacy);
    if (auto* e = std::get_if<IoError>(&text))
        return StoreError::io("failed to read legacy credentials " + path_display(legacy),
                              std::move(*e));
    auto parsed = parse_legacy(detail::strip_bom(std::get<std::string>(text)));
    if (auto* e = std::get_if<YamlReadError>(&parsed))
        return StoreError::parse("failed to parse legacy credentials " + path_display(legacy),
                                 std::move(*e));
    const Contexts& contexts = std::get<Contexts>(parsed);

    // Check and serialise everything before the disk is touched.
    std::vector<std::pair<std::string, std::string>> files;
    // All names are validated and serialised first, so an invalid context aborts while the legacy
    // file is untouched and nothing has been created.
    for (const auto& [name, creds] : contexts) {
        if (!is_valid_context_name(name))
            return StoreError::message("cannot migrate legacy credentials " +
                                       path_display(legacy) + ": context name " +
                                       path_debug_quoted(name) +
                                       " cannot be used as a file name; the file was left unchanged");
        auto yaml_text = write_stored_credentials(creds);
        if (auto* e = std::get_if<YamlWriteError>(&yaml_text))
            return StoreError::serialize("failed to serialize credentials for context '" + name + "'",
                                         std::move(*e));
        files.emplace_back(name, std::get<std::string>(std::move(yaml_text)));
    }

    // A private staging directory beside the legacy file.
    Staging staging{fs, {}, {}};
    detail::NameGenerator names;
    // Allows up to 1001 names; any error other than EEXIST fails at once.
    for (int attempt = 0;; ++attempt) {
        const std::string candidate = join_path(store_dir, names.next(".credentials-migrating-"));
        if (fs.mkdir(candidate, 0700) == 0) {
            staging.dir = candidate;
            break;
        }
        if (errno != EEXIST || attempt >= 1000)
            return StoreError::io("failed to create staging directory " + path_display(candidate),
                                  IoError::from_errno(errno));
    }
    // mkdir's mode is reduced by the umask, so chmod makes sure the directory ends up at exactly
    // 0700.
    if (const int err = detail::chmod_retry(fs, staging.dir, 0700))
        return StoreError::io("failed to set permissions on " + path_display(staging.dir),
                              IoError::from_errno(err));

    for (const auto& [name, yaml_text] : files) {
        const std::string path = join_path(staging.dir, name);
        if (auto written = write_file_atomically(path, yaml_text, fs); !written) {
            // The path is recorded even on failure, because the rename inside
            // write_file_atomically may have succeeded before its directory sync failed.
            staging.files.push_back(path);
            return written.take_error();
        }
        staging.files.push_back(path);
        if (const int err = detail::chmod_retry(fs, path, 0600))
            return StoreError::io("failed to set permissions on " + path_display(path),
                                  IoError::from_errno(err));
    }
    // The staged entries are made durable before the directory becomes visible under the legacy
    // path.
    if (auto err = detail::sync_dir(fs, staging.dir))
        return StoreError::io("failed to sync directory " + path_display(staging.dir),
                              std::move(*err));

    // Swap the directory in. Where the file system cannot exchange two
    // entries, move the legacy file aside first and back on failure.
    std::string old_file = staging.dir;  // where the legacy file ends up
    // On success the directory takes the legacy path and the legacy file takes staging.dir, which
    // is why old_file starts as staging.dir.
    if (fs.exchange(staging.dir, legacy) != 0) {
        const int err = errno;
        // Only these errors mean that exchange is unsupported; any other error aborts, and Staging
        // removes the staged directory.
        if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
            return StoreError::io("failed to move migrated credentials into place at " +
                                      path_display(legacy),
                                  IoError::from_errno(err));
        // The fallback uses two renames, leaving a moment with no entry at the legacy path, while
        // the file is kept under the ".legacy" name.
        old_file = staging.dir + ".legacy";
        if (fs.rename(legacy, old_file) != 0)
            return StoreError::io("failed to move legacy credentials file " + path_display(legacy),
                                  IoError::from_errno(errno));
        if (fs.rename(staging.dir, legacy) != 0) {
            const int rename_err = errno;
            // Puts the legacy file back and ignores the result; if this fails too, the tokens
            // remain at old_file.
            fs.rename(old_file, legacy);
            return StoreError::io("failed to move migrated credentials into place at " +
                                      path_display(legacy),
                                  IoError::from_errno(rename_err));
        }
    }
    staging.keep = true;
    if (auto err = detail::sync_dir(fs, store_dir))
        return StoreError::io("failed to sync directory " + path_display(store_dir),
                              std::move(*err));

    // Removal happens only after the swap has been synced; if it fails, the old file stays behind
    // while the new layout is already in place.
    if (fs.unlink(old_file) != 0)
        return StoreError::io("failed to remove legacy credentials file " + path_display(old_file),
                              IoError::from_errno(errno));
    // A second sync makes the removal itself durable.
    if (auto err = detail::sync_dir(fs, store_dir))
        return StoreError::io("failed to sync directory " + path_display(store_dir),
                              std::move(*err));
    return {};
}

}  // namespace tavlo::credential_store
