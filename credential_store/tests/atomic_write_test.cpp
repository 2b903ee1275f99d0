/*
 * Exercises write_file_atomically, which creates a ".tmp" file with a random six-character suffix
 * in the target's directory, writes and syncs it, renames it over the target and then syncs the
 * directory. FaultFs counts calls per operation, records the exclusive-create paths and reseeds,
 * and makes a chosen step fail with a given errno, so each step's failure can be forced. The tests
 * check the final mode, the exact error context and display texts, and that any failure before the
 * rename leaves the old target and no temporary file. UmaskGuard fixes the umask for tests whose
 * modes depend on it.
 */
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "store.h"
#include "test_support.h"

namespace cs = tavlo::credential_store;
using cs::testing::FaultFs;
using cs::testing::TempDir;
using Op = FaultFs::Op;

namespace {

TEST(AtomicWrite, WritesNewAndReplacesExistingFiles) {
    TempDir tmp;
    cs::testing::UmaskGuard mask(022);
    const std::string target = tmp / "file";
    FaultFs fs;
    // The default FaultFs injects nothing, so this call goes through to the real filesystem while
    // still counting operations.
    ASSERT_TRUE(cs::write_file_atomically(target, "first", fs));
    EXPECT_EQ(cs::testing::read_text(target), "first");
    // Under umask 022 the file ends at 0600, not the 0644 a default-mode create would give.
    EXPECT_EQ(cs::testing::mode_of(target), 0600u);
    ASSERT_EQ(fs.excl_paths.size(), 1u);
    // Keeping the temporary file in the target's own directory keeps the rename on one filesystem,
    // so it can replace the target in a single step.
    EXPECT_TRUE(std::regex_match(fs.excl_paths[0], std::regex(tmp.path() + "/\\.tmp[A-Za-z0-9]{6}")))
        << fs.excl_paths[0];

    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    ASSERT_TRUE(cs::write_file_atomically(target, "second", fs));
    EXPECT_EQ(cs::testing::read_text(target), "second");
    // The replacement is the temporary file itself, so it takes its 0600 mode from creation rather
    // than the 0644 just set on the old file.
    EXPECT_EQ(cs::testing::mode_of(target), 0600u);  // bits of the old file are not kept
    EXPECT_EQ(cs::testing::list_dir(tmp.path()), std::vector<std::string>{"file"});
    // The file and then its directory were synced.
    EXPECT_EQ(fs.calls[Op::Fsync], 4);
}

// Empty contents still replace the target and truncate it to nothing; no zero-length write is
// issued.
TEST(AtomicWrite, EmptyContentsMakeNoWriteCall) {
    TempDir tmp;
    FaultFs fs;
    cs::testing::write_text(tmp / "f", "old");
    ASSERT_TRUE(cs::write_file_atomically(tmp / "f", "", fs));
    EXPECT_EQ(cs::testing::read_text(tmp / "f"), "");
    EXPECT_EQ(fs.calls[Op::Write], 0);
}

TEST(AtomicWrite, UmaskNarrowsTheMode) {
    TempDir tmp;
    // The temporary file is created with 0600 and the umask still applies: 0600 & ~0277 = 0400.
    cs::testing::UmaskGuard mask(0077 | 0200);
    ASSERT_TRUE(cs::write_file_atomically(tmp / "f", "x"));
    EXPECT_EQ(cs::testing::mode_of(tmp / "f"), 0400u);
}

// ENOENT is not a name clash, so there is no retry and exactly one exclusive open is made.
TEST(AtomicWrite, MissingDirectoryFailsAtOnce) {
    TempDir tmp;
    FaultFs fs;
    const std::string dir = tmp / "missing";
    auto r = cs::write_file_atomically(dir + "/f", "x", fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(fs.opens_with_excl, 1);
    EXPECT_EQ(r.error().os_code(), ENOENT);
    EXPECT_EQ(r.error().context(), "failed to create temp file in " + dir);
    // Only a prefix can be compared because the temporary name ends in random characters. The
    // display joins the context, strerror, the errno in brackets and the quoted temp path.
    const std::string prefix = "failed to create temp file in " + dir + ": " + std::strerror(ENOENT) +
                               " (os error 2) at path \"" + dir + "/.tmp";
    EXPECT_EQ(r.error().display().substr(0, prefix.size()), prefix) << r.error().display();
}

// Creating and writing succeed; only the rename onto a directory fails, and the temporary file is
// removed, so the listing shows just "target".
TEST(AtomicWrite, DirectoryAtTheTarget) {
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "target").c_str(), 0700), 0);
    auto r = cs::write_file_atomically(tmp / "target", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().context(), "failed to persist temp file to " + (tmp / "target"));
    EXPECT_EQ(cs::testing::list_dir(tmp.path()), std::vector<std::string>{"target"});
}

TEST(AtomicWrite, NameClashes) {
    TempDir tmp;
    {
        FaultFs fs;  // three clashes: reseeded once, before the fourth attempt
        fs.fail(Op::Open, EEXIST, 1, 3);
        ASSERT_TRUE(cs::write_file_atomically(tmp / "f", "x", fs));
        EXPECT_EQ(fs.opens_with_excl, 4);
        EXPECT_EQ(fs.random_calls, 1);
    }
    {
        // Two clashes stay below the point where the name generator is reseeded, so random_calls
        // stays 0, while three clashes above cause one reseed.
        FaultFs fs;  // EADDRINUSE counts as a clash too
        fs.fail(Op::Open, EADDRINUSE, 1, 2);
        ASSERT_TRUE(cs::write_file_atomically(tmp / "f", "x", fs));
        EXPECT_EQ(fs.opens_with_excl, 3);
        EXPECT_EQ(fs.random_calls, 0);
    }
    {
        FaultFs fs;  // only clashes: the operation gives up after 65,536 attempts
        // 1 << 20 clashes outlast the 65,536-attempt cap. The generator is still reseeded only
        // once, and the display has no errno part.
        fs.fail(Op::Open, EEXIST, 1, 1 << 20);
        auto r = cs::write_file_atomically(tmp / "f", "x", fs);
        ASSERT_FALSE(r);
        EXPECT_EQ(fs.opens_with_excl, 65536);
        EXPECT_EQ(fs.random_calls, 1);
        EXPECT_EQ(r.error().display(), "failed to create temp file in " + tmp.path() +
                                           ": too many temporary files exist at path \"" +
                                           tmp.path() + "\"");
    }
    {
        FaultFs fs;  // any other error ends the operation at once
        // One clash followed by EACCES stops after the second open.
        fs.fail(Op::Open, EEXIST, 1, 1);
        fs.fail(Op::Open, EACCES, 2, 1);
        auto r = cs::write_file_atomically(tmp / "f", "x", fs);
        ASSERT_FALSE(r);
        EXPECT_EQ(fs.opens_with_excl, 2);
        EXPECT_EQ(r.error().os_code(), EACCES);
    }
}

TEST(AtomicWrite, FailuresLeaveTheTargetAndNoTemporaryFile) {
    struct Case {
        const char* name;
        void (*setup)(FaultFs&);
        std::string context_prefix;
    };
    // Each setup breaks a different step. "write zero" makes a write report zero bytes, which is
    // treated as a failure instead of being retried forever.
    const Case cases[] = {
        {"write", [](FaultFs& fs) { fs.fail(Op::Write, EIO); }, "failed to write temp file for "},
        {"write zero", [](FaultFs& fs) { fs.write_zero = true; }, "failed to write temp file for "},
        {"sync", [](FaultFs& fs) { fs.fail(Op::Fsync, EIO); }, "failed to sync temp file for "},
        {"rename", [](FaultFs& fs) { fs.fail(Op::Rename, EXDEV); }, "failed to persist temp file to "},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const std::string target = tmp / "f";
        cs::testing::write_text(target, "old");
        FaultFs fs;
        c.setup(fs);
        auto r = cs::write_file_atomically(target, "new", fs);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().context(), c.context_prefix + target) << c.name;
        EXPECT_EQ(cs::testing::read_text(target), "old") << c.name;
        EXPECT_EQ(cs::testing::list_dir(tmp.path()), std::vector<std::string>{"f"}) << c.name;
    }
    // The zero-byte write gets its own message with no OS error text, because no errno was set.
    TempDir tmp;
    FaultFs fs;
    fs.write_zero = true;
    auto r = cs::write_file_atomically(tmp / "f", "new", fs);
    EXPECT_EQ(r.error().display(), "failed to write temp file for " + (tmp / "f") +
                                       ": failed to write whole buffer");
}

TEST(AtomicWrite, DirectorySyncFailureIsReported) {
    TempDir tmp;
    FaultFs fs;
    // The rename has already happened when the directory sync fails, so the target holds the new
    // text even though the call reports an error.
    fs.fail(Op::Fsync, EIO, 2);  // the first fsync is the file's, the second the directory's
    auto r = cs::write_file_atomically(tmp / "f", "new", fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), EIO);
    EXPECT_NE(r.error().context().find("failed to sync directory " + tmp.path()), std::string::npos);
    EXPECT_EQ(cs::testing::read_text(tmp / "f"), "new");
}

TEST(AtomicWrite, NulInTheLastComponent) {
    TempDir tmp;
    FaultFs fs;
    // Only the last component holds the NUL, so the temporary file in the valid directory is
    // created, written and synced. The rename then fails with EINVAL and the temporary file is
    // removed.
    const std::string target = tmp.path() + "/bad" + std::string(1, '\0') + "name";
    auto r = cs::write_file_atomically(target, "x", fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), EINVAL);
    EXPECT_EQ(r.error().context().rfind("failed to persist temp file to ", 0), 0u);
    EXPECT_EQ(fs.calls[Op::Fsync], 1);  // created, written and synced first
    EXPECT_TRUE(cs::testing::list_dir(tmp.path()).empty());
}

TEST(AtomicWrite, BareFileNameUsesTheWorkingDirectory) {
    TempDir tmp;
    const auto old = std::filesystem::current_path();
    // The working directory is restored before any ASSERT, because a failed ASSERT returns early
    // and would leave the process inside the temporary directory.
    std::filesystem::current_path(tmp.path());
    FaultFs ok;
    auto r = cs::write_file_atomically("bare", "x", ok);
    FaultFs failing;
    failing.fail(Op::Open, EACCES);
    auto e = cs::write_file_atomically("bare2", "x", failing);
    std::filesystem::current_path(old);
    ASSERT_TRUE(r);
    EXPECT_EQ(cs::testing::read_text(tmp / "bare"), "x");
    ASSERT_EQ(ok.excl_paths.size(), 1u);
    // A bare name resolves to the working directory, and the recorded temp path is absolute.
    EXPECT_EQ(ok.excl_paths[0].rfind(tmp.path() + "/.tmp", 0), 0u);
    ASSERT_FALSE(e);
    // The context keeps the empty directory part of the bare name, while the display still gives
    // the absolute temp path.
    EXPECT_EQ(e.error().context(), "failed to create temp file in ");
    EXPECT_NE(e.error().display().find(" at path \"" + tmp.path() + "/.tmp"), std::string::npos);
}

}  // namespace
