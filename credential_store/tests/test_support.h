// Shared helpers of the credential-store tests: temporary directories, file
// helpers, and a file system whose calls can be made to fail.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_system.h"

namespace tavlo::credential_store::testing {

// Creates a fresh directory under the system temp directory and removes it, with its contents, on
// destruction. If mkdtemp fails it aborts, since no test could run.
class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer that
        // tmpl.data() gives.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavlo-store-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (!made) std::abort();
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        // Make everything removable again, whatever a test did to modes.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // A directory that a test made unreadable or unwritable would block remove_all, so
            // each gets 0700 first. Symlinks are skipped so that chmod does not follow a link out
            // of the tree. Errors go to ec, so the destructor does not throw.
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    // Joins with a single slash and returns a string, so dir / "config" names a file inside the
    // directory.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_text(const std::string& path, const std::string& text) {
    // Binary and truncating, so the file holds exactly text; a failed open goes unreported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline mode_t mode_of(const std::string& path) {
    struct stat st;
    // Uses lstat, so a symlink reports its own mode. The result keeps the permission, setuid,
    // setgid and sticky bits, and is 0 for a missing path.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline bool is_dir(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable directory gives an empty list; sorting makes comparisons independent
    // of directory order.
    for (const auto& e : std::filesystem::directory_iterator(path, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class UmaskGuard {
public:
    // umask returns the previous mask, which the destructor puts back at the end of the scope.
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

// A file system that forwards to the real one but fails chosen calls.
class FaultFs : public FileSystem {
public:
    enum class Op { Open, Read, Write, Fsync, Stat, Mkdir, Chmod, Rename, Exchange, Unlink, Getcwd };

    struct Fault {
        Op op;
        int err;
        int first;   // 1-based index among the matching calls
        int count;   // how many calls in a row fail
        // Empty means any path matches.
        std::string path_contains;
        // Counts the matching calls that reached this fault; it is compared against first and
        // count.
        int seen = 0;
    };

    // Fails `count` matching calls of `op`, starting at the `first`-th one.
    void fail(Op op, int err, int first = 1, int count = 1, std::string path_contains = {}) {
        faults_.push_back(Fault{op, err, first, count, std::move(path_contains)});
    }

    std::optional<uid_t> fake_euid;
    // Counts every O_EXCL open, whether it fails or not; excl_paths keeps only the first 16 paths.
    int opens_with_excl = 0;
    std::vector<std::string> excl_paths;  // the first few exclusive creations
    int random_calls = 0;
    std::map<Op, int> calls;

    int open(const std::string& path, int flags, mode_t mode) override {
        if (flags & O_EXCL) {
            ++opens_with_excl;
            if (excl_paths.size() < 16) excl_paths.push_back(path);
        }
        if (hit(Op::Open, path)) return -1;
        const int fd = FileSystem::open(path, flags, mode);
        // Records the path of each descriptor so that read, write and fsync faults can match
        // path_contains through the fd.
        if (fd >= 0) fd_paths_[fd] = path;
        return fd;
    }
    ssize_t read(int fd, void* buf, std::size_t n) override {
        // operator[] gives an empty path for an unknown descriptor, and only faults with an empty
        // path_contains match it.
        if (hit(Op::Read, fd_paths_[fd])) return -1;
        return FileSystem::read(fd, buf, n);
    }
    ssize_t write(int fd, const void* buf, std::size_t n) override {
        // Reports zero bytes written without writing, before any fault is counted.
        if (write_zero) return 0;
        if (hit(Op::Write, fd_paths_[fd])) return -1;
        return FileSystem::write(fd, buf, n);
    }
    int fsync(int fd) override {
        if (hit(Op::Fsync, fd_paths_[fd])) return -1;
        return FileSystem::fsync(fd);
    }
    int close(int fd) override {
        fd_paths_.erase(fd);
        return FileSystem::close(fd);
    }
    int stat(const std::string& path, struct stat* st) override {
        if (hit(Op::Stat, path)) return -1;
        const int rc = FileSystem::stat(path, st);
        // Rewrites the owner only when the real stat succeeded.
        if (rc == 0 && fake_uid_for_paths && path.find(*fake_uid_for_paths) != std::string::npos)
            st->st_uid = fake_owner;
        return rc;
    }
    int mkdir(const std::string& path, mode_t mode) override {
        if (hit(Op::Mkdir, path)) return -1;
        return FileSystem::mkdir(path, mode);
    }
    int chmod(const std::string& path, mode_t mode) override {
        if (hit(Op::Chmod, path)) return -1;
        return FileSystem::chmod(path, mode);
    }
    int rename(const std::string& from, const std::string& to) override {
        // Rename and exchange faults match the destination path, the second argument.
        if (hit(Op::Rename, to)) return -1;
        return FileSystem::rename(from, to);
    }
    int exchange(const std::string& a, const std::string& b) override {
        if (hit(Op::Exchange, b)) return -1;
        return FileSystem::exchange(a, b);
    }
    int unlink(const std::string& path) override {
        if (hit(Op::Unlink, path)) return -1;
        return FileSystem::unlink(path);
    }
    std::optional<std::string> getcwd() override {
        // Matches an empty path, so only faults without path_contains apply.
        if (hit(Op::Getcwd, "")) return std::nullopt;
        return FileSystem::getcwd();
    }
    bool random_bytes(void* buf, std::size_t n) override {
        ++random_calls;
        return FileSystem::random_bytes(buf, n);
    }
    uid_t euid() override { return fake_euid ? *fake_euid : FileSystem::euid(); }

    // Reports `fake_owner` as the owner of every path containing this text.
    std::optional<std::string> fake_uid_for_paths;
    uid_t fake_owner = 0;
    bool write_zero = false;

private:
    // Counts every call per op in calls, then advances seen on each matching fault in order. A
    // fault fires while seen is in [first, first + count): first 2 and count 2 fail the 2nd and
    // 3rd matches and pass the 1st and 4th. The first firing fault returns at once, so faults
    // after it do not count that call. errno is set so the caller's -1 carries the chosen error.
    bool hit(Op op, const std::string& path) {
        ++calls[op];
        for (auto& f : faults_) {
            if (f.op != op) continue;
            if (!f.path_contains.empty() && path.find(f.path_contains) == std::string::npos) continue;
            ++f.seen;
            if (f.seen >= f.first && f.seen < f.first + f.count) {
                errno = f.err;
                return true;
            }
        }
        return false;
    }

    std::vector<Fault> faults_;
    std::map<int, std::string> fd_paths_;
};

}  // namespace tavlo::credential_store::testing
