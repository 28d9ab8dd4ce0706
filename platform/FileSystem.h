#pragma once
// File-system calls that have no single portable spelling, and the user's folders.
//
// Calls give 0 or the Linux errno of the failure; callers that report a number outside the
// process translate it with portableErrno.
#include <optional>
#include <string>

namespace corvessa::platform {

// An owned descriptor, closed when the object goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Moves fromName in fromDirectory to toName in toDirectory, failing with EEXIST when the
// target exists. Never falls back to a rename that could replace the target.
int renameNoReplace(int fromDirectory, const std::string& fromName, int toDirectory, const std::string& toName);
// Moves an entry and atomically replaces whatever file has the target name.
int renameReplacing(int fromDirectory, const std::string& fromName, int toDirectory, const std::string& toName);

// An exclusive flock on the open description, waiting as long as another holder keeps it;
// interrupted waits are resumed.
int lockExclusive(int fd);
int unlock(int fd);

// $HOME when it is an absolute path, else the password entry of the user; none when neither
// gives one. Read from the environment at each call.
std::optional<std::string> homeDirectory();

// The user folders, from the XDG base directories (an unset or relative variable gives the
// default below home), resolved with realpath so that links above them are followed once here
// and never again by callers that refuse links.
enum class UserFolder {
    applicationSupport,  // $XDG_DATA_HOME, else ~/.local/share
    caches,              // $XDG_CACHE_HOME, else ~/.cache
    preferences,         // $XDG_CONFIG_HOME, else ~/.config
};
std::optional<std::string> userFolder(UserFolder folder);

// The absolute path with every link of its deepest existing ancestor resolved and the missing
// components appended again; none for a relative path.
std::optional<std::string> resolveThroughExistingAncestor(const std::string& path);

}  // namespace corvessa::platform
