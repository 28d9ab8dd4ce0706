#pragma once
// File-system calls that have no single portable spelling, and the user's folders.
//
// Calls give 0 or the Linux errno of the failure; callers that report a number outside the
// process translate it with portableErrno.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Where the system mounts the user's removable volumes: "/media/" followed by the user's name
// from the password entry ($USER when there is none); none when neither names the user.
std::optional<std::string> removableVolumesFolder();

// The user folders, from the XDG base directories (an unset or relative variable gives the
// default below home), resolved with realpath so that links above them are followed once here
// and never again by callers that refuse links.
enum class UserFolder {
    applicationSupport,  // $XDG_DATA_HOME, else ~/.local/share
    caches,              // $XDG_CACHE_HOME, else ~/.cache
    preferences,         // $XDG_CONFIG_HOME, else ~/.config
};
std::optional<std::string> userFolder(UserFolder folder);

// The user's standard folders: the XDG user directories as the desktop names them
// ($XDG_CONFIG_HOME/user-dirs.dirs, through GLib; Videos stands for Movies), else home followed
// by the name below. Read and resolved with realpath once, on first use, so a relocated folder
// reached through a link is the folder itself.
enum class StandardFolder {
    desktop,    // "Desktop"
    documents,  // "Documents"
    downloads,  // "Downloads"
    pictures,   // "Pictures"
    movies,     // "Movies"
};
std::optional<std::string> standardFolder(StandardFolder folder);

// The absolute path with every link of its deepest existing ancestor resolved and the missing
// components appended again; none for a relative path.
std::optional<std::string> resolveThroughExistingAncestor(const std::string& path);

// ---------------------------------------------------------------------------------------------
// The operations below serve the peer's browsing and file operations, so they report failures
// in the macOS numbering (portableErrno) that goes on the wire: 0 for success, else the code.

// One entry of a folder listing. The link flag, size and time are the entry's own (lstat);
// the folder flag follows a link (stat), so a link to a folder leads to one and a dangling
// link leads nowhere.
struct FolderItem {
    std::string name;
    bool directory = false;
    bool symbolicLink = false;
    int64_t size = 0;
    int64_t modifiedSeconds = 0;       // since 1970
    int64_t modifiedNanoseconds = 0;   // 0 to 999,999,999
};

// The folder's entries without "." and "..", in the order the system gives them; only names
// that include accepts are read further. An entry that cannot be read fails the whole listing.
int listFolder(const std::string& path, const std::function<bool(std::string_view name)>& include,
               std::vector<FolderItem>& items);

// Only the names in the folder (without "." and ".."), nothing read about them.
int listFolderNames(const std::string& path, std::vector<std::string>& names);

// Free and total bytes of the volume that holds the path; none when it cannot be read.
struct VolumeCapacity {
    uint64_t freeBytes = 0;   // available to an unprivileged user
    uint64_t totalBytes = 0;
};
std::optional<VolumeCapacity> volumeCapacity(const std::string& path);

// The path with every link resolved, component by component; the path must exist.
int resolveExistingPath(const std::string& path, std::string& resolved);
// True when the path leads to a folder (links followed).
bool isFolder(const std::string& path);

// One folder; its parent must exist and the name must be free.
int makeFolder(const std::string& path);
// The folder and every missing folder above it; an existing folder is success, an existing
// item of another kind is EEXIST.
int makeFolders(const std::string& path);

// Moves an item to a path that must be free. Within a volume this is one rename that never
// replaces; across volumes the item is copied without overwriting and the source then removed.
// A copy that fails removes what it made, so the source stays whole.
int moveItemNoReplace(const std::string& from, const std::string& to);
// Copies an item and everything below it to a path that must be free: files are created
// exclusively, folders with mkdir (an existing folder fails, nothing is merged), links are
// copied as links. A FIFO, socket or device fails with EINVAL and is never opened. A copy that
// fails part-way removes what it made.
int copyItemNoReplace(const std::string& from, const std::string& to);
// Removes an item and everything below it through folder descriptors, never following a link:
// a link is removed itself. Stops at the first failure.
int removeItem(const std::string& path);

}  // namespace corvessa::platform
