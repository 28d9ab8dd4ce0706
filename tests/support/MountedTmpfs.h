#pragma once
// A tmpfs mounted over a folder for one test, unmounted when it goes. Mounting needs root; a test
// that cannot mount one skips, with the reason from error().
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace corvessa::testing {

class MountedTmpfs {
public:
    MountedTmpfs(std::filesystem::path path, unsigned long flags, const std::string& options) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", flags, options.c_str()) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~MountedTmpfs() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    MountedTmpfs(const MountedTmpfs&) = delete;
    MountedTmpfs& operator=(const MountedTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace corvessa::testing
