// The YAML reading rules and the configuration file with its contexts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "store.h"
#include "test_support.h"
#include "yaml_tree.h"

namespace cs = tavlo::credential_store;
namespace yaml = tavlo::credential_store::yaml;
using cs::testing::TempDir;
using cs::testing::write_text;

namespace {

// On failure this records the error and returns a default-constructed node, so the calling test
// continues without dereferencing a null pointer.
yaml::NodePtr parse_ok(std::string_view text) {
    auto r = yaml::parse_document(text);
    if (auto* e = std::get_if<cs::YamlReadError>(&r)) {
        ADD_FAILURE() << "parse failed: " << e->text() << "\n" << text;
        return std::make_shared<yaml::Node>();
    }
    return std::get<yaml::NodePtr>(r);
}

// Returns the error text. If parsing succeeds it records a failure and returns an empty string, so
// any find() check on the result fails too.
std::string parse_error(std::string_view text, const yaml::Limits& limits = {}) {
    auto r = yaml::parse_document(text, limits);
    if (auto* e = std::get_if<cs::YamlReadError>(&r)) return e->text();
    ADD_FAILURE() << "parse succeeded: " << text;
    return {};
}

// The same pattern as parse_ok for parse_store_config, returning a default StoreConfig on failure.
cs::StoreConfig config_ok(std::string_view text) {
    auto r = cs::parse_store_config(text);
    if (auto* e = std::get_if<cs::YamlReadError>(&r)) {
        ADD_FAILURE() << "config failed: " << e->text() << "\n" << text;
        return {};
    }
    return std::get<cs::StoreConfig>(r);
}

std::string config_error(std::string_view text) {
    auto r = cs::parse_store_config(text);
    if (auto* e = std::get_if<cs::YamlReadError>(&r)) return e->text();
    ADD_FAILURE() << "config loaded: " << text;
    return {};
}

// Unquoted null in any letter case, ~, an empty document, a comment alone and bare document
// markers all read as null, and the !!null tag forces null even on the text x. Quoting, the !!str
// or non-specific ! tag, and near spellings all give strings.
TEST(YamlReader, NullSpellings) {
    struct Case {
        const char* text;
        bool null;
    };
    const Case cases[] = {
        {"", true},          {"~", true},          {"null", true},      {"Null", true},
        {"NULL", true},      {"nULL", true},       {"!!null x", true},  {"!!null", true},
        {"'null'", false},   {"\"null\"", false},  {"nul", false},      {"nulls", false},
        {"!!str null", false}, {"! null", false},  {"''", false},       {"!!str", false},
        {"# only a comment\n", true},              {"\n\n", true},      {"---\n", true},
        {"--- ~\n...\n", true},
    };
    for (const auto& c : cases) {
        auto node = parse_ok(c.text);
        EXPECT_EQ(node->is_null(), c.null) << c.text;
    }
}

// Keys are compared after resolution, so ~ and null collide and 'a' equals a. The error gives the
// 1-based line and column of the second key; in {a: 1, 'a': 2} the quote opening 'a' is the 8th
// character. Any second document is refused, even an empty one.
TEST(YamlReader, RefusesDuplicatesAndSecondDocuments) {
    EXPECT_EQ(parse_error("a: 1\nb: 2\na: 3\n"), "duplicate field `a` at line 3, column 1");
    EXPECT_EQ(parse_error("top:\n  x: 1\n  x: ~\n"), "duplicate field `x` at line 3, column 3");
    EXPECT_EQ(parse_error("~: 1\nnull: 2\n"), "duplicate field `null` at line 2, column 1");
    EXPECT_EQ(parse_error("{a: 1, 'a': 2}"), "duplicate field `a` at line 1, column 8");
    EXPECT_NE(parse_error("a: 1\n---\nb: 2\n").find("second document"), std::string::npos);
    EXPECT_NE(parse_error("a: 1\n--- \n").find("at line 2, column 1"), std::string::npos);
    // A value that is itself a list of mappings with equal keys in different items is fine.
    parse_ok("users:\n  - name: a\n  - name: b\n");
}

TEST(YamlReader, SyntaxErrorsCarryThePlaceButNotTheText) {
    const std::string err = parse_error("a: 1\nb: [1, 2\nc: 3\n");
    EXPECT_NE(err.find(" at line "), std::string::npos) << err;
    EXPECT_EQ(err.find("c: 3"), std::string::npos) << err;
    const std::string indent = parse_error("a:\n  b: 1\n c: 2\n");
    EXPECT_NE(indent.find("at line 3, column 2"), std::string::npos) << indent;
}

// Keys written in the mapping override merged ones, and in a merge list the earlier mapping wins.
// The << key itself is removed, so m1 holds exactly x and y. A plain alias copies the whole
// mapping.
TEST(YamlReader, AnchorsAliasesAndMergeKeys) {
    auto root = parse_ok(
        "base: &b {x: 1, y: 2}\n"
        "other: &o {y: 20, z: 30}\n"
        "m1:\n  <<: *b\n  y: own\n"
        "m2:\n  <<: [*o, *b]\n"
        "copy: *b\n");
    ASSERT_TRUE(root->is_mapping());
    auto get = [](const yaml::Node& m, const std::string& key) -> const yaml::Node* {
        for (const auto& [k, v] : m.entries)
            if (k->text == key) return v.get();
        return nullptr;
    };
    const yaml::Node* m1 = get(*root, "m1");
    ASSERT_TRUE(m1);
    EXPECT_EQ(get(*m1, "x")->text, "1");
    EXPECT_EQ(get(*m1, "y")->text, "own");  // written keys win
    EXPECT_EQ(get(*m1, "<<"), nullptr);
    const yaml::Node* m2 = get(*root, "m2");
    EXPECT_EQ(get(*m2, "y")->text, "20");  // earlier merged mapping wins
    EXPECT_EQ(get(*m2, "x")->text, "1");
    EXPECT_EQ(get(*m2, "z")->text, "30");
    EXPECT_EQ(get(*get(*root, "copy"), "y")->text, "2");

    // An unknown anchor, an alias inside its own anchored node and a merge of a scalar are each
    // refused.
    EXPECT_NE(parse_error("a: *nope\n").find("unknown anchor"), std::string::npos);
    EXPECT_NE(parse_error("a: &x [1, *x]\n").find("recursive alias"), std::string::npos);
    EXPECT_NE(parse_error("a:\n  <<: 5\n").find("to merge"), std::string::npos);
    // A quoted "<<" is an ordinary key.
    auto quoted = parse_ok("a:\n  '<<': {x: 1}\n");
    EXPECT_EQ(get(*root, "m1")->entries.size(), 2u);
    EXPECT_NE(get(*get(*quoted, "a"), "<<"), nullptr);
}

// Level a8 stands for 10^9 scalars. In the merge chain each level holds two aliases of the
// previous one plus a merge, so 39 levels expand at least 2^39-fold.
TEST(YamlReader, AliasExpansionIsCapped) {
    // A "billion laughs" document: nine levels of ten aliases each.
    std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        const std::string prev = "*a" + std::to_string(i - 1);
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) text += (j ? ", " : "") + prev;
        text += "]\n";
    }
    EXPECT_NE(parse_error(text).find("document too large"), std::string::npos);
    // The same through merge keys.
    std::string merges = "m0: &m0 {k0: 1, k1: 2, k2: 3, k3: 4}\n";
    for (int i = 1; i < 40; ++i)
        merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [*m" +
                  std::to_string(i - 1) + "], x" + std::to_string(i) + ": [*m" +
                  std::to_string(i - 1) + ", *m" + std::to_string(i - 1) + "]}\n";
    EXPECT_NE(parse_error(merges).find("document too large"), std::string::npos);
}

// The scalar is 1<<20 = 1048576 bytes. One hundred aliases stand for about 100 MiB, above the
// 67108864-byte (64 MiB) cap, while 20 aliases, about 20 MiB, load and give 20 scopes.
TEST(YamlReader, AliasExpansionOfLongTextIsCapped) {
    // A few node aliases of one long scalar stand for much more text than
    // the file holds; the records would copy every one of them.
    const auto scopes_of = [](int aliases) {
        std::string text = "long: &a " + std::string(1 << 20, 'x') +
                           "\ncontexts:\n  c:\n    oidc: {issuer: i, clientId: c, scopes: [";
        for (int i = 0; i < aliases; ++i) text += (i ? ", " : "") + std::string("*a");
        return text + "]}\n";
    };
    EXPECT_NE(config_error(scopes_of(100)).find("document too large: aliases and merges expand "
                                                "to more than 67108864 bytes of text"),
              std::string::npos);
    EXPECT_EQ(config_ok(scopes_of(20)).contexts["c"].oidc->scopes->size(), 20u);
}

// 100000 unclosed brackets hit the recursion limit rather than exhausting the stack. Wrapping an
// alias of a 100-deep value in 50 more brackets counts as 150 levels.
TEST(YamlReader, NestingIsLimited) {
    EXPECT_NE(parse_error(std::string(100000, '[')).find("recursion limit exceeded"),
              std::string::npos);
    // Depth through aliases counts as well.
    std::string text = "a0: &a0 " + std::string(100, '[') + std::string(100, ']') + "\n";
    text += "a1: " + std::string(50, '[') + "*a0" + std::string(50, ']') + "\n";
    EXPECT_NE(parse_error(text).find("recursion limit exceeded"), std::string::npos);
}

// Scalars are kept as text, so 8080 and 42 become "8080" and "42". Contexts come back in name
// order, and a context with a null value has every field absent. The unknown top-level users key
// is ignored, and an empty quoted clientSecret stays an empty string rather than absent.
TEST(StoreConfig, Values) {
    auto c = config_ok(
        "currentContext: dev\n"
        "contexts:\n"
        "  prod:\n"
        "    server: https://prod.example\n"
        "    defaultTenant: acme\n"
        "  dev:\n"
        "    server: 8080\n"
        "    auth: {token: t, tokenCommand: cmd}\n"
        "    oidc:\n"
        "      issuer: https://id.example/\n"
        "      clientId: cli\n"
        "      scopes: [openid, 42]\n"
        "      clientSecret: ''\n"
        "  empty:\n"
        "  dev-b: {}\n"
        "users:\n  - name: a\n    password: [1, 2]\n");
    EXPECT_EQ(c.current_context, "dev");
    ASSERT_EQ(c.contexts.size(), 4u);
    std::vector<std::string> names;
    for (const auto& [n, _] : c.contexts) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"dev", "dev-b", "empty", "prod"}));
    const auto& dev = c.contexts.at("dev");
    EXPECT_EQ(dev.server, "8080");
    ASSERT_TRUE(dev.auth);
    EXPECT_EQ(dev.auth->token, "t");
    EXPECT_EQ(dev.auth->token_command, "cmd");
    ASSERT_TRUE(dev.oidc);
    EXPECT_EQ(dev.oidc->issuer, "https://id.example/");
    EXPECT_EQ(dev.oidc->scopes, (std::vector<std::string>{"openid", "42"}));
    EXPECT_EQ(dev.oidc->client_secret, "");
    const auto& empty = c.contexts.at("empty");
    EXPECT_FALSE(empty.server || empty.default_tenant || empty.oidc || empty.auth);
    EXPECT_EQ(c.contexts.at("prod").default_tenant, "acme");
}

// A null value means absent, while quoted 'null' is text. An empty auth mapping is present with
// absent fields. scopes: [] gives an empty list, whereas an empty scopes or clientSecret value
// gives absent.
TEST(StoreConfig, NullAndEmptyForms) {
    for (const char* text : {"", "# comment\n", "null", "NULL", "~", "\n"}) {
        auto c = config_ok(text);
        EXPECT_FALSE(c.current_context) << text;
        EXPECT_TRUE(c.contexts.empty()) << text;
    }
    EXPECT_FALSE(config_ok("currentContext: ~\n").current_context);
    EXPECT_EQ(config_ok("currentContext: 'null'\n").current_context, "null");
    EXPECT_TRUE(config_ok("contexts:\n").contexts.empty());
    auto only_current = config_ok("currentContext: dev\n");
    EXPECT_EQ(only_current.current_context, "dev");
    EXPECT_TRUE(only_current.contexts.empty());
    auto c = config_ok(
        "contexts:\n"
        "  a: {auth: ~, oidc: NULL}\n"
        "  b: {auth: {}}\n"
        "  c:\n    auth:\n    oidc: null\n"
        "  d: {oidc: {issuer: i, clientId: c, scopes: [], clientSecret: }}\n"
        "  e: {oidc: {issuer: i, clientId: c, scopes: }}\n");
    EXPECT_FALSE(c.contexts.at("a").auth);
    EXPECT_FALSE(c.contexts.at("a").oidc);
    ASSERT_TRUE(c.contexts.at("b").auth);
    EXPECT_FALSE(c.contexts.at("b").auth->token);
    EXPECT_FALSE(c.contexts.at("c").auth);
    EXPECT_EQ(c.contexts.at("d").oidc->scopes, std::vector<std::string>{});
    EXPECT_FALSE(c.contexts.at("d").oidc->client_secret);
    EXPECT_FALSE(c.contexts.at("e").oidc->scopes);
}

// Each text must fail: wrong node kinds, repeated keys at any level, a null context name, a
// missing or null issuer or clientId, a scalar or nested or null scope, and a second document. One
// bad context fails the whole file. Field names are case-sensitive, so ClientId does not count as
// clientId.
TEST(StoreConfig, Refusals) {
    const char* cases[] = {
        "- a\n- b\n",                                   // top-level sequence
        "just words\n",                                 // top-level scalar
        "'null'\n",                                     // quoted null is text
        "currentContext: a\ncurrentContext: b\n",       // repeated key
        "contexts:\n  dev: {}\n  dev: {}\n",            // repeated context
        "contexts:\n  dev: {server: a, server: b}\n",   // repeated key in a context
        "currentContext: [a]\n",                        // sequence where text is expected
        "contexts: [dev]\n",
        "contexts:\n  ~: {}\n",                         // null context name
        "? [a]\n: 1\n",                                 // sequence as key
        "contexts:\n  dev: word\n",
        "contexts:\n  dev: {auth: word}\n",
        "contexts:\n  dev: {auth: [a]}\n",
        "contexts:\n  dev: {oidc: word}\n",
        "contexts:\n  dev: {oidc: {issuer: i}}\n",
        "contexts:\n  dev: {oidc: {clientId: c}}\n",
        "contexts:\n  dev: {oidc: {}}\n",
        "contexts:\n  dev: {oidc: {issuer: ~, clientId: c}}\n",
        "contexts:\n  dev: {oidc: {issuer: i, clientId: c, scopes: openid}}\n",
        "contexts:\n  dev: {oidc: {issuer: i, clientId: c, scopes: [a, ~]}}\n",
        "contexts:\n  dev: {oidc: {issuer: i, clientId: c, scopes: [[a]]}}\n",
        "contexts:\n  dev: {oidc: {issuer: i, ClientId: c}}\n",
        "contexts:\n  dev: {oidc: {issuer: i, issuer: j, clientId: c}}\n",
        "contexts:\n  good: {server: s}\n  bad: {oidc: {issuer: i}}\ncurrentContext: good\n",
        "a: 1\n---\nb: 2\n",
    };
    for (const char* text : cases) config_error(text);
    // The position of a missing field is where its mapping starts: the { at column 11 for a flow
    // mapping, and the first key, issuer, at column 7 for a block mapping.
    EXPECT_EQ(config_error("contexts:\n  dev:\n    oidc: {clientId: c}\n"),
              "missing field `issuer` at line 3, column 11");
    EXPECT_EQ(config_error("contexts:\n  dev:\n    oidc:\n      issuer: i\n"),
              "missing field `clientId` at line 4, column 7");
}

// The unknown defaults key is ignored as a value but still works as an anchor. Both a merge and a
// whole-context alias pick up its fields, and an anchored scalar reads as plain text.
TEST(StoreConfig, MergeKeysAndAnchors) {
    auto c = config_ok(
        "defaults: &d\n  server: https://shared\n  defaultTenant: t\n"
        "contexts:\n"
        "  a:\n    <<: *d\n    defaultTenant: own\n"
        "  b: *d\n"
        "currentContext: &cur b\n");
    EXPECT_EQ(c.contexts.at("a").server, "https://shared");
    EXPECT_EQ(c.contexts.at("a").default_tenant, "own");
    EXPECT_EQ(c.contexts.at("b").default_tenant, "t");
    EXPECT_EQ(c.current_context, "b");
}

// A missing store directory and a dangling config symlink both give an empty config. A directory
// in the file's place is an Io error with EISDIR. A leading byte-order mark is skipped, and
// invalid UTF-8 is an Io error. A duplicate key is a Parse error with its position.
TEST(LoadStoreConfig, Files) {
    TempDir tmp;
    const std::string store = tmp / ".tavloctl";
    // No store directory at all.
    auto missing = cs::load_store_config(store);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing.value().current_context);

    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
    const std::string config = store + "/config";
    ASSERT_EQ(::symlink("/nonexistent/target", config.c_str()), 0);
    EXPECT_TRUE(cs::load_store_config(store));  // dangling link
    ASSERT_EQ(::unlink(config.c_str()), 0);

    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    auto dir = cs::load_store_config(store);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), cs::StoreError::Kind::Io);
    EXPECT_EQ(dir.error().os_code(), EISDIR);
    EXPECT_EQ(dir.error().context(), "failed to read " + config);
    ASSERT_EQ(::rmdir(config.c_str()), 0);

    write_text(config, "\xEF\xBB\xBF" "currentContext: dev\n");
    auto bom = cs::load_store_config(store);
    ASSERT_TRUE(bom);
    EXPECT_EQ(bom.value().current_context, "dev");

    write_text(config, "currentContext: \xFF\n");
    auto bad_utf8 = cs::load_store_config(store);
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().kind(), cs::StoreError::Kind::Io);
    EXPECT_EQ(bad_utf8.error().display(),
              "failed to read " + config + ": stream did not contain valid UTF-8");

    write_text(config, "currentContext: a\ncontexts:\n  x: 1\n  x: 2\n");
    auto dup = cs::load_store_config(store);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind(), cs::StoreError::Kind::Parse);
    EXPECT_EQ(dup.error().display(),
              "failed to parse " + config + ": duplicate field `x` at line 4, column 3");
}

// 16<<20 is 16777216 bytes; a file one byte over the limit is refused. truncate makes it that size
// without writing the data.
TEST(LoadStoreConfig, OversizedFileIsRefused) {
    TempDir tmp;
    const std::string config = tmp / "config";
    write_text(config, "");
    ASSERT_EQ(::truncate(config.c_str(), (16 << 20) + 1), 0);
    auto r = cs::load_store_config(tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "failed to read " + config + ": file is larger than 16 MiB");
}

// A FIFO (with no writer, so a blocking open would never return), a device
// and a socket in the file's place are read errors, found without blocking.
TEST(LoadStoreConfig, FileThatIsNotRegularIsAReadError) {
    TempDir tmp;
    const std::string config = tmp / "config";
    auto expect_refused = [&](const char* what, const char* reason) {
        auto r = cs::load_store_config(tmp.path());
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().kind(), cs::StoreError::Kind::Io) << what;
        EXPECT_EQ(r.error().display(), "failed to read " + config + ": " + reason) << what;
    };
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    expect_refused("fifo", "not a regular file");
    ASSERT_EQ(::unlink(config.c_str()), 0);
    // The symlink is followed to a character device, which is refused as not regular rather than
    // read forever.
    ASSERT_EQ(::symlink("/dev/zero", config.c_str()), 0);
    expect_refused("endless device", "not a regular file");
    ASSERT_EQ(::unlink(config.c_str()), 0);
    // Opening a bound Unix socket fails in open itself, so the message is the OS text for error 6
    // rather than not a regular file.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path plus its terminating zero must fit in sun_path before the memcpy.
    ASSERT_LT(config.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, config.c_str(), config.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    expect_refused("socket", "No such device or address (os error 6)");  // refused by open
    ::close(sock);
}

// An injected EACCES on opening the config file becomes an error that names the path and keeps the
// OS code.
TEST(LoadStoreConfig, UnreadableFileIsAnIoError) {
    TempDir tmp;
    write_text(tmp / "config", "currentContext: dev\n");
    cs::testing::FaultFs fs;
    fs.fail(cs::testing::FaultFs::Op::Open, EACCES, 1, 1, "config");
    auto r = cs::load_store_config(tmp.path(), fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().context(), "failed to read " + (tmp / "config"));
    EXPECT_EQ(r.error().os_code(), EACCES);
}

// The issuer, client id and scopes are copied from the context. The client secret comes only from
// the second argument, never from the record, and both endpoints stay unset. Absent scopes stay
// absent.
TEST(OidcSettings, FromContext) {
    cs::ContextOidc oidc{"https://id.example/", "cli", std::vector<std::string>{}, "own-secret"};
    auto s = cs::oidc_settings_for_context(oidc, std::nullopt);
    EXPECT_EQ(s.client_id, "cli");
    EXPECT_EQ(s.issuer, "https://id.example/");
    EXPECT_FALSE(s.client_secret);  // never the record's own secret
    EXPECT_FALSE(s.token_endpoint);
    EXPECT_FALSE(s.authorize_endpoint);
    EXPECT_EQ(s.scopes, std::vector<std::string>{});
    oidc.scopes.reset();
    auto with_secret = cs::oidc_settings_for_context(oidc, std::string("given"));
    EXPECT_EQ(with_secret.client_secret, "given");
    EXPECT_FALSE(with_secret.scopes);
}

}  // namespace
