#pragma once
// A destination, a staging folder and a journal in a temporary directory, for the commit
// transaction's tests and its crash tests.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StorageTestSupport.h"
#include "files/storage/RootedFileTransaction.h"
#include "files/storage/ZVMacTransferJournal.h"

namespace corvessa::testing {

// Everything below the destination that a user would see: each entry's identity and, for files,
// its bytes. The retirement's namespace folder is left out (it stays, empty, by design).
struct DestinationSnapshot {
    std::map<std::string, std::pair<ZVRootedIdentity, std::string>> entries;
    friend bool operator==(const DestinationSnapshot&, const DestinationSnapshot&) = default;
};
DestinationSnapshot snapshotOf(const std::filesystem::path& destination);
std::ostream& operator<<(std::ostream& out, const DestinationSnapshot& snapshot);

// Names in the destination's top level that begin with the prefix.
std::vector<std::string> topLevelNamesWithPrefix(const std::filesystem::path& destination, const std::string& prefix);
// True when every retirement namespace folder in the destination is empty.
bool retirementNamespacesEmpty(const std::filesystem::path& destination);

class TransactionFixture {
public:
    static constexpr const char* kNamespace = ".zelvane-transaction-5D1C";

    explicit TransactionFixture(const std::filesystem::path& base);
    // With the staging folder below stagingBase, which may be on another file system.
    TransactionFixture(const std::filesystem::path& base, const std::filesystem::path& stagingBase);

    const std::filesystem::path& destination() const { return destination_; }
    const std::filesystem::path& stagingPath() const { return staging_; }
    std::shared_ptr<ZVMacTransferJournal> makeJournal() const;

    // Writes the staged ".part" file and gives the input that describes it.
    RootedFileTransaction::Input stage(const std::string& path, const std::string& content, uint64_t modifiedTime = 0);
    static RootedFileTransaction::Input folder(const std::string& path, uint64_t modifiedTime = 0);
    // One approval per path prefix of every input, with what is there now.
    std::vector<ZVRootedApproval> approvalsFor(const std::vector<RootedFileTransaction::Input>& inputs) const;

    ZVRootedDirectory::Pointer openDestination() const;
    ZVRootedDirectory::Pointer openStaging() const;

    // The standard scene: a file that is replaced, a new file, and a new folder with a file.
    void prepareScene();
    std::vector<RootedFileTransaction::Input> sceneInputs;

private:
    std::filesystem::path base_;
    std::filesystem::path destination_;
    std::filesystem::path staging_;
};

}  // namespace corvessa::testing
