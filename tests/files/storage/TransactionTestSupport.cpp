#include "files/storage/ZVRootedPaths.h"
#include "TransactionTestSupport.h"

#include <set>

#include "platform/Crypto.h"

namespace corvessa::testing {

namespace fs = std::filesystem;

DestinationSnapshot snapshotOf(const fs::path& destination) {
    DestinationSnapshot snapshot;
    for (auto it = fs::recursive_directory_iterator(destination); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = fs::relative(it->path(), destination).string();
        if (relative.rfind(".zelvane-retired-", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        std::string content = it->is_regular_file() ? readFile(it->path()) : std::string("<folder>");
        snapshot.entries.emplace(relative, std::make_pair(*identityOf(it->path()), content));
    }
    return snapshot;
}

std::ostream& operator<<(std::ostream& out, const DestinationSnapshot& snapshot) {
    for (const auto& [path, entry] : snapshot.entries)
        out << "\n  " << path << " #" << entry.first.inode << " " << entry.second.substr(0, 24);
    return out;
}

std::vector<std::string> topLevelNamesWithPrefix(const fs::path& destination, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(destination)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

bool retirementNamespacesEmpty(const fs::path& destination) {
    if (!fs::exists(destination)) return true;
    for (const auto& name : topLevelNamesWithPrefix(destination, ".zelvane-retired-"))
        if (!fs::is_empty(destination / name)) return false;
    return true;
}

TransactionFixture::TransactionFixture(const fs::path& base) : TransactionFixture(base, base) {}

TransactionFixture::TransactionFixture(const fs::path& base, const fs::path& stagingBase)
    : base_(base), destination_(base / "destination"), staging_(stagingBase / "staging") {
    fs::create_directories(destination_);
    fs::create_directories(staging_);
    fs::create_directories(base_ / "journal");
}

std::shared_ptr<ZVMacTransferJournal> TransactionFixture::makeJournal() const {
    return ZVMacTransferJournal::create((base_ / "journal/resume").string(), (base_ / "journal/keys/journal.key").string());
}

RootedFileTransaction::Input TransactionFixture::stage(const std::string& path, const std::string& content,
                                                       uint64_t modifiedTime) {
    fs::create_directories((staging_ / stagedFilePath(path)).parent_path());
    writeFile(staging_ / stagedFilePath(path), content);
    auto digest = platform::sha256(bytesOf(content));
    return RootedFileTransaction::Input{path, false, content.size(), ZVBytes(digest.begin(), digest.end()), modifiedTime,
                                        std::nullopt};
}

RootedFileTransaction::Input TransactionFixture::folder(const std::string& path, uint64_t modifiedTime) {
    return RootedFileTransaction::Input{path, true, 0, {}, modifiedTime, std::nullopt};
}

std::vector<ZVRootedApproval> TransactionFixture::approvalsFor(const std::vector<RootedFileTransaction::Input>& inputs) const {
    std::vector<ZVRootedApproval> approvals;
    std::set<std::string> seen;
    for (const auto& input : inputs) {
        std::string prefix;
        size_t start = 0;
        for (;;) {
            size_t slash = input.path.find('/', start);
            prefix = input.path.substr(0, slash);
            if (seen.insert(prefix).second) approvals.push_back({prefix, identityOf(destination_ / prefix)});
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    return approvals;
}

ZVRootedDirectory::Pointer TransactionFixture::openDestination() const {
    return ZVRootedDirectory::openAbsolutePath(destination_.string(), false);
}

ZVRootedDirectory::Pointer TransactionFixture::openStaging() const {
    return ZVRootedDirectory::openAbsolutePath(staging_.string(), false);
}

void TransactionFixture::prepareScene() {
    writeFile(destination_ / "keep.txt", "the original");
    fs::create_directories(destination_ / "docs");
    writeFile(destination_ / "docs/untouched.txt", "untouched");
    sceneInputs = {
        stage("keep.txt", "the replacement", 132539328000000000ull),
        stage("new.txt", "a new file"),
        folder("dir", 132539328000000000ull),
        stage("dir/inner.txt", std::string(300000, 'i')),  // more than one copy chunk
    };
}

}  // namespace corvessa::testing
