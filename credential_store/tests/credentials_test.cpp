// Loading and saving the per-context credentials files.
#include <gtest/gtest.h>

#include "store.h"
#include "test_support.h"

namespace cs = tavlo::credential_store;
using cs::testing::FaultFs;
using cs::testing::TempDir;
using Op = FaultFs::Op;

namespace {

// A fresh home with .tavloctl made 0755. creds names the credentials directory, which each test
// creates or leaves absent as it needs.
struct Store {
    TempDir tmp;
    std::string dir = tmp / ".tavloctl";
    std::string creds = dir + "/credentials";
    Store() { ::mkdir(dir.c_str(), 0755); }
};

// Every field is set, so a save of this record writes no null entries.
const cs::StoredCredentials kCreds{"access", std::string("refresh"),
                                   std::string("2030-01-01T00:00:00+00:00")};

TEST(Credentials, SaveThenLoad) {
    Store s;
    cs::testing::UmaskGuard mask(022);
    ASSERT_TRUE(cs::save_context_credentials(s.dir, "dev", kCreds));
    // Even under umask 022 the credentials directory is 0700 and the file 0600.
    EXPECT_EQ(cs::testing::mode_of(s.creds), 0700u);
    EXPECT_EQ(cs::testing::mode_of(s.creds + "/dev"), 0600u);
    // Fields are written in a fixed order. The timestamp stays plain because none of its colons is
    // followed by a blank.
    EXPECT_EQ(cs::testing::read_text(s.creds + "/dev"),
              "accessToken: access\nrefreshToken: refresh\nexpiresAt: 2030-01-01T00:00:00+00:00\n");
    // The result is an expected holding an optional: the first check is success, the second is
    // that a record was found.
    auto loaded = cs::load_context_credentials(s.dir, "dev");
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded.value());
    EXPECT_EQ(*loaded.value(), kCreds);
}

TEST(Credentials, LoadWithoutFileGivesNothingAndCreatesNothing) {
    Store s;
    // A missing file is success with no record, and a load must not create the credentials
    // directory.
    auto none = cs::load_context_credentials(s.dir, "dev");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none.value());
    EXPECT_FALSE(cs::testing::exists(s.creds));
    // No store directory at all.
    auto nostore = cs::load_context_credentials(s.tmp / "absent", "dev");
    ASSERT_TRUE(nostore);
    EXPECT_FALSE(nostore.value());
    // A dangling link in the place of the file.
    ASSERT_EQ(::mkdir(s.creds.c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/nonexistent", (s.creds + "/dev").c_str()), 0);
    // A link whose target is gone counts as no file, not as an I/O error.
    auto dangling = cs::load_context_credentials(s.dir, "dev");
    ASSERT_TRUE(dangling);
    EXPECT_FALSE(dangling.value());
}

TEST(Credentials, LoadFailures) {
    Store s;
    ASSERT_EQ(::mkdir(s.creds.c_str(), 0700), 0);
    const std::string file = s.creds + "/dev";
    struct Case {
        std::string text;
        cs::StoreError::Kind kind;
        std::string display;
    };
    // An empty file and a lone "~" both parse as a null document and report the missing required
    // field at 1:1. A repeated key fails even when its first value was null. Invalid UTF-8 is an
    // Io read error, not a Parse error.
    const Case cases[] = {
        {"", cs::StoreError::Kind::Parse,
         "failed to parse " + file + ": missing field `accessToken` at line 1, column 1"},
        {"~\n", cs::StoreError::Kind::Parse,
         "failed to parse " + file + ": missing field `accessToken` at line 1, column 1"},
        {"accessToken: a\nexpiresAt: ~\nexpiresAt: b\n", cs::StoreError::Kind::Parse,
         "failed to parse " + file + ": duplicate field `expiresAt` at line 3, column 1"},
        {"accessToken: \xC3\n", cs::StoreError::Kind::Io,
         "failed to read " + file + ": stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        cs::testing::write_text(file, c.text);
        auto r = cs::load_context_credentials(s.dir, "dev");
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().display(), c.display);
    }
    // A leading byte-order mark is skipped, and an unknown key of any shape is ignored.
    cs::testing::write_text(file, "\xEF\xBB\xBF" "accessToken: a\nother: [x]\n");
    auto bom = cs::load_context_credentials(s.dir, "dev");
    ASSERT_TRUE(bom);
    EXPECT_EQ(bom.value()->access_token, "a");
    // Unknown keys are not carried over by the next save.
    ASSERT_TRUE(cs::save_context_credentials(s.dir, "dev", *bom.value()));
    // Only the three known fields are written back, with the absent ones as null.
    EXPECT_EQ(cs::testing::read_text(file), "accessToken: a\nrefreshToken: null\nexpiresAt: null\n");

    ::unlink(file.c_str());
    // With a directory in the file's place, the load fails with EISDIR under the read context
    // rather than reporting no record.
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    auto dir = cs::load_context_credentials(s.dir, "dev");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().context(), "failed to read " + file);
    EXPECT_EQ(dir.error().os_code(), EISDIR);

    // A FIFO without a writer is refused at once instead of blocking the load.
    ASSERT_EQ(::rmdir(file.c_str()), 0);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto fifo = cs::load_context_credentials(s.dir, "dev");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().kind(), cs::StoreError::Kind::Io);
    // The refusal has its own message with no OS error part.
    EXPECT_EQ(fifo.error().display(), "failed to read " + file + ": not a regular file");
}

TEST(Credentials, LongTokensRoundTrip) {
    Store s;
    const std::string token(81, 'k');
    // 81 characters is more than the 80-character plain limit, so the token goes into a folded
    // block. It has no spaces, so it stays whole on one line.
    ASSERT_TRUE(cs::save_context_credentials(s.dir, "dev", {token, std::nullopt, std::nullopt}));
    EXPECT_EQ(cs::testing::read_text(s.creds + "/dev"),
              "accessToken: >-\n  " + token + "\nrefreshToken: null\nexpiresAt: null\n");
    EXPECT_EQ(cs::load_context_credentials(s.dir, "dev").value()->access_token, token);
}

TEST(Credentials, InvalidContextNamesAreRefused) {
    Store s;
    // These cover an empty name, dot names, separators, an absolute path and an embedded NUL;
    // std::string with a length keeps the NUL.
    const std::string names[] = {"", ".", "..", "a/b", "../config", "/tmp/x",
                                 std::string("a\0b", 3)};
    for (const auto& name : names) {
        auto save = cs::save_context_credentials(s.dir, name, kCreds);
        ASSERT_FALSE(save);
        EXPECT_EQ(save.error().kind(), cs::StoreError::Kind::Message);
        auto load = cs::load_context_credentials(s.dir, name);
        ASSERT_FALSE(load);
        EXPECT_EQ(load.error().kind(), cs::StoreError::Kind::Message);
    }
    EXPECT_FALSE(cs::testing::exists(s.creds));  // a refused save touches nothing
    // A load runs the migration before it refuses the name.
    cs::testing::write_text(s.creds, "contexts:\n  dev: {accessToken: a}\n");
    ASSERT_FALSE(cs::load_context_credentials(s.dir, ".."));
    EXPECT_TRUE(cs::testing::is_dir(s.creds));
}

TEST(Credentials, SaveSetsModesUnderAnyUmask) {
    for (mode_t mask : {mode_t(0077), mode_t(0000)}) {
        Store s;
        cs::testing::UmaskGuard guard(mask);
        // Making the directory 0755 beforehand checks that a save narrows an existing directory to
        // 0700, not only a new one.
        ASSERT_EQ(::mkdir(s.creds.c_str(), 0755), 0);
        ASSERT_TRUE(cs::save_context_credentials(s.dir, "dev", kCreds));
        EXPECT_EQ(cs::testing::mode_of(s.creds), 0700u);
        EXPECT_EQ(cs::testing::mode_of(s.creds + "/dev"), 0600u);
    }
}

TEST(Credentials, SaveCreatesMissingStoreDirectory) {
    TempDir tmp;
    cs::testing::UmaskGuard guard(022);
    const std::string store = tmp / "home/.tavloctl";
    // The missing home and store directories are created on the way.
    ASSERT_TRUE(cs::save_context_credentials(store, "dev", kCreds));
    // Under umask 022 the created parents end at 0755, and only the credentials directory is
    // narrowed to 0700.
    EXPECT_EQ(cs::testing::mode_of(tmp / "home"), 0755u);
    EXPECT_EQ(cs::testing::mode_of(store), 0755u);
    EXPECT_EQ(cs::testing::mode_of(store + "/credentials"), 0700u);
}

TEST(Credentials, SaveFailures) {
    {
        Store s;  // a regular file where the directory belongs
        // The save fails on the existing non-directory with EEXIST and leaves its contents alone.
        cs::testing::write_text(s.creds, "legacy");
        auto r = cs::save_context_credentials(s.dir, "dev", kCreds);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().context(), "failed to create credentials directory " + s.creds);
        EXPECT_EQ(r.error().os_code(), EEXIST);
        EXPECT_EQ(cs::testing::read_text(s.creds), "legacy");
    }
    {
        Store s;  // chmod of the file fails after the content is in place
        FaultFs fs;
        // The path filter limits the chmod fault to the credentials file. The file was already
        // renamed into place, so the save reports an error although the record loads.
        fs.fail(Op::Chmod, EPERM, 1, 1, "/credentials/dev");
        auto r = cs::save_context_credentials(s.dir, "dev", kCreds, fs);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().context(), "failed to set permissions on " + s.creds + "/dev");
        EXPECT_EQ(cs::load_context_credentials(s.dir, "dev").value(), kCreds);
    }
    {
        Store s;  // a failed replacement keeps the old file
        ASSERT_TRUE(cs::save_context_credentials(s.dir, "dev", kCreds));
        FaultFs fs;
        // The rename is the replacing step, so failing it leaves the earlier record readable.
        fs.fail(Op::Rename, EIO);
        auto r = cs::save_context_credentials(s.dir, "dev", {"new", {}, {}}, fs);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().context(), "failed to persist temp file to " + s.creds + "/dev");
        EXPECT_EQ(cs::load_context_credentials(s.dir, "dev").value(), kCreds);
    }
    {
        Store s;  // a record that cannot be written
        // The invalid byte is caught while the YAML is built, giving Serialize rather than Io. The
        // message names the field.
        auto r = cs::save_context_credentials(s.dir, "dev", {"bad\xFF", {}, {}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), cs::StoreError::Kind::Serialize);
        EXPECT_EQ(r.error().display(),
                  "failed to serialize credentials: the value of `accessToken` is not valid UTF-8");
    }
}

TEST(Credentials, DirectoryOfAnotherUserGetsNoTokens) {
    Store s;
    ASSERT_EQ(::mkdir(s.creds.c_str(), 0755), 0);
    FaultFs fs;
    // FaultFs reports the credentials directory as owned by euid + 1, and chmod on it fails with
    // EPERM.
    fs.fake_uid_for_paths = "/credentials";
    fs.fake_owner = fs.FileSystem::euid() + 1;
    fs.fail(Op::Chmod, EPERM, 1, 1, "/credentials");
    auto r = cs::save_context_credentials(s.dir, "dev", kCreds, fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cs::StoreError::Kind::Io);
    EXPECT_EQ(r.error().os_code(), EPERM);
    EXPECT_NE(r.error().display().find("owned by another user"), std::string::npos);
    // The save stops before writing any file, and the directory's mode stays unchanged.
    EXPECT_TRUE(cs::testing::list_dir(s.creds).empty());
    EXPECT_EQ(cs::testing::mode_of(s.creds), 0755u);
}

TEST(Credentials, OwnDirectoryWhoseModeCannotChangeStillSaves) {
    Store s;
    FaultFs fs;
    // Failing to change the mode of a directory that the caller owns, here with EROFS, does not
    // stop the save.
    fs.fail(Op::Chmod, EROFS, 1, 1, "/credentials");
    ASSERT_TRUE(cs::save_context_credentials(s.dir, "dev", kCreds, fs));
}

TEST(Credentials, NewDirectoriesAreSynced) {
    TempDir tmp;
    FaultFs fs;
    fs.fail(Op::Fsync, EIO);  // the first sync is that of the store directory's parent
    // The store directory is missing, so the save must create it and sync its parent.
    auto r = cs::save_context_credentials(tmp / "new-store", "dev", kCreds, fs);
    ASSERT_FALSE(r);
    // The failed parent sync is reported under the credentials-directory context.
    EXPECT_EQ(r.error().context(), "failed to create credentials directory " + (tmp / "new-store/credentials"));
}

}  // namespace
