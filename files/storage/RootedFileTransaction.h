#pragma once
// Puts received items, staged as ".part" files in a staging folder, into their places below a
// destination root so that a crash or a refusal at any point leaves the old state, or the new
// one, recoverable, and never a half-written file in place.
//
// The plan names every path the items need, parents first. It is handed to persist before
// anything on disk changes and again after each step is durable: a checked private copy of
// each staged file in "prepared" (a second name of the flushed staged file where both folders
// share a file system; all copies recorded at once, with the transaction's folders),
// each replaced original moved to "backup", each copy moved into place (new files and folders
// placed one after another recorded after one flush of each folder they went into, a folder
// recorded before anything goes into it). restore rolls back
// from any recorded or unrecorded point; finish deletes the copies or originals left through a
// retirement, then the emptied folders, and flushes the root once. The transaction folder
// (namespace) holds "prepared" and "backup"; an item's copy and its saved original are both
// named by the item's index.
//
//   RootedFileTransaction transaction(root, staging, ".zelvane-transaction-KEY", inputs, approvals,
//                                     storedPlan, callbacks);
//   transaction.install(inputs);   // after a BoundaryFailure or a restart: restore() instead
//   transaction.finish(true);      // after a rollback: finish(false)
//
// One thread at a time; other processes are detected by identity checks, not excluded.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "common/Bytes.h"
#include "files/storage/ZVRootedApproval.h"
#include "files/storage/ZVRootedDirectory.h"
#include "files/storage/ZVRootedIdentity.h"
#include "files/storage/ZVRootedRetirement.h"

namespace corvessa {

class RootedFileTransaction {
public:
    static constexpr size_t maximumItems = 8192;

    // A staged file as it stood when its caller read it whole and found its digest.
    struct StagedStamp {
        uint64_t device = 0, inode = 0, size = 0;
        int64_t modifiedNs = 0, changedNs = 0;
        static StagedStamp fromStat(const struct stat& status);
        friend bool operator==(const StagedStamp&, const StagedStamp&) = default;
    };

    struct Input {
        std::string path;  // relative below the root and below the staging folder
        bool directory = false;
        uint64_t size = 0;
        ZVBytes digest;  // SHA-256 of the staged file
        uint64_t modifiedTime = 0;  // Windows file time
        // Where the staged file still stands as it did then (nothing written, renamed or
        // changed since), its second name is not read through again.
        std::optional<StagedStamp> verified;
    };

    enum class Phase : int64_t { planned = 0, originalBackedUp = 1, replacementInstalled = 2, originalRestored = 3 };

    struct Item {
        std::string path;
        std::optional<ZVRootedIdentity> original;
        bool directory = false;
        std::optional<ZVRootedIdentity> prepared;
        Phase phase = Phase::planned;
        friend bool operator==(const Item&, const Item&) = default;
    };

    struct Plan {
        int64_t version = 1;
        std::string namespaceName;
        ZVRootedIdentity root;
        std::optional<ZVRootedIdentity> transaction;
        std::optional<ZVRootedIdentity> preparedDirectory;
        std::optional<ZVRootedIdentity> backupDirectory;
        std::vector<Item> items;

        // A binary property list; optional identities are left out when absent.
        ZVBytes encode() const;
        // Strict; throws PropertyListError.
        static Plan decode(ZVByteView bytes);
        // One item as the plan's list holds it, a dictionary of its own; decodeItem is as strict.
        static ZVBytes encodeItem(const Item& item);
        static Item decodeItem(ZVByteView bytes);
        friend bool operator==(const Plan&, const Plan&) = default;
    };

    // The boundary callback refused a "backup" or "install" step before the item was touched.
    class BoundaryFailure : public std::runtime_error {
    public:
        explicit BoundaryFailure(std::exception_ptr inner)
            : std::runtime_error("refused before the change"), inner_(std::move(inner)) {}
        // The error the callback raised.
        const std::exception_ptr& inner() const { return inner_; }

    private:
        std::exception_ptr inner_;
    };

    struct Callbacks {
        // Stores an encoded plan durably; true only once it is stored.
        std::function<bool(const ZVBytes&)> persist;
        // When given, a step that changes a few items only (one, or a batch of placed files) is
        // stored through this instead: told the plan after the step and the changed items'
        // indexes, ascending, so that a commit of many items need not encode and store the whole
        // plan again at each step. True only once all of them are stored; a crash may store a
        // first part of them.
        std::function<bool(const Plan& plan, const std::vector<size_t>& items)> persistItems;
        // Asked before "hash", "backup", "install" and "restore" steps with the item's path; a
        // throw stops the step.
        std::function<void(std::string_view step, const std::string& path)> boundary;
        // Asked while staged files are copied.
        std::function<bool()> cancelled;
        // The retirement that deletes left-overs under the root; asked once per finish.
        std::function<std::shared_ptr<ZVRootedRetirement>(const ZVRootedDirectory::Pointer& root)> retirement;
    };

    // Resumes a stored plan, or plans afresh against the approvals and persists the plan before
    // anything on disk changes.
    RootedFileTransaction(ZVRootedDirectory::Pointer root, ZVRootedDirectory::Pointer staging, std::string namespaceName,
                          std::vector<Input> inputs, const std::vector<ZVRootedApproval>& approvals,
                          std::optional<ZVBytes> storedPlan, Callbacks callbacks);

    void install(const std::vector<Input>& inputs);
    void restore();
    // Deletes the transaction's folders and what is left in them: the saved originals after a
    // commit (every item installed), the copies not installed after a rollback (every item
    // restored); EINVAL otherwise. Durable when it returns; finishing again after an
    // interruption completes it.
    void finish(bool committed);

    const Plan& plan() const { return plan_; }

    // Stable sort by the number of path components.
    static std::vector<Input> sortInputsByDepth(std::vector<Input> inputs);

private:
    struct WorkDirectories {
        ZVRootedDirectory::Pointer transaction;
        ZVRootedDirectory::Pointer prepared;
        ZVRootedDirectory::Pointer backup;
    };

    void persistPlan(const Plan& next);
    // Opens the transaction's folders, making those missing. With record, what it made is
    // flushed and the folders are recorded at once; else the caller flushes and records them
    // with its first step.
    WorkDirectories openWorkDirectories(bool record);
    bool foldersRecorded() const;
    static void recordFolders(Plan& plan, const WorkDirectories& work);
    // The inputs by path, looked up once per item: a search of the list for each item would
    // cost a commit of many files the square of their number.
    using InputsByPath = std::unordered_map<std::string_view, const Input*>;
    static InputsByPath inputsByPath(const std::vector<Input>& inputs);
    static const Input* inputFor(const InputsByPath& inputs, const std::string& path);
    void callBoundary(std::string_view step, const std::string& path, bool beforeMutation);
    std::vector<uint8_t>& copyBuffer();
    void copyStagedFile(const Input& input, const ZVRootedDirectory& prepared, const std::string& label);
    // False where the staged file cannot have a second name there.
    bool linkStagedFile(const Input& input, const ZVRootedDirectory& stagingFolder, const std::string& stagedName,
                        const ZVRootedDirectory& prepared, const std::string& label);
    // Reads the file to its end: it must have the input's size and digest.
    void checkContent(const Input& input, int file);
    void checkCopy(const Input& input, const ZVRootedDirectory& prepared, const std::string& label);
    void setPhase(size_t index, Phase phase);
    // The items changed, stored through persistItems (or the whole plan through persist); the
    // plan stays as it was unless they are stored.
    void persistItems(const std::vector<std::pair<size_t, Item>>& changed);
    // Retires what is in the folder, then removes it, handing its hold to removed.
    void retireFolderContents(ZVRootedRetirement& retirement, const ZVRootedDirectory::Pointer& transaction,
                              const char* name, const std::optional<ZVRootedIdentity>& recorded, bool prepared,
                              std::vector<ZVRootedDirectory::Pointer>& removed);

    ZVRootedDirectory::Pointer root_;
    ZVRootedDirectory::Pointer staging_;
    Callbacks callbacks_;
    std::vector<Input> inputs_;
    Plan plan_;
    std::vector<uint8_t> copyBuffer_;
};

}  // namespace corvessa
