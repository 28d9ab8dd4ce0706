#pragma once
// A folder opened one component at a time from "/", links never followed, with every ancestor
// kept open and its identity remembered. Before each change the chain is checked again from the
// top: a folder that was moved, replaced or removed meanwhile gives ESTALE and nothing changes.
//
//   auto root = ZVRootedDirectory::openAbsolutePath("/home/ann/Downloads", false);
//   auto inbox = root->openChild("inbox", true);          // made with mode 0700 when missing
//   inbox->createFile("note.txt", bytes);                 // exclusive, 0600, file and folder synced
//   auto contents = inbox->readFile("note.txt", 1 << 20, true);
//
// Every failure is a ZVPosixError with a macOS error number. Folder objects never change after
// they are made and may be used from any thread; races with other processes are detected by the
// identity checks, not prevented.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Bytes.h"
#include "files/storage/ZVRootedIdentity.h"
#include "platform/FileSystem.h"

namespace corvessa {

class ZVRootedDirectory : public std::enable_shared_from_this<ZVRootedDirectory> {
public:
    using Pointer = std::shared_ptr<ZVRootedDirectory>;

    // Opens an absolute path as a chain of folders from "/". With create, every missing folder
    // is made with mode 0700 and its parent synced. The path is used as given.
    static Pointer openAbsolutePath(std::string_view path, bool create);
    // Takes ownership of an open descriptor of a folder; ENOTDIR (descriptor closed) otherwise.
    static Pointer make(int descriptor, Pointer parent, std::optional<std::string> component);

    ~ZVRootedDirectory();
    ZVRootedDirectory(const ZVRootedDirectory&) = delete;
    ZVRootedDirectory& operator=(const ZVRootedDirectory&) = delete;

    int descriptor() const { return descriptor_; }
    const ZVRootedIdentity& identity() const { return identity_; }
    const Pointer& parent() const { return parent_; }
    const std::optional<std::string>& component() const { return component_; }

    Pointer openChild(std::string_view name, bool create) const;
    // openChild with create, except that a folder it makes is not flushed into this one: for a
    // caller that makes several folders and flushes their parents once.
    Pointer openOrMakeChildUnflushed(std::string_view name) const;
    // Makes a new child folder (EEXIST when the name exists) and opens it.
    Pointer makeDirectory(std::string_view name) const;
    void verifyAncestry() const;
    // Both folders' chains at one moment, as verifyAncestry of each; a folder both chains hold
    // (the root above a move's two folders) is read once. verifyAncestry is this with itself.
    static void verifyAncestries(const ZVRootedDirectory& first, const ZVRootedDirectory& second);
    // A regular file's or folder's identity, none when the name is free, ELOOP for anything
    // else (links above all).
    std::optional<ZVRootedIdentity> entryIdentity(std::string_view name) const;
    // The folder holding the last component of a relative path, and that component.
    std::pair<Pointer, std::string> openParentOf(std::string_view relativePath) const;
    // None when anything on the way is missing.
    std::optional<ZVRootedIdentity> identityAtRelativePath(std::string_view relativePath) const;

    // Opens a regular file read-only, or with create makes it exclusively (mode 0600) for
    // reading and writing. requirePrivate refuses a file of another owner or with group or
    // other permission bits (EINVAL).
    platform::FileDescriptor openFile(std::string_view name, bool create, bool requirePrivate) const;
    struct FileContents {
        ZVBytes bytes;
        ZVRootedIdentity identity;
    };
    // The whole file; EFBIG when it holds more than limit bytes.
    FileContents readFile(std::string_view name, uint64_t limit, bool requirePrivate) const;
    // Makes a new file holding the bytes; never replaces an existing one (EEXIST).
    void createFile(std::string_view name, ZVByteView bytes) const;
    static void writeAll(ZVByteView bytes, int descriptor);
    void sync() const;

    // Removes the entry when it still has the expected identity (ESTALE otherwise), and flushes
    // this folder. Recursive removal of a folder removes its content first, without a flush per
    // entry (once the folder's own removal is durable, none of it can be reached again); links,
    // FIFOs, sockets and devices inside are unlinked, never followed.
    void removeEntry(std::string_view name, const ZVRootedIdentity& expected, bool recursive) const;
    // Removes an empty folder when it still has the expected identity (ESTALE otherwise,
    // ENOTEMPTY when anything is in it), without flushing this folder: the caller flushes once
    // for several removals.
    void removeEmptyFolderUnflushed(std::string_view name, const ZVRootedIdentity& expected) const;
    // Lets the holds on removed folders go off the caller's thread. The last hold on a removed
    // folder frees its blocks, which on a disk mounted with online discard waits for the trim;
    // the removal itself is already done. Past a bound of pending releases (a stalled disk) the
    // caller lets go itself.
    static void releaseRemoved(std::vector<Pointer> folders) noexcept;
    // Sorted names of the entries, without "." and "..".
    std::vector<std::string> listNames() const;
    // Sets the modification time from a Windows file time (100 ns units since 1601); times at
    // or before 1970 change nothing and check nothing. Gives the entry, open, for the caller to
    // flush (nothing when nothing changed).
    platform::FileDescriptor setModificationTime(std::string_view name, const ZVRootedIdentity& expected,
                                                 uint64_t fileTime) const;
    // The same on an open file, without a flush: the caller's flush of the file covers it.
    static void stampModificationTime(int descriptor, uint64_t fileTime);

    std::string path() const;
    // Identities of the chain, the root first and this folder last.
    std::vector<ZVRootedIdentity> ancestry() const;

private:
    ZVRootedDirectory(int descriptor, ZVRootedIdentity identity, Pointer parent, std::optional<std::string> component);
    Pointer self() const { return std::const_pointer_cast<ZVRootedDirectory>(shared_from_this()); }
    // openChild without checking this folder's chain first: for callers that check the chain of
    // what they open at the end.
    Pointer openChildUnchecked(std::string_view name, bool create, bool flushCreation = true) const;
    void unlinkSpecialEntry(const std::string& name) const;
    // entryIdentity of a component already checked to be a single one.
    std::optional<ZVRootedIdentity> componentIdentity(const std::string& component) const;
    void removeEntryUnflushed(std::string_view name, const ZVRootedIdentity& expected, bool recursive) const;

    const int descriptor_;
    const ZVRootedIdentity identity_;
    Pointer parent_;
    const std::optional<std::string> component_;
};

// One recursive lock for the whole process; every retirement holds it for its work.
std::recursive_mutex& rootedLock();

}  // namespace corvessa
