// Atomic replacement of one store file.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "store.h"
#include "store_internal.h"

namespace tavlo::credential_store {

namespace {

// Bounds the name search: after 65536 candidate names have all collided, the write gives up with a
// "too many temporary files" error instead of looping forever.
constexpr int kMaxAttempts = 65536;

// Owns the temporary file until it has been renamed into place.
struct TempFile {
    FileSystem& fs;
    // -1 means no descriptor is open yet, and the destructor closes only non-negative values.
    int fd = -1;
    std::string path;
    // Set only once the rename has succeeded; while it is false the destructor unlinks path, so a
    // failed write leaves no stray temporary file.
    bool persisted = false;

    // Runs on every return from write_file_atomically, so each early error path releases the
    // descriptor and, before the rename, removes the partial file.
    ~TempFile() {
        if (fd >= 0) fs.close(fd);
        if (!persisted && !path.empty()) fs.unlink(path);
    }
};

}  // namespace

// Writes contents to a fresh temporary file in the same directory as path, syncs it, renames it
// over path and then syncs the directory; readers of path see either the old file or the complete
// new one.
Result<void> write_file_atomically(const std::string& path, std::string_view contents,
                                   FileSystem& fs) {
    // A bare name with no parent directory puts the temporary file in ".".
    const std::string dir = detail::parent_dir(path).value_or(".");
    std::string abs_dir = dir;
    // Relative directories are resolved against getcwd; for example, dir "a/b" with cwd "/home/u"
    // gives "/home/u/a/b", which is used for the candidate names and the directory sync.
    if (dir.empty() || dir.front() != '/') {
        auto cwd = fs.getcwd();
        // If errno is 0 when getcwd reports failure, ENOENT is used so that the error still
        // carries a code.
        if (!cwd)
            return StoreError::io("failed to create temp file in " + path_display(dir),
                                  IoError::from_errno(errno ? errno : ENOENT));
        abs_dir = dir.empty() ? *cwd : join_path(*cwd, dir);
    }

    TempFile tmp{fs, -1, {}, false};
    detail::NameGenerator names;
    for (int attempt = 0;; ++attempt) {
        if (attempt == kMaxAttempts)
            return StoreError::io(
                "failed to create temp file in " + path_display(dir),
                IoError{0, "too many temporary files exist", " at path " + path_debug_quoted(abs_dir)});
        // After three collisions the generator is reseeded from the system random source; if that
        // read fails, the old sequence simply continues.
        if (attempt == 3) {
            std::uint64_t seed;
            if (fs.random_bytes(&seed, sizeof seed)) names.reseed(seed);
        }
        const std::string candidate = join_path(abs_dir, names.next(".tmp"));
        int fd;
        do {
            // O_EXCL makes creation fail when the name already exists, so an existing file is
            // never opened; 0600 keeps the file private from the moment it is created.
            fd = fs.open(candidate, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            tmp.fd = fd;
            tmp.path = candidate;
            break;
        }
        // Only a name collision moves on to the next candidate; any other errno ends the write.
        if (errno == EEXIST || errno == EADDRINUSE) continue;
        return StoreError::io("failed to create temp file in " + path_display(dir),
                              IoError::from_errno(errno, " at path " + path_debug_quoted(candidate)));
    }

    std::size_t done = 0;
    // write may store fewer bytes than asked; for example, 100 bytes written as 60 then 40 move
    // done from 0 to 60 to 100.
    while (done < contents.size()) {
        const ssize_t n = fs.write(tmp.fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return StoreError::io("failed to write temp file for " + path_display(path),
                                  IoError::from_errno(errno));
        }
        // A write that stores nothing would repeat forever, so it is treated as a failure.
        if (n == 0)
            return StoreError::io("failed to write temp file for " + path_display(path),
                                  IoError::with_message("failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }

    int rc;
    // The data is flushed before the rename so that, after a crash, path cannot name a file whose
    // contents never reached the disk.
    do {
        rc = fs.fsync(tmp.fd);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return StoreError::io("failed to sync temp file for " + path_display(path),
                              IoError::from_errno(errno));

    if (fs.rename(tmp.path, path) != 0)
        return StoreError::io("failed to persist temp file to " + path_display(path),
                              IoError::from_errno(errno));
    // The temporary name no longer exists, so the destructor must only close the descriptor.
    tmp.persisted = true;

    // Without syncing the directory a power loss could undo the rename.
    if (auto err = detail::sync_dir(fs, abs_dir))
        return StoreError::io("failed to sync directory " + path_display(abs_dir) + " after writing " +
                                  path_display(path),
                              std::move(*err));
    return {};
}

}  // namespace tavlo::credential_store
