// Migration of the older single credentials file.
#include <gtest/gtest.h>

#include "store.h"
#include "test_support.h"

namespace cs = tavlo::credential_store;
using cs::testing::FaultFs;
using cs::testing::TempDir;
using Op = FaultFs::Op;

namespace {

// The dev context lacks refreshToken and prod lacks expiresAt, so TwoContexts can check that
// missing fields are written out as null. The unrelated top-level other key must not turn into a
// file.
const std::string kLegacy =
    "contexts:\n"
    "  prod:\n    accessToken: p-access\n    refreshToken: p-refresh\n"
    "  dev:\n    accessToken: d-access\n    expiresAt: 2030-01-01T00:00:00+00:00\n"
    "other: [1, 2]\n";

// A temporary home holding a .tavloctl store directory, with the legacy text written at
// credentials. Passing std::nullopt leaves the directory empty; the default writes kLegacy.
struct Store {
    TempDir tmp;
    std::string dir = tmp / ".tavloctl";
    std::string creds = dir + "/credentials";
    explicit Store(const std::optional<std::string>& legacy = kLegacy) {
        ::mkdir(dir.c_str(), 0755);
        if (legacy) cs::testing::write_text(creds, *legacy);
    }
    // Names directly inside the store directory; tests compare this to {"credentials"} to show
    // that no staging directory or temporary file is left beside the result.
    std::vector<std::string> entries() const { return cs::testing::list_dir(dir); }
};

TEST(Migration, TwoContexts) {
    Store s;
    // With umask 022 a plain mkdir would give 0755, so the 0700 and 0600 checked below can only
    // come from the migration setting the modes itself.
    cs::testing::UmaskGuard mask(022);
    ASSERT_TRUE(cs::migrate_legacy_credentials(s.dir));
    ASSERT_TRUE(cs::testing::is_dir(s.creds));
    EXPECT_EQ(s.entries(), std::vector<std::string>{"credentials"});
    EXPECT_EQ(cs::testing::mode_of(s.creds), 0700u);
    EXPECT_EQ(cs::testing::list_dir(s.creds), (std::vector<std::string>{"dev", "prod"}));
    EXPECT_EQ(cs::testing::mode_of(s.creds + "/dev"), 0600u);
    EXPECT_EQ(cs::testing::mode_of(s.creds + "/prod"), 0600u);
    // The output always has the three keys in the order accessToken, refreshToken, expiresAt, with
    // null for any field the legacy entry lacked.
    EXPECT_EQ(cs::testing::read_text(s.creds + "/dev"),
              "accessToken: d-access\nrefreshToken: null\nexpiresAt: 2030-01-01T00:00:00+00:00\n");
    EXPECT_EQ(cs::testing::read_text(s.creds + "/prod"),
              "accessToken: p-access\nrefreshToken: p-refresh\nexpiresAt: null\n");
    // Later calls find the directory and read nothing.
    FaultFs fs;
    // FaultFs counts calls; zero Open calls means that once credentials is a directory the
    // migration returns success before reading anything.
    ASSERT_TRUE(cs::migrate_legacy_credentials(s.dir, fs));
    EXPECT_EQ(fs.calls[Op::Open], 0);
}

// load_context_credentials runs the migration itself: loading dev from a store that only has the
// legacy file succeeds and leaves credentials as a directory. The outer result is success, and the
// inner value is the found record.
TEST(Migration, LoadMigratesFirst) {
    Store s;
    auto dev = cs::load_context_credentials(s.dir, "dev");
    ASSERT_TRUE(dev);
    ASSERT_TRUE(dev.value());
    EXPECT_EQ(dev.value()->access_token, "d-access");
    EXPECT_TRUE(cs::testing::is_dir(s.creds));
}

// Three no-op cases succeed: a store directory with no credentials gets nothing created, a store
// path that does not exist is accepted, and an existing credentials directory keeps its 0750 mode
// rather than being forced to 0700.
TEST(Migration, NothingToDo) {
    Store none(std::nullopt);
    ASSERT_TRUE(cs::migrate_legacy_credentials(none.dir));
    EXPECT_TRUE(none.entries().empty());
    ASSERT_TRUE(cs::migrate_legacy_credentials(none.tmp / "no-store"));
    Store current(std::nullopt);
    ASSERT_EQ(::mkdir(current.creds.c_str(), 0750), 0);
    ASSERT_TRUE(cs::migrate_legacy_credentials(current.dir));
    EXPECT_EQ(cs::testing::mode_of(current.creds), 0750u);
}

// None of these texts yields a context: empty, the null spellings, a null contexts value, only an
// unrelated key, and an empty contexts after a byte-order mark. Each still becomes an empty 0700
// directory rather than an error.
TEST(Migration, EmptyForms) {
    for (const char* text : {"", "null", "NULL", "~", "contexts: ~\n", "other: 1\n",
                             "\xEF\xBB\xBF" "contexts:\n"}) {
        Store s{std::string(text)};
        ASSERT_TRUE(cs::migrate_legacy_credentials(s.dir)) << text;
        ASSERT_TRUE(cs::testing::is_dir(s.creds)) << text;
        EXPECT_EQ(cs::testing::mode_of(s.creds), 0700u);
        EXPECT_TRUE(cs::testing::list_dir(s.creds).empty()) << text;
        EXPECT_EQ(s.entries(), std::vector<std::string>{"credentials"});
    }
}

// The symlink is read through, and the link itself is replaced by the directory, while the target
// file it pointed at keeps its text unchanged.
TEST(Migration, SymlinkToARegularFile) {
    Store s(std::nullopt);
    const std::string target = s.tmp / "elsewhere";
    cs::testing::write_text(target, kLegacy);
    ASSERT_EQ(::symlink(target.c_str(), s.creds.c_str()), 0);
    ASSERT_TRUE(cs::migrate_legacy_credentials(s.dir));
    EXPECT_TRUE(cs::testing::is_dir(s.creds));
    EXPECT_EQ(cs::testing::read_text(target), kLegacy);
    EXPECT_EQ(cs::testing::list_dir(s.creds), (std::vector<std::string>{"dev", "prod"}));
}

// Four texts fail to parse: a repeated context, a second document, an entry without accessToken,
// and a top-level sequence. One fails to read because of a byte that is not valid UTF-8. Each
// error names the legacy path, and the file stays byte for byte with nothing left beside it.
TEST(Migration, ReadAndParseFailuresKeepTheFile) {
    struct Case {
        std::string text;
        cs::StoreError::Kind kind;
        std::string context_prefix;
    };
    const Case cases[] = {
        {"contexts:\n  dev: {accessToken: a}\n  dev: {accessToken: b}\n",
         cs::StoreError::Kind::Parse, "failed to parse legacy credentials "},
        {"contexts: {}\n---\ncontexts: {}\n", cs::StoreError::Kind::Parse,
         "failed to parse legacy credentials "},
        {"contexts:\n  dev: {refreshToken: r}\n", cs::StoreError::Kind::Parse,
         "failed to parse legacy credentials "},
        {"- a\n", cs::StoreError::Kind::Parse, "failed to parse legacy credentials "},
        {"contexts:\n  dev: {accessToken: \xFF}\n", cs::StoreError::Kind::Io,
         "failed to read legacy credentials "},
    };
    for (const auto& c : cases) {
        Store s{c.text};
        auto r = cs::migrate_legacy_credentials(s.dir);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().context(), c.context_prefix + s.creds);
        EXPECT_EQ(cs::testing::read_text(s.creds), c.text);
        EXPECT_EQ(s.entries(), std::vector<std::string>{"credentials"});
    }
    // An open refused with EACCES is reported as a read failure that keeps the OS error code.
    Store s;
    FaultFs fs;
    fs.fail(Op::Open, EACCES);
    auto r = cs::migrate_legacy_credentials(s.dir, fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().context(), "failed to read legacy credentials " + s.creds);
    EXPECT_EQ(r.error().os_code(), EACCES);
}

// Each name either points outside the credentials directory or is not a usable file name. The text
// is kLegacy cut before other: with the bad context added. The error is a plain Message, the
// legacy file is unchanged, and the sibling config file keeps its text, so no name reached it.
TEST(Migration, InvalidNamesKeepTheFile) {
    for (const char* name : {"../config", "/tmp/x", "a/b", ".", "..", "''"}) {
        const std::string text = kLegacy.substr(0, kLegacy.find("other:")) + "  " + name +
                                 ":\n    accessToken: evil\n";
        Store s{text};
        cs::testing::write_text(s.dir + "/config", "currentContext: dev\n");
        auto r = cs::migrate_legacy_credentials(s.dir);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), cs::StoreError::Kind::Message);
        EXPECT_NE(r.error().display().find("cannot be used as a file name"), std::string::npos);
        EXPECT_EQ(cs::testing::read_text(s.creds), text);
        EXPECT_EQ(cs::testing::read_text(s.dir + "/config"), "currentContext: dev\n");
        EXPECT_EQ(s.entries(), (std::vector<std::string>{"config", "credentials"}));
    }
}

// Each case makes one step fail with the given errno: the staging directory and its mode,
// creating, writing or syncing a temporary file, renaming it, its chmod, syncing the staging
// directory, and the final exchange. After each failure the legacy file is intact and nothing is
// left behind. A plain load then migrates, so a failed attempt never blocks a retry.
TEST(Migration, EveryFailurePointKeepsTheLegacyFile) {
    struct Case {
        const char* name;
        Op op;
        int err;
        int nth;
        const char* path_contains;
    };
    const Case cases[] = {
        {"create staging directory", Op::Mkdir, EACCES, 1, ".credentials-migrating-"},
        {"staging mode", Op::Chmod, EPERM, 1, ".credentials-migrating-"},
        {"create first file", Op::Open, ENOSPC, 1, "/.tmp"},
        {"create second file", Op::Open, ENOSPC, 2, "/.tmp"},
        {"write a file", Op::Write, ENOSPC, 2, "/.tmp"},
        {"sync a file", Op::Fsync, EIO, 1, "/.tmp"},
        {"rename a file", Op::Rename, EIO, 1, "/prod"},
        {"file mode", Op::Chmod, EPERM, 1, "/dev"},
        {"sync staging directory", Op::Fsync, EIO, 3, ".credentials-migrating-"},
        {"swap", Op::Exchange, EIO, 1, "/credentials"},
    };
    for (const auto& c : cases) {
        Store s;
        FaultFs fs;
        fs.fail(c.op, c.err, c.nth, 1, c.path_contains);
        auto r = cs::migrate_legacy_credentials(s.dir, fs);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().os_code(), c.err) << c.name << ": " << r.error().display();
        EXPECT_EQ(cs::testing::read_text(s.creds), kLegacy) << c.name;
        EXPECT_EQ(s.entries(), std::vector<std::string>{"credentials"}) << c.name;
        // The next load migrates successfully.
        auto dev = cs::load_context_credentials(s.dir, "dev");
        ASSERT_TRUE(dev) << c.name;
        EXPECT_EQ(dev.value()->access_token, "d-access");
    }
}

// An exchange refused with EINVAL still ends in the same layout, so the migration has a second
// route that does not need the exchange.
TEST(Migration, WithoutExchangeSupport) {
    Store s;
    FaultFs fs;
    fs.fail(Op::Exchange, EINVAL);
    ASSERT_TRUE(cs::migrate_legacy_credentials(s.dir, fs));
    EXPECT_EQ(s.entries(), std::vector<std::string>{"credentials"});
    EXPECT_EQ(cs::testing::list_dir(s.creds), (std::vector<std::string>{"dev", "prod"}));

    // With the exchange unsupported and the rename onto the credentials path failing with EIO, the
    // call fails but the legacy file is back at its path with its original text.
    Store back;  // the directory cannot be moved in: the legacy file returns
    FaultFs fs2;
    fs2.fail(Op::Exchange, ENOSYS);
    fs2.fail(Op::Rename, EIO, 1, 1, "/.tavloctl/credentials");
    auto r = cs::migrate_legacy_credentials(back.dir, fs2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), EIO);
    EXPECT_EQ(cs::testing::read_text(back.creds), kLegacy);
    EXPECT_EQ(back.entries(), std::vector<std::string>{"credentials"});
}

// The unlink fails only for a path containing the staging name, which is after the swap. The error
// names the legacy-file removal, yet the migrated directory is already in place and loads from it
// work.
TEST(Migration, FailureAfterTheSwapLosesNothing) {
    Store s;
    FaultFs fs;
    fs.fail(Op::Unlink, EIO, 1, 1, ".credentials-migrating-");
    auto r = cs::migrate_legacy_credentials(s.dir, fs);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().context().find("failed to remove legacy credentials file"), std::string::npos);
    ASSERT_TRUE(cs::testing::is_dir(s.creds));
    EXPECT_EQ(cs::testing::list_dir(s.creds), (std::vector<std::string>{"dev", "prod"}));
    auto dev = cs::load_context_credentials(s.dir, "dev");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev.value()->access_token, "d-access");
}

}  // namespace
