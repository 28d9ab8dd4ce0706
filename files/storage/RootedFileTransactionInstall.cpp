// Installing a persisted plan and rolling it back. Every step is made durable first and only
// then recorded, so after a crash at most the step in progress is unrecorded, and restore
// recognises it from the folders: a complete copy in "prepared" the plan does not name, an
// original already in "backup" while the item is still planned, or a replacement already in
// place while the item is only backed up.
#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "files/storage/RootedFileTransaction.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "platform/Crypto.h"
#include "platform/FileSystem.h"

namespace corvessa {

namespace {

constexpr size_t kCopyChunkBytes = 262144;
// The copy's written pages are handed to the disk every this many bytes, so that its one
// fsync waits for the tail only.
constexpr uint64_t kWriteBackBytes = 8ull << 20;
// Folders kept open between setting their times and flushing them, well below the descriptor limit.
constexpr size_t kStampedFoldersPerFlush = 64;

void moveExclusive(const ZVRootedDirectory& from, const std::string& fromName, const ZVRootedDirectory& to,
                   const std::string& toName) {
    if (int error = platform::renameNoReplace(from.descriptor(), fromName, to.descriptor(), toName))
        throw posixErrorFromErrno(error);
}

void expectEntry(const ZVRootedDirectory& folder, const std::string& name, const std::optional<ZVRootedIdentity>& expected) {
    if (!expected || folder.entryIdentity(name) != expected) throwPosix(ZVPosixCode::stale);
}

// Syncs both folders of a move, the second only when it is another folder.
void syncBoth(const ZVRootedDirectory& first, const ZVRootedDirectory& second) {
    first.sync();
    if (second.identity() != first.identity()) second.sync();
}

bool digestMatches(const platform::Sha256Digest& digest, const ZVBytes& expected) {
    return std::equal(digest.begin(), digest.end(), expected.begin(), expected.end());
}

}  // namespace

std::vector<uint8_t>& RootedFileTransaction::copyBuffer() {
    // One buffer for every copy: a fresh one each time costs a mapping and its page faults.
    if (copyBuffer_.size() != kCopyChunkBytes) copyBuffer_.resize(kCopyChunkBytes);
    return copyBuffer_;
}

void RootedFileTransaction::checkContent(const Input& input, int file) {
    platform::Sha256 hash;
    std::vector<uint8_t>& chunk = copyBuffer();
    uint64_t total = 0;
    for (;;) {
        ssize_t count = ::read(file, chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throwErrno();
        }
        if (count == 0) break;
        if (total + uint64_t(count) > input.size) throwPosix(ZVPosixCode::fileTooLarge);
        hash.update(ZVByteView(chunk.data(), size_t(count)));
        total += uint64_t(count);
    }
    if (total != input.size || !digestMatches(hash.finish(), input.digest)) throwPosix(ZVPosixCode::badMessage);
}

RootedFileTransaction::StagedStamp RootedFileTransaction::StagedStamp::fromStat(const struct stat& status) {
    return {uint64_t(status.st_dev), uint64_t(status.st_ino), uint64_t(status.st_size),
            int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
            int64_t(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec};
}

bool RootedFileTransaction::linkStagedFile(const Input& input, const ZVRootedDirectory& stagingFolder,
                                           const std::string& stagedName, const ZVRootedDirectory& prepared,
                                           const std::string& label) {
    // Every chunk of a staged file was flushed as it arrived, so on the same file system a second
    // name for it serves as the private copy: nothing is written twice, and the staged name keeps
    // the content for a commit that is rolled back and run again. Elsewhere the content is copied.
    if (callbacks_.cancelled && callbacks_.cancelled()) throw ZVUserCancelledError();
    // Both folders are open: the link goes where they are, and opening it checks both chains.
    // The second name changes the file's change time, so the file is compared before it.
    struct stat staged{};
    bool unchanged = input.verified && input.verified->size == input.size &&
                     ::fstatat(stagingFolder.descriptor(), stagedName.c_str(), &staged, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(staged.st_mode) && StagedStamp::fromStat(staged) == *input.verified;
    if (::linkat(stagingFolder.descriptor(), stagedName.c_str(), prepared.descriptor(), label.c_str(), 0) != 0) {
        // Another file system, or one without hard links (EXDEV, EPERM, ENOSYS, ...): the copy
        // either works or says what is really wrong.
        if (errno == EEXIST) throwErrno();
        return false;
    }
    platform::FileDescriptor copy = prepared.openFile(label, false, false);
    struct stat linked{};
    if (::fstat(copy.get(), &linked) != 0) throwErrno();
    // Private as a copy is, even one that fails its check: restore adopts only private ones.
    // Staged files are made private, so this rarely changes anything.
    if ((linked.st_mode & 07777) != 0600) {
        if (::fchmod(copy.get(), 0600) != 0 || ::fstat(copy.get(), &linked) != 0) throwErrno();
    }
    // Checked as a copy is, unless it is the very file read whole before, as it was then: the
    // name may have been swapped, or the file written, since.
    StagedStamp now = StagedStamp::fromStat(linked);
    const bool same = unchanged && now.device == input.verified->device && now.inode == input.verified->inode &&
                      now.size == input.verified->size && now.modifiedNs == input.verified->modifiedNs;
    if (!same) checkContent(input, copy.get());
    // Its time and mode are made durable with its name by the caller's one flush of "prepared";
    // the content already was.
    ZVRootedDirectory::stampModificationTime(copy.get(), input.modifiedTime);
    return true;
}

void RootedFileTransaction::copyStagedFile(const Input& input, const ZVRootedDirectory& prepared, const std::string& label) {
    auto [stagingFolder, stagedName] = staging_->openParentOf(stagedFilePath(input.path));
    if (linkStagedFile(input, *stagingFolder, stagedName, prepared, label)) return;
    platform::FileDescriptor staged = stagingFolder->openFile(stagedName, false, false);
    platform::FileDescriptor copy = prepared.openFile(label, true, false);
    auto cancelled = [this] { return callbacks_.cancelled && callbacks_.cancelled(); };
    if (cancelled()) throw ZVUserCancelledError();

    platform::Sha256 hash;
    std::vector<uint8_t>& chunk = copyBuffer();
    uint64_t total = 0;
    uint64_t writtenBack = 0;
    for (;;) {
        ssize_t count = ::read(staged.get(), chunk.data(), chunk.size());
        if (count < 0) {
            if (errno != EINTR) throwErrno();
            if (cancelled()) throw ZVUserCancelledError();
            continue;
        }
        if (count == 0) break;
        if (total + uint64_t(count) > input.size) throwPosix(ZVPosixCode::fileTooLarge);
        ZVByteView piece(chunk.data(), size_t(count));
        hash.update(piece);
        ZVRootedDirectory::writeAll(piece, copy.get());
        total += uint64_t(count);
        if (total - writtenBack >= kWriteBackBytes) {
            // Only starts write-back; durability still comes from the fsync below.
            (void)::sync_file_range(copy.get(), off_t(writtenBack), off_t(total - writtenBack), SYNC_FILE_RANGE_WRITE);
            writtenBack = total;
        }
        if (cancelled()) throw ZVUserCancelledError();
    }
    if (total != input.size || !digestMatches(hash.finish(), input.digest)) throwPosix(ZVPosixCode::badMessage);
    // Its time goes with its data under the one flush: moving it into place keeps it.
    ZVRootedDirectory::stampModificationTime(copy.get(), input.modifiedTime);
    // The copy's name is made durable by the caller's one flush of "prepared" for all copies.
    if (::fsync(copy.get()) != 0) throwErrno();
    copy.reset();  // the copy first, then the staged file
}

void RootedFileTransaction::checkCopy(const Input& input, const ZVRootedDirectory& prepared, const std::string& label) {
    platform::FileDescriptor copy = prepared.openFile(label, false, true);
    checkContent(input, copy.get());
    if (::fsync(copy.get()) != 0) throwErrno();
}

void RootedFileTransaction::install(const std::vector<Input>& inputs) {
    // A plan that was rolled back is finished, never installed again: its recorded copies may be
    // incomplete ones that restore kept only so that finish deletes them.
    if (std::any_of(plan_.items.begin(), plan_.items.end(),
                    [](const Item& item) { return item.phase == Phase::originalRestored; }))
        throwPosix(ZVPosixCode::invalidArgument);
    if (!staging_) throwPosix(ZVPosixCode::noEntry);
    // The transaction's folders are made without a flush each and recorded with the copies.
    // Until then restore adopts them, as it adopts copies, from the folder of the plan's name,
    // which no other plan can own.
    const bool foldersUnrecorded = !foldersRecorded();
    const InputsByPath inputByPath = inputsByPath(inputs);
    WorkDirectories work = openWorkDirectories(false);

    // Prepare: a checked private copy (or second name) of every staged file, a new folder for
    // every new folder; then "prepared" flushed once (and the transaction's folders when they are
    // new) and all of them recorded in one step. Until that step a copy is one restore adopts
    // from the folder, as it would a copy made just before a crash.
    std::vector<std::pair<size_t, ZVRootedIdentity>> made;
    for (size_t i = 0; i < plan_.items.size(); ++i) {
        const Item item = plan_.items[i];
        if ((item.directory && item.original) || item.prepared) continue;
        const std::string label = std::to_string(i);
        if (item.directory) {
            // Its name is made durable by the one flush of "prepared" below.
            work.prepared->openOrMakeChildUnflushed(label);
        } else {
            const Input* input = inputFor(inputByPath, item.path);
            if (!input) throwPosix(ZVPosixCode::invalidArgument);
            callBoundary("hash", item.path, false);
            copyStagedFile(*input, *work.prepared, label);
        }
        auto prepared = work.prepared->entryIdentity(label);
        if (!prepared) throwPosix(ZVPosixCode::stale);
        made.emplace_back(i, *prepared);
    }
    if (!made.empty()) work.prepared->sync();
    if (foldersUnrecorded) {
        work.transaction->sync();
        root_->sync();
    }
    if (made.size() == 1 && !foldersUnrecorded) {
        Item changed = plan_.items[made.front().first];
        changed.prepared = made.front().second;
        persistItems({{made.front().first, std::move(changed)}});
    } else if (!made.empty() || foldersUnrecorded) {
        Plan next = plan_;
        if (foldersUnrecorded) recordFolders(next, work);
        for (const auto& [index, identity] : made) next.items[index].prepared = identity;
        persistPlan(next);
    }

    // Back up and install, parents before children. An item with nothing to back up is not
    // recorded as backed up: restore tells where it stands from the folders alone. New files and
    // new folders placed one after another are moved in a batch: each folder the batch touched is
    // flushed once, then all are recorded as installed in one step. A new folder is placed,
    // flushed and recorded before anything moves into it: an item whose folder the open batch
    // placed closes that batch first.
    std::vector<size_t> placed;
    std::vector<ZVRootedDirectory::Pointer> touched;
    std::vector<ZVRootedIdentity> placedFolders;
    auto recordPlaced = [&] {
        if (placed.empty()) return;
        work.prepared->sync();
        for (const auto& folder : touched)
            if (folder->identity() != work.prepared->identity()) folder->sync();
        std::vector<std::pair<size_t, Item>> changed;
        for (size_t index : placed) {
            changed.emplace_back(index, plan_.items[index]);
            changed.back().second.phase = Phase::replacementInstalled;
        }
        persistItems(changed);
        placed.clear();
        touched.clear();
        placedFolders.clear();
    };
    // Moves an item's prepared copy to its place, checking both folders around the move.
    auto moveIn = [&](const Item& item, const std::string& label, const ZVRootedDirectory::Pointer& parent,
                      const std::string& leaf) {
        if (!item.prepared) throwPosix(ZVPosixCode::invalidArgument);
        callBoundary("install", item.path, true);
        ZVRootedDirectory::verifyAncestries(*work.prepared, *parent);
        expectEntry(*work.prepared, label, item.prepared);
        moveExclusive(*work.prepared, label, *parent, leaf);
        expectEntry(*parent, leaf, item.prepared);
        ZVRootedDirectory::verifyAncestries(*work.prepared, *parent);
    };
    for (size_t i = 0; i < plan_.items.size(); ++i) {
        const Item item = plan_.items[i];
        const std::string label = std::to_string(i);
        auto [parent, leaf] = root_->openParentOf(item.path);
        auto current = parent->entryIdentity(leaf);
        const bool keptFolder = item.directory && item.original;

        if (!current && !item.original) {
            if (std::find(placedFolders.begin(), placedFolders.end(), parent->identity()) != placedFolders.end())
                recordPlaced();
            moveIn(item, label, parent, leaf);
            placed.push_back(i);
            if (item.directory) placedFolders.push_back(*item.prepared);
            bool seen = false;
            for (const auto& folder : touched) seen = seen || folder->identity() == parent->identity();
            if (!seen) touched.push_back(parent);
            continue;
        }
        recordPlaced();

        if (keptFolder) {
            if (current != item.original) throwPosix(ZVPosixCode::stale);
        } else if (current) {
            if (item.original != current) throwPosix(ZVPosixCode::exists);
            callBoundary("backup", item.path, true);
            ZVRootedDirectory::verifyAncestries(*parent, *work.backup);
            expectEntry(*parent, leaf, item.original);
            moveExclusive(*parent, leaf, *work.backup, label);
            expectEntry(*work.backup, label, item.original);
            ZVRootedDirectory::verifyAncestries(*parent, *work.backup);
            syncBoth(*parent, *work.backup);
            setPhase(i, Phase::originalBackedUp);
        } else if (item.original) {
            throwPosix(ZVPosixCode::exists);
        }

        if (!keptFolder) {
            moveIn(item, label, parent, leaf);
            syncBoth(*work.prepared, *parent);
        }
        setPhase(i, Phase::replacementInstalled);
    }
    recordPlaced();

    // Folders' modification times, children before their folders (placing a child changes its
    // folder's); not recorded. Files got theirs on their copy. The folders are flushed a group at
    // a time after their times are set: the first flush of a group commits the file system's
    // journal for all of them, and the others then find nothing left to write.
    std::vector<platform::FileDescriptor> stamped;
    auto flushStamped = [&] {
        for (auto& folder : stamped)
            if (::fsync(folder.get()) != 0) throwErrno();
        stamped.clear();
    };
    for (size_t i = plan_.items.size(); i-- > 0;) {
        const Item& item = plan_.items[i];
        if (!item.directory) continue;
        const Input* input = inputFor(inputByPath, item.path);
        if (!input) continue;
        const auto& expected = item.directory && item.original ? item.original : item.prepared;
        if (!expected) continue;
        auto [parent, leaf] = root_->openParentOf(item.path);
        if (auto folder = parent->setModificationTime(leaf, *expected, input->modifiedTime); folder.valid())
            stamped.push_back(std::move(folder));
        if (stamped.size() >= kStampedFoldersPerFlush) flushStamped();
    }
    flushStamped();
}

void RootedFileTransaction::restore() {
    if (std::all_of(plan_.items.begin(), plan_.items.end(),
                    [](const Item& item) { return item.phase == Phase::originalRestored; }))
        return;

    if (!root_->entryIdentity(plan_.namespaceName)) {
        // The transaction folder was never made: nothing can have moved.
        for (const Item& item : plan_.items)
            if (item.phase != Phase::planned && item.phase != Phase::originalRestored) throwPosix(ZVPosixCode::stale);
        root_->verifyAncestry();
        for (const Item& item : plan_.items)
            if (root_->identityAtRelativePath(item.path) != item.original) throwPosix(ZVPosixCode::stale);
        root_->sync();
        Plan next = plan_;
        for (Item& item : next.items) item.phase = Phase::originalRestored;
        persistPlan(next);
        return;
    }

    WorkDirectories work = openWorkDirectories(true);
    const InputsByPath inputByPath = inputsByPath(inputs_);

    // Adopt copies made but not recorded, so that finish can delete them.
    for (size_t i = 0; i < plan_.items.size(); ++i) {
        const Item item = plan_.items[i];
        if (item.prepared) continue;
        const std::string label = std::to_string(i);
        auto seen = work.prepared->entryIdentity(label);
        if (!seen) continue;
        if (item.phase != Phase::planned || seen->isDirectory() != item.directory) throwPosix(ZVPosixCode::stale);
        bool complete = true;
        if (item.directory) {
            auto folder = work.prepared->openChild(label, false);
            if (!folder->listNames().empty()) throwPosix(ZVPosixCode::stale);
            folder->sync();
        } else {
            const Input* input = inputFor(inputByPath, item.path);
            if (!input) throwPosix(ZVPosixCode::invalidArgument);
            try {
                checkCopy(*input, *work.prepared, label);
            } catch (const ZVPosixError& error) {
                // A copy cut short by a cancellation, a refused staged file or a crash. Copies
                // are all made before anything at the destination moves, so this item is
                // untouched; recorded as restored, its copy is deleted by finish and can never
                // be installed.
                if (error.code() != ZVPosixCode::fileTooLarge && error.code() != ZVPosixCode::badMessage) throw;
                complete = false;
            }
        }
        work.prepared->sync();
        Item changed = plan_.items[i];
        changed.prepared = seen;
        if (!complete) changed.phase = Phase::originalRestored;
        persistItems({{i, std::move(changed)}});
    }

    // Roll back, children before their folders.
    for (size_t i = plan_.items.size(); i-- > 0;) {
        const Item item = plan_.items[i];
        if (item.phase == Phase::originalRestored) continue;
        const std::string label = std::to_string(i);
        ZVRootedDirectory::Pointer parent;
        std::string leaf;
        try {
            std::tie(parent, leaf) = root_->openParentOf(item.path);
        } catch (const ZVPosixError&) {
            parent = nullptr;
        }

        if (item.directory && item.original) {
            if (!parent || parent->entryIdentity(leaf) != item.original) throwPosix(ZVPosixCode::stale);
            setPhase(i, Phase::originalRestored);
            continue;
        }
        if (!parent) {
            if (item.phase != Phase::planned || item.original) throwPosix(ZVPosixCode::stale);
            setPhase(i, Phase::originalRestored);
            continue;
        }

        auto current = parent->entryIdentity(leaf);
        auto saved = work.backup->entryIdentity(label);
        if (!(current == item.original && !saved)) {
            if (current) {
                // The replacement is in place: take it back out to "prepared".
                if (!item.prepared || *current != *item.prepared) throwPosix(ZVPosixCode::exists);
                if (work.prepared->entryIdentity(label)) throwPosix(ZVPosixCode::stale);
                ZVRootedDirectory::verifyAncestries(*parent, *work.prepared);
                expectEntry(*parent, leaf, item.prepared);
                moveExclusive(*parent, leaf, *work.prepared, label);
                expectEntry(*work.prepared, label, item.prepared);
                ZVRootedDirectory::verifyAncestries(*parent, *work.prepared);
                syncBoth(*parent, *work.prepared);
            }
            if (!item.original) {
                if (saved) throwPosix(ZVPosixCode::stale);
            } else {
                if (saved != item.original) throwPosix(ZVPosixCode::stale);
                callBoundary("restore", item.path, false);
                ZVRootedDirectory::verifyAncestries(*work.backup, *parent);
                expectEntry(*work.backup, label, item.original);
                moveExclusive(*work.backup, label, *parent, leaf);
                expectEntry(*parent, leaf, item.original);
                ZVRootedDirectory::verifyAncestries(*work.backup, *parent);
                syncBoth(*work.backup, *parent);
            }
        }
        parent->sync();
        work.backup->sync();
        work.prepared->sync();
        setPhase(i, Phase::originalRestored);
    }
}

}  // namespace corvessa
