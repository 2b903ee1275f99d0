/*
 * Forwards each FileSystem call directly to the matching POSIX or Linux call. It adds only a
 * refusal of paths containing NUL bytes, growth of getcwd's buffer, and loops that fill a whole
 * getrandom request. Results keep the system's -1/errno convention, so callers test errno exactly
 * as they would after a direct call. system() hands out one process-wide instance, while tests
 * subclass and override single virtual calls.
 */
#include "file_system.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace tavlo::credential_store {
namespace {

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// c_str() would cut a path at an embedded NUL, so such paths fail with EINVAL instead of acting on
// a shorter name; the macro returns -1 from the enclosing function, so it only fits functions
// returning int.
#define TAVLO_REFUSE_NUL(p) \
    if (has_nul(p)) {       \
        errno = EINVAL;     \
        return -1;          \
    }

}  // namespace

int FileSystem::open(const std::string& path, int flags, mode_t mode) {
    TAVLO_REFUSE_NUL(path);
    return ::open(path.c_str(), flags, mode);
}

ssize_t FileSystem::read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }

ssize_t FileSystem::write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }

int FileSystem::fsync(int fd) { return ::fsync(fd); }

int FileSystem::close(int fd) { return ::close(fd); }

int FileSystem::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

int FileSystem::stat(const std::string& path, struct stat* st) {
    TAVLO_REFUSE_NUL(path);
    return ::stat(path.c_str(), st);
}

int FileSystem::mkdir(const std::string& path, mode_t mode) {
    TAVLO_REFUSE_NUL(path);
    return ::mkdir(path.c_str(), mode);
}

int FileSystem::chmod(const std::string& path, mode_t mode) {
    TAVLO_REFUSE_NUL(path);
    return ::chmod(path.c_str(), mode);
}

int FileSystem::rename(const std::string& from, const std::string& to) {
    TAVLO_REFUSE_NUL(from);
    TAVLO_REFUSE_NUL(to);
    return ::rename(from.c_str(), to.c_str());
}

int FileSystem::exchange(const std::string& a, const std::string& b) {
    TAVLO_REFUSE_NUL(a);
    TAVLO_REFUSE_NUL(b);
    // A kernel or file system without RENAME_EXCHANGE reports an error such as EINVAL or ENOSYS,
    // which migration takes as the cue to fall back to two renames.
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

int FileSystem::unlink(const std::string& path) {
    TAVLO_REFUSE_NUL(path);
    return ::unlink(path.c_str());
}

int FileSystem::rmdir(const std::string& path) {
    TAVLO_REFUSE_NUL(path);
    return ::rmdir(path.c_str());
}

std::optional<std::string> FileSystem::getcwd() {
    // Starts at 4096 bytes and doubles on ERANGE; the check comes before each resize, so the last
    // attempt uses 2 MiB, after which nullopt is returned.
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
        if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

bool FileSystem::random_bytes(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        // getrandom may fill only part of the request, so the pointer and count advance until all
        // n bytes are set; EINTR retries, and any other error returns false.
        const ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

uid_t FileSystem::euid() { return ::geteuid(); }

FileSystem& FileSystem::system() {
    // A function-local static is built once on first use, with initialisation that C++ guarantees
    // to be thread-safe.
    static FileSystem fs;
    return fs;
}

}  // namespace tavlo::credential_store
