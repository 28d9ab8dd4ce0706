#pragma once
// A tmpfs of 8 MiB mounted over a folder for one test, unmounted when it goes, with room for only
// `freeEntries` more files or folders: a copy meets a full disk by its entries or by its bytes.
// Mounting needs root; a test that cannot mount one skips.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace corvessa::testing {

class FullFileSystem {
public:
    FullFileSystem(std::filesystem::path path, int freeEntries) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
        // The folder itself takes one.
        std::string options = "size=8m,nr_inodes=";
        options += std::to_string(1 + freeEntries);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~FullFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace corvessa::testing
