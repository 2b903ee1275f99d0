// The file-system calls the store makes, behind one interface so that tests
// can replace single calls to reach error paths (also when running as root).
// Every call follows the system convention: -1 (or false) with errno set on
// failure. Paths are byte strings; a path with a NUL byte fails with EINVAL.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace tavlo::credential_store {

class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual int open(const std::string& path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* buf, std::size_t n);
    virtual ssize_t write(int fd, const void* buf, std::size_t n);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int fstat(int fd, struct stat* st);
    virtual int stat(const std::string& path, struct stat* st);  // follows links
    virtual int mkdir(const std::string& path, mode_t mode);
    virtual int chmod(const std::string& path, mode_t mode);
    virtual int rename(const std::string& from, const std::string& to);
    // Swaps two existing entries in one step (renameat2 RENAME_EXCHANGE).
    virtual int exchange(const std::string& a, const std::string& b);
    virtual int unlink(const std::string& path);
    virtual int rmdir(const std::string& path);
    virtual std::optional<std::string> getcwd();
    virtual bool random_bytes(void* buf, std::size_t n);
    virtual uid_t euid();

    // The real system calls.
    static FileSystem& system();
};

}  // namespace tavlo::credential_store
