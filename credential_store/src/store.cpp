// The tavloctl credential store: location, shared helpers and the
// configuration file.
#include "store.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "file_system.h"
#include "store_internal.h"
#include "text/utf8.h"
#include "yaml_tree.h"

namespace tavlo::credential_store {

// ---- Store location ----

const Environment& Environment::system() {
    // Function-local static: it is built once, with thread-safe initialization, on first use and
    // then shared by every caller; prepare_process forces that first use.
    static const Environment env{
        [](const char* name) -> std::optional<std::string> {
            // Copies the value at once. An unset variable gives nullopt, while a set but empty one
            // gives an empty string, which store_dir treats as unset.
            const char* v = std::getenv(name);
            if (!v) return std::nullopt;
            return std::string(v);
        },
        []() -> std::optional<std::string> {
            // sysconf can return -1 when there is no fixed limit; the buffer then starts at 16384
            // bytes.
            long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
            if (size <= 0) size = 16384;
            std::vector<char> buf(static_cast<std::size_t>(size));
            struct passwd pw;
            struct passwd* result = nullptr;
            for (;;) {
                const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
                // ERANGE means the buffer was too small, so it doubles and the call is retried
                // while the buffer is under 1 MiB. Once it reaches that size, an ERANGE falls
                // through and gives nullopt.
                if (rc == ERANGE && buf.size() < (1u << 20)) {
                    buf.resize(buf.size() * 2);
                    continue;
                }
                // No entry for the uid, an error, or an entry without a home directory each give
                // nullopt.
                if (rc != 0 || !result || !result->pw_dir) return std::nullopt;
                return std::string(result->pw_dir);
            }
        },
    };
    return env;
}

void prepare_process() {
    static_cast<void>(Environment::system());
    static_cast<void>(FileSystem::system());
}

Result<std::string> store_dir(const Environment& env) {
    std::optional<std::string> home;
    // HOME wins when it is set and non-empty; otherwise the user database is asked. Either
    // function may be empty, which counts as no answer.
    if (env.getenv) home = env.getenv("HOME");
    if (!home || home->empty()) {
        home = env.user_db_home ? env.user_db_home() : std::nullopt;
        if (!home || home->empty()) return StoreError::message("cannot determine home directory");
    }
    return join_path(*home, ".tavloctl");
}

// Examples: ("/home/u", ".tavloctl") gives /home/u/.tavloctl, ("/", "x") gives /x, and an empty
// base gives just the component.
std::string join_path(std::string_view base, std::string_view component) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += component;
    return out;
}

bool is_valid_context_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// ---- Shared helpers ----

namespace detail {

constexpr std::size_t kMaxFileSize = 16u << 20;

// Opens with EINTR retries, rejects anything that is neither a regular file nor a directory, reads
// in 16 KiB chunks and requires the whole content to be UTF-8. The size check runs after each
// append, so up to one chunk beyond the limit is buffered before the read fails.
std::variant<std::string, IoError> read_file(FileSystem& fs, const std::string& path) {
    // Non-blocking, so that a FIFO or a device in the file's place cannot
    // stall the open; only a regular file (or a directory, which fails the
    // read with EISDIR as before) is read.
    int fd;
    do {
        fd = fs.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return IoError::from_errno(errno);
    struct stat st;
    if (fs.fstat(fd, &st) != 0) {
        // errno is saved before close, which may change it.
        const int err = errno;
        fs.close(fd);
        return IoError::from_errno(err);
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        fs.close(fd);
        return IoError::with_message("not a regular file");
    }
    std::string data;
    char buf[16384];
    for (;;) {
        const ssize_t n = fs.read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            fs.close(fd);
            return IoError::from_errno(err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // Store files are small; this bounds what a device or a runaway file costs.
        if (data.size() > kMaxFileSize) {
            fs.close(fd);
            return IoError::with_message("file is larger than 16 MiB");
        }
    }
    fs.close(fd);
    if (!utf8::is_valid(data)) return IoError::with_message("stream did not contain valid UTF-8");
    return data;
}

// Drops a specific three-byte prefix when it is present; any other text comes back unchanged.
std::string_view strip_bom(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

// Trailing slashes are ignored. Examples: a/b/ gives a, /x gives /, a//b gives a, a bare name
// gives an empty string for the current directory, and / or an empty path gives nullopt.
std::optional<std::string> parent_dir(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view dir = path.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) return std::string("/");
    return std::string(dir);
}

// An empty dir means the current directory, matching what parent_dir returns for a bare name.
std::optional<IoError> sync_dir(FileSystem& fs, const std::string& dir) {
    int fd;
    do {
        fd = fs.open(dir.empty() ? std::string(".") : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return IoError::from_errno(errno);
    int rc;
    do {
        rc = fs.fsync(fd);
    } while (rc < 0 && errno == EINTR);
    // errno is read before close can overwrite it; it matters only when rc < 0. An EINVAL from
    // fsync counts as success.
    const int err = errno;
    fs.close(fd);
    if (rc < 0 && err != EINVAL) return IoError::from_errno(err);
    return std::nullopt;
}

// Returns 0 on success or the errno value, never -1.
int chmod_retry(FileSystem& fs, const std::string& path, mode_t mode) {
    int rc;
    do {
        rc = fs.chmod(path, mode);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? errno : 0;
}

namespace {

// Advances the state by a fixed increment and returns a mixed copy of it, so each call moves the
// generator one step.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Each thread seeds its state once from std::random_device, and every call then returns a new
// mixed value. Generators created one after another in the same thread therefore start from
// different seeds.
std::uint64_t thread_seed() {
    // A thread-local's guard is the thread's own: a fork cannot find it half
    // built by another thread.
    thread_local std::uint64_t state = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    return splitmix64(state);
}

}  // namespace

NameGenerator::NameGenerator() : state_(thread_seed()) {}

void NameGenerator::reseed(std::uint64_t seed) { state_ = seed; }

std::uint64_t NameGenerator::next_u64() { return splitmix64(state_); }

// The name is the prefix followed by six symbols drawn from the 62-character alphabet.
std::string NameGenerator::next(std::string_view prefix) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) {
        // Rejection sampling keeps every character uniform over the 62.
        constexpr std::uint64_t kLimit = UINT64_MAX - (UINT64_MAX % 62);
        std::uint64_t r;
        do {
            r = next_u64();
        } while (r >= kLimit);
        name += kAlphabet[r % 62];
    }
    return name;
}

// A null node gives an absent value, a scalar gives its text, and any other node is an error at
// that node.
std::variant<std::optional<std::string>, YamlReadError> read_optional_text(const yaml::Node& node) {
    if (node.is_null()) return std::optional<std::string>();
    if (node.is_scalar()) return std::optional<std::string>(node.text);
    return yaml::error_at(node, std::string("invalid type: ") + yaml::describe(node) +
                                    ", expected a string");
}

// Only scalar keys are accepted; a mapping or sequence used as a key is an error at that key.
std::optional<YamlReadError> check_record_key(const yaml::Node& key) {
    if (key.is_scalar()) return std::nullopt;
    return yaml::error_at(key, std::string("invalid key: ") + yaml::describe(key) +
                                   ", expected a string");
}

}  // namespace detail

// ---- Configuration file ----

namespace {

using detail::check_record_key;
using detail::read_optional_text;
using yaml::Node;

// Thrown by the readers below to leave the nested loops at the first error; parse_store_config is
// the only place that catches it.
struct Failure {
    YamlReadError error;
};

std::optional<std::string> text_or_absent(const Node& node) {
    auto r = read_optional_text(node);
    if (auto* e = std::get_if<YamlReadError>(&r)) throw Failure{std::move(*e)};
    return std::get<0>(std::move(r));
}

// Unlike text_or_absent, this treats null as an error naming the field. Any other non-scalar
// throws inside text_or_absent, so the dereference only ever sees a present value.
std::string required_text(const Node& node, std::string_view field) {
    if (node.is_null())
        throw Failure{yaml::error_at(node, "invalid type: a null value, expected a string for `" +
                                               std::string(field) + "`")};
    return *text_or_absent(node);
}

void require_mapping(const Node& node, const char* what) {
    if (!node.is_mapping())
        throw Failure{yaml::error_at(node, std::string("invalid type: ") + yaml::describe(node) +
                                               ", expected " + what)};
}

void check_key(const Node& key) {
    if (auto e = check_record_key(key)) throw Failure{std::move(*e)};
}

// A null auth entry means no auth section. Keys other than token and tokenCommand are skipped, and
// a repeated key keeps its last value.
std::optional<ContextAuth> read_auth(const Node& node) {
    if (node.is_null()) return std::nullopt;
    require_mapping(node, "struct ContextAuth");
    ContextAuth auth;
    for (const auto& [k, v] : node.entries) {
        check_key(*k);
        if (k->text == "token")
            auth.token = text_or_absent(*v);
        else if (k->text == "tokenCommand")
            auth.token_command = text_or_absent(*v);
    }
    return auth;
}

// issuer and clientId must both appear with non-null text, or the error points at the oidc
// mapping. A null scopes entry leaves scopes absent; a sequence must hold only non-null scalars.
std::optional<ContextOidc> read_oidc(const Node& node) {
    if (node.is_null()) return std::nullopt;
    require_mapping(node, "struct ContextOidc");
    ContextOidc oidc;
    bool has_issuer = false, has_client_id = false;
    for (const auto& [k, v] : node.entries) {
        check_key(*k);
        if (k->text == "issuer") {
            oidc.issuer = required_text(*v, "issuer");
            has_issuer = true;
        } else if (k->text == "clientId") {
            oidc.client_id = required_text(*v, "clientId");
            has_client_id = true;
        } else if (k->text == "clientSecret") {
            oidc.client_secret = text_or_absent(*v);
        } else if (k->text == "scopes") {
            if (v->is_null()) continue;
            if (!v->is_sequence())
                throw Failure{yaml::error_at(*v, std::string("invalid type: ") + yaml::describe(*v) +
                                                     ", expected a sequence")};
            std::vector<std::string> scopes;
            for (const auto& item : v->items) scopes.push_back(required_text(*item, "scopes"));
            oidc.scopes = std::move(scopes);
        }
    }
    if (!has_issuer) throw Failure{yaml::error_at(node, "missing field `issuer`")};
    if (!has_client_id) throw Failure{yaml::error_at(node, "missing field `clientId`")};
    return oidc;
}

// A null context body yields a context with every field absent, which still counts as a configured
// context.
ContextConfig read_context(const Node& node) {
    ContextConfig ctx;
    if (node.is_null()) return ctx;
    require_mapping(node, "struct ContextConfig");
    for (const auto& [k, v] : node.entries) {
        check_key(*k);
        if (k->text == "server")
            ctx.server = text_or_absent(*v);
        else if (k->text == "defaultTenant")
            ctx.default_tenant = text_or_absent(*v);
        else if (k->text == "oidc")
            ctx.oidc = read_oidc(*v);
        else if (k->text == "auth")
            ctx.auth = read_auth(*v);
    }
    return ctx;
}

// Unknown top-level keys are ignored. Within contexts, emplace keeps the first of two equal names,
// but the later duplicate is still read, so an error in it still fails the parse.
StoreConfig read_store_config(const Node& root) {
    StoreConfig config;
    if (root.is_null()) return config;
    require_mapping(root, "struct StoreConfig");
    for (const auto& [k, v] : root.entries) {
        check_key(*k);
        if (k->text == "currentContext") {
            config.current_context = text_or_absent(*v);
        } else if (k->text == "contexts") {
            if (v->is_null()) continue;
            require_mapping(*v, "a mapping of contexts");
            for (const auto& [name, ctx] : v->entries) {
                check_key(*name);
                config.contexts.emplace(name->text, read_context(*ctx));
            }
        }
    }
    return config;
}

}  // namespace

// Errors from the YAML reader return directly. Errors from the typed readers arrive as a thrown
// Failure and are returned the same way.
std::variant<StoreConfig, YamlReadError> parse_store_config(std::string_view text) {
    auto parsed = yaml::parse_document(text);
    if (auto* e = std::get_if<YamlReadError>(&parsed)) return std::move(*e);
    try {
        return read_store_config(*std::get<yaml::NodePtr>(parsed));
    } catch (Failure& f) {
        return std::move(f.error);
    }
}

Result<StoreConfig> load_store_config(const std::string& store_dir, FileSystem& fs) {
    const std::string path = join_path(store_dir, "config");
    struct stat st;
    // Any stat failure, not just a missing file, gives an empty configuration without reading the
    // file.
    if (fs.stat(path, &st) != 0) return StoreConfig{};
    auto text = detail::read_file(fs, path);
    if (auto* e = std::get_if<IoError>(&text))
        return StoreError::io("failed to read " + path_display(path), std::move(*e));
    // The prefix is stripped first, since parse_store_config takes text without it.
    auto parsed = parse_store_config(detail::strip_bom(std::get<std::string>(text)));
    if (auto* e = std::get_if<YamlReadError>(&parsed))
        return StoreError::parse("failed to parse " + path_display(path), std::move(*e));
    return std::get<StoreConfig>(std::move(parsed));
}

// The secret comes only from the argument, never from the record's own client_secret.
// refresh_context_credentials passes nullopt, so it sends no secret.
oidc::OidcClientConfig oidc_settings_for_context(const ContextOidc& oidc,
                                                 const std::optional<std::string>& client_secret) {
    oidc::OidcClientConfig out;
    out.client_id = oidc.client_id;
    out.issuer = oidc.issuer;
    out.client_secret = client_secret;
    out.scopes = oidc.scopes;
    return out;
}

}  // namespace tavlo::credential_store
