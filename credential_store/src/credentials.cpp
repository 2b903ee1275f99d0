// Per-context credentials files.
#include <cerrno>
#include <vector>

#include "store.h"
#include "store_internal.h"
#include "yaml_tree.h"
#include "yaml_writer.h"

namespace tavlo::credential_store {

namespace detail {

// Reads one credentials record from a mapping node. accessToken is required and must not be null,
// while refreshToken and expiresAt are optional. Other keys pass only if check_record_key accepts
// them, and their values are ignored.
std::variant<StoredCredentials, YamlReadError> read_stored_credentials(const yaml::Node& node) {
    if (!node.is_null() && !node.is_mapping())
        return yaml::error_at(node, std::string("invalid type: ") + yaml::describe(node) +
                                        ", expected struct StoredCredentials");
    StoredCredentials out;
    bool has_access = false;
    for (const auto& [k, v] : node.entries) {
        // Every key is checked, including keys whose field is otherwise ignored.
        if (auto e = check_record_key(*k)) return std::move(*e);
        if (k->text == "accessToken") {
            // A null is rejected here because the value read below is dereferenced unconditionally
            // and must therefore be present.
            if (v->is_null())
                return yaml::error_at(*v, "invalid type: a null value, expected a string for "
                                          "`accessToken`");
            auto text = read_optional_text(*v);
            if (auto* e = std::get_if<YamlReadError>(&text)) return std::move(*e);
            out.access_token = *std::get<0>(text);
            has_access = true;
        } else if (k->text == "refreshToken" || k->text == "expiresAt") {
            auto text = read_optional_text(*v);
            if (auto* e = std::get_if<YamlReadError>(&text)) return std::move(*e);
            (k->text == "refreshToken" ? out.refresh_token : out.expires_at) =
                std::get<0>(std::move(text));
        }
    }
    // Checked after the loop, so accessToken may appear at any position in the mapping.
    if (!has_access) return yaml::error_at(node, "missing field `accessToken`");
    return out;
}

}  // namespace detail

// Parses text as a single YAML document and reads its root as a credentials record; parse errors
// are returned unchanged.
std::variant<StoredCredentials, YamlReadError> parse_stored_credentials(std::string_view text) {
    auto parsed = yaml::parse_document(text);
    if (auto* e = std::get_if<YamlReadError>(&parsed)) return std::move(*e);
    return detail::read_stored_credentials(*std::get<yaml::NodePtr>(parsed));
}

// Emits the three fields in a fixed order and stops at the first field that append_entry cannot
// write.
std::variant<std::string, YamlWriteError> write_stored_credentials(const StoredCredentials& c) {
    std::string out;
    if (auto e = yaml::append_entry(out, "accessToken", c.access_token)) return std::move(*e);
    if (auto e = yaml::append_entry(out, "refreshToken", c.refresh_token)) return std::move(*e);
    if (auto e = yaml::append_entry(out, "expiresAt", c.expires_at)) return std::move(*e);
    return out;
}

// Creates store_dir/credentials together with any missing parents, requires the directory to be
// owned by the effective user, narrows it to 0700 and returns its path.
Result<std::string> ensure_credentials_dir(const std::string& store_dir, FileSystem& fs) {
    const std::string dir = join_path(store_dir, "credentials");
    // Every failure names the credentials directory, even when it was a parent level that could
    // not be made.
    const auto fail = [&](int err) {
        return StoreError::io("failed to create credentials directory " + path_display(dir),
                              IoError::from_errno(err));
    };
    const auto is_dir = [&](const std::string& p) {
        struct stat st;
        return fs.stat(p, &st) == 0 && S_ISDIR(st.st_mode);
    };

    // Walk up to the first level that exists or can be made, then create the
    // missing levels downwards, syncing each parent so the new entry lasts.
    std::vector<std::string> missing;
    // Example: with neither "/s" nor "/s/credentials" present, mkdir "/s/credentials" fails with
    // ENOENT and is queued, mkdir "/s" succeeds and "/" is synced, then the loop below creates
    // "/s/credentials" and syncs "/s".
    std::string level = dir;
    for (;;) {
        if (fs.mkdir(level, 0777) == 0) {
            if (auto p = detail::parent_dir(level)) {
                if (auto err = detail::sync_dir(fs, *p)) return fail(err->code);
            }
            break;
        }
        const int err = errno;
        if (err == ENOENT) {
            auto parent = detail::parent_dir(level);
            // Having no parent, or an empty one, means there is nowhere left to walk up to, so the
            // ENOENT is reported.
            if (!parent || parent->empty()) return fail(err);
            missing.push_back(level);
            level = *parent;
            continue;
        }
        // A failure on a level that is already a directory counts as success; anything else at
        // that path is an error.
        if (is_dir(level)) break;
        return fail(err);
    }
    while (!missing.empty()) {
        const std::string next = std::move(missing.back());
        missing.pop_back();
        // Another process may create the level between the two loops, so a directory that has
        // appeared there is accepted.
        if (fs.mkdir(next, 0777) != 0) {
            const int err = errno;
            if (!is_dir(next)) return fail(err);
            continue;
        }
        if (auto p = detail::parent_dir(next)) {
            if (auto sync_err = detail::sync_dir(fs, *p)) return fail(sync_err->code);
        }
    }

    // Tokens must not go into a directory that another user controls.
    struct stat st;
    if (fs.stat(dir, &st) != 0) return fail(errno);
    // stat follows links, so the check applies to whatever the path finally resolves to.
    if (st.st_uid != fs.euid())
        return StoreError::io("refusing to use credentials directory " + path_display(dir) +
                                  " owned by another user",
                              IoError::from_errno(EPERM));
    // The creation mode of 0777 is reduced by the umask, so this narrows the directory to 0700;
    // the result of chmod_retry is not checked here.
    detail::chmod_retry(fs, dir, 0700);
    return dir;
}

Result<std::optional<StoredCredentials>> load_context_credentials(const std::string& store_dir,
                                                                  std::string_view context,
                                                                  FileSystem& fs) {
    // Migration runs first, so a legacy single file is converted before any per-context file is
    // looked up.
    if (auto migrated = migrate_legacy_credentials(store_dir, fs); !migrated)
        return migrated.take_error();
    // The context becomes a file name, so names rejected by is_valid_context_name are refused
    // before any path is built.
    if (!is_valid_context_name(context))
        return StoreError::message("context name " + path_debug_quoted(context) +
                                   " cannot be used as a credentials file name");
    const std::string path = join_path(join_path(store_dir, "credentials"), context);
    struct stat st;
    // Any stat failure, not only a missing file, is reported as no saved credentials.
    if (fs.stat(path, &st) != 0) return std::optional<StoredCredentials>();
    auto text = detail::read_file(fs, path);
    if (auto* e = std::get_if<IoError>(&text))
        return StoreError::io("failed to read " + path_display(path), std::move(*e));
    // strip_bom removes a leading byte-order mark so that the parser does not see it.
    auto parsed = parse_stored_credentials(detail::strip_bom(std::get<std::string>(text)));
    if (auto* e = std::get_if<YamlReadError>(&parsed))
        return StoreError::parse("failed to parse " + path_display(path), std::move(*e));
    return std::optional<StoredCredentials>(std::get<StoredCredentials>(std::move(parsed)));
}

// Validates the name, makes sure the directory exists with its owner check, serialises the record,
// replaces the file atomically, and then sets it to 0600.
Result<void> save_context_credentials(const std::string& store_dir, std::string_view context,
                                      const StoredCredentials& credentials, FileSystem& fs) {
    if (!is_valid_context_name(context))
        return StoreError::message("context name " + path_debug_quoted(context) +
                                   " cannot be used as a credentials file name");
    auto dir = ensure_credentials_dir(store_dir, fs);
    if (!dir) return dir.take_error();
    const std::string path = join_path(join_path(store_dir, "credentials"), context);
    auto text = write_stored_credentials(credentials);
    if (auto* e = std::get_if<YamlWriteError>(&text))
        return StoreError::serialize("failed to serialize credentials", std::move(*e));
    if (auto written = write_file_atomically(path, std::get<std::string>(text), fs); !written)
        return written.take_error();
    // Unlike the directory's chmod, a failure here is reported to the caller.
    if (const int err = detail::chmod_retry(fs, path, 0600))
        return StoreError::io("failed to set permissions on " + path_display(path),
                              IoError::from_errno(err));
    return {};
}

}  // namespace tavlo::credential_store
