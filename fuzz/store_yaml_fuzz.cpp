// libFuzzer target for the credential store's YAML: the configuration
// reader, the credentials reader and the older single credentials file's
// reader must refuse or accept any text without crashing; every credentials
// record the reader accepts must be written by the store's writer and read
// back to the same record; and any record built from fuzzed field values
// must either be refused by the writer (text that is not UTF-8) or read back
// equal. The first byte chooses the case.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "file_system.h"
#include "store.h"
#include "text/utf8.h"

namespace {

namespace cs = tavlo::credential_store;

// An error with a position points inside the text (1-based line and column).
void check_error(const cs::YamlReadError& e) {
    if (e.line_column && (e.line_column->first < 1 || e.line_column->second < 1)) std::abort();
}

// Writes a record, reads it back and checks both steps.
void round_trip(const cs::StoredCredentials& c) {
    auto written = cs::write_stored_credentials(c);
    const bool valid = tavlo::utf8::is_valid(c.access_token) &&
                       (!c.refresh_token || tavlo::utf8::is_valid(*c.refresh_token)) &&
                       (!c.expires_at || tavlo::utf8::is_valid(*c.expires_at));
    if (std::holds_alternative<cs::YamlWriteError>(written)) {
        if (valid) std::abort();  // only text that is not UTF-8 is refused
        return;
    }
    if (!valid) std::abort();
    auto back = cs::parse_stored_credentials(std::get<std::string>(written));
    if (!std::holds_alternative<cs::StoredCredentials>(back)) std::abort();
    if (!(std::get<cs::StoredCredentials>(back) == c)) std::abort();
}

std::optional<std::string> optional_field(FuzzedDataProvider& in) {
    if (!in.ConsumeBool()) return std::nullopt;
    return in.ConsumeRandomLengthString(256);
}

constexpr const char* kStore = "/store";

// A store holding only the older credentials file, with the given text (in
// a memory file, so the real read and close calls serve it). Nothing can be
// created, so a migration stops after reading and checking the file.
class LegacyOnlyFileSystem : public cs::FileSystem {
public:
    explicit LegacyOnlyFileSystem(std::string_view text) : text_(text) {}

    int open(const std::string& path, int, mode_t) override {
        if (path != legacy_) return fail(ENOENT);
        const int fd = ::memfd_create("legacy", MFD_CLOEXEC);
        if (fd < 0) std::abort();
        if (!text_.empty() && ::write(fd, text_.data(), text_.size()) != static_cast<ssize_t>(text_.size()))
            std::abort();
        if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
        return fd;
    }
    int stat(const std::string& path, struct stat* st) override {
        if (path != legacy_) return fail(ENOENT);
        *st = {};
        st->st_mode = S_IFREG | 0600;
        st->st_size = static_cast<off_t>(text_.size());
        return 0;
    }
    int mkdir(const std::string&, mode_t) override { return fail(EROFS); }
    int chmod(const std::string&, mode_t) override { return fail(EROFS); }
    int rename(const std::string&, const std::string&) override { return fail(EROFS); }
    int exchange(const std::string&, const std::string&) override { return fail(EROFS); }
    int unlink(const std::string&) override { return fail(EROFS); }
    int rmdir(const std::string&) override { return fail(EROFS); }

private:
    static int fail(int err) {
        errno = err;
        return -1;
    }
    std::string_view text_;
    std::string legacy_ = std::string(kStore) + "/credentials";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 4;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (mode) {
        case 0: {
            auto config = cs::parse_store_config(text);
            if (auto* e = std::get_if<cs::YamlReadError>(&config)) check_error(*e);
            break;
        }
        case 1: {
            auto creds = cs::parse_stored_credentials(text);
            if (auto* e = std::get_if<cs::YamlReadError>(&creds))
                check_error(*e);
            else
                round_trip(std::get<cs::StoredCredentials>(creds));
            break;
        }
        case 2: {
            FuzzedDataProvider in(data + 1, size - 1);
            cs::StoredCredentials c;
            c.access_token = in.ConsumeRandomLengthString(256);
            c.refresh_token = optional_field(in);
            c.expires_at = optional_field(in);
            round_trip(c);
            break;
        }
        case 3: {
            LegacyOnlyFileSystem fs(text);
            auto loaded = cs::load_context_credentials(kStore, "ctx", fs);
            if (loaded) std::abort();  // the migration cannot finish here
            break;
        }
    }
    return 0;
}
