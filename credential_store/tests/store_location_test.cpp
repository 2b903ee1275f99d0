/*
 * Tests where the credential store lives and how its errors and paths read as text. store_dir
 * resolves the directory from an injected Environment, using HOME first and then the user
 * database, and gives a Message error when both are unset or empty. Context names must name one
 * file inside that directory. StoreError joins its context and cause in display() and records
 * where it was raised. Environments come from env_with, so only one test touches the real HOME,
 * and it restores it.
 */
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "store.h"

namespace cs = tavlo::credential_store;

namespace {

// Builds an Environment whose variable lookup answers only for HOME and whose user-database lookup
// returns db_home; every other variable name reads as unset.
cs::Environment env_with(std::optional<std::string> home, std::optional<std::string> db_home) {
    return cs::Environment{
        [home](const char* name) -> std::optional<std::string> {
            // Returning the optional as given lets nullopt stand for an unset HOME and "" for one
            // that is set but empty.
            if (std::string(name) == "HOME") return home;
            return std::nullopt;
        },
        [db_home]() { return db_home; },
    };
}

TEST(StoreDir, HomeDirectoryOrder) {
    struct Case {
        std::optional<std::string> home, db_home;
        std::string expected;
    };
    // A trailing slash on HOME is not doubled ("/home/ana/" gives "/home/ana/.tavloctl"). Root
    // gives "/.tavloctl", a relative HOME is kept as it is, an empty or unset HOME falls to the
    // database value, and non-UTF-8 bytes pass through unchanged.
    const Case cases[] = {
        {"/home/ana", "/db", "/home/ana/.tavloctl"},
        {"/home/ana/", "/db", "/home/ana/.tavloctl"},
        {"/", "/db", "/.tavloctl"},
        {"relative/home", std::nullopt, "relative/home/.tavloctl"},
        {"", "/home/db", "/home/db/.tavloctl"},  // empty HOME: the user database decides
        {std::nullopt, "/home/db", "/home/db/.tavloctl"},
        {std::string("/home/\xFF\xFE"), std::nullopt, "/home/\xFF\xFE/.tavloctl"},  // bytes
    };
    for (const auto& c : cases) {
        auto dir = cs::store_dir(env_with(c.home, c.db_home));
        // Streaming the expected text names the failing case in the assertion message.
        ASSERT_TRUE(dir) << c.expected;
        EXPECT_EQ(dir.value(), c.expected);
        // Checks that join_path puts exactly one separator between the directory and the name.
        EXPECT_EQ(cs::join_path(dir.value(), "config"), c.expected + "/config");
    }
}

TEST(StoreDir, NoHomeDirectory) {
    // All four mixes of unset and empty for both sources must give the same Message-kind error.
    for (auto db : {std::optional<std::string>(), std::optional<std::string>("")}) {
        for (auto home : {std::optional<std::string>(), std::optional<std::string>("")}) {
            auto dir = cs::store_dir(env_with(home, db));
            ASSERT_FALSE(dir);
            EXPECT_EQ(dir.error().kind(), cs::StoreError::Kind::Message);
            EXPECT_EQ(dir.error().display(), "cannot determine home directory");
        }
    }
}

// With no argument, store_dir reads the process environment, so two calls around a change of HOME
// must each see the current value.
TEST(StoreDir, SystemEnvironmentIsReadOnEveryCall) {
    const char* old = std::getenv("HOME");
    // Copies the text because a later setenv may invalidate getenv's pointer; old only records
    // whether HOME was set.
    const std::string saved = old ? old : "";
    ::setenv("HOME", "/tmp/first", 1);
    EXPECT_EQ(cs::store_dir().value(), "/tmp/first/.tavloctl");
    ::setenv("HOME", "/tmp/second", 1);
    EXPECT_EQ(cs::store_dir().value(), "/tmp/second/.tavloctl");
    // Restores or removes HOME so that later tests see the environment they started with.
    if (old)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// Dots, spaces and non-ASCII are accepted; a name is refused if it is empty, "." or "..", or if it
// holds a slash or a NUL byte.
TEST(ContextNames, OnlyNamesOfOneFileInsideTheDirectory) {
    for (std::string_view ok : {"dev", "prod-eu", ".hidden", "...", "a b", "ünï"})
        EXPECT_TRUE(cs::is_valid_context_name(ok)) << ok;
    // The length argument keeps the embedded NUL, which a plain literal would cut off.
    for (std::string_view bad : {std::string_view(""), std::string_view("."),
                                 std::string_view(".."), std::string_view("../x"),
                                 std::string_view("a/b"), std::string_view("/tmp/x"),
                                 std::string_view("a\0b", 3)})
        EXPECT_FALSE(cs::is_valid_context_name(bad)) << bad;
}

TEST(StoreError, DisplayTexts) {
    // The strerror text differs between platforms, so the expected string is built from it; the
    // raw errno number follows it as "(os error 13)".
    const std::string eacces = std::strerror(EACCES);
    struct Case {
        cs::StoreError error;
        std::string expected;
    };
    // Each cause follows the context after ": ". Parse errors add "at line L, column C" only when
    // they carry a position, and serialize kinds other than Message get a prefix of their own.
    const Case cases[] = {
        {cs::StoreError::io("failed to read /home/ana/.tavloctl/config",
                            cs::IoError::from_errno(EACCES)),
         "failed to read /home/ana/.tavloctl/config: " + eacces + " (os error 13)"},
        {cs::StoreError::io("failed to read x",
                            cs::IoError::with_message("stream did not contain valid UTF-8")),
         "failed to read x: stream did not contain valid UTF-8"},
        {cs::StoreError::message("cannot determine home directory"),
         "cannot determine home directory"},
        {cs::StoreError::parse("failed to parse /s/config",
                               cs::YamlReadError{"did not find expected key", std::pair{3u, 5u}}),
         "failed to parse /s/config: did not find expected key at line 3, column 5"},
        {cs::StoreError::parse("failed to parse c", cs::YamlReadError{"missing field `x`", {}}),
         "failed to parse c: missing field `x`"},
        {cs::StoreError::serialize("failed to serialize credentials",
                                   cs::YamlWriteError{cs::YamlWriteError::Kind::Message, "bad"}),
         "failed to serialize credentials: bad"},
        {cs::StoreError::serialize("s", cs::YamlWriteError{cs::YamlWriteError::Kind::Format, "f"}),
         "s: formatting error: f"},
        {cs::StoreError::serialize("s", cs::YamlWriteError{cs::YamlWriteError::Kind::Io, "i"}),
         "s: I/O error: i"},
        {cs::StoreError::serialize("s", cs::YamlWriteError{cs::YamlWriteError::Kind::Internal, "u"}),
         "s: unexpected internal error: u"},
        {cs::StoreError::serialize("s", cs::YamlWriteError{cs::YamlWriteError::Kind::Options, "o"}),
         "s: invalid serialization options: o"},
        {cs::StoreError::oidc("token refresh failed", "Failed fetching token: 401"),
         "token refresh failed: Failed fetching token: 401"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.expected);
}

TEST(StoreError, RecordsWhereItWasRaised) {
    // __LINE__ + 1 names the line of the message() call, so where() must record the caller's
    // location.
    const int line = __LINE__ + 1;
    auto e = cs::StoreError::message("m");
    EXPECT_EQ(e.where().line(), static_cast<unsigned>(line));
    EXPECT_NE(std::string(e.where().file_name()).find("store_location_test"), std::string::npos);
    // The recorded location is kept out of the display() text.
    EXPECT_EQ(e.display().find("store_location_test"), std::string::npos);
}

// path_display swaps an invalid byte for U+FFFD, which is EF BF BD in UTF-8. path_debug_quoted
// adds quotes, escapes quote, backslash and newline with a backslash, and writes invalid bytes as
// \x escapes.
TEST(PathText, LossyDisplayAndQuotedForm) {
    EXPECT_EQ(cs::path_display("/a/\xFF" "b"), "/a/\xEF\xBF\xBD" "b");
    EXPECT_EQ(cs::path_debug_quoted("/a\"b\\c\nd"), "\"/a\\\"b\\\\c\\nd\"");
    EXPECT_EQ(cs::path_debug_quoted("x\xFFy"), "\"x\\xFFy\"");
}

}  // namespace
