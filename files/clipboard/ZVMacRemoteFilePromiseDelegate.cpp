#include "files/clipboard/ZVMacRemoteFilePromiseDelegate.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "files/storage/ZVMacFileSystem.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "platform/FileSystem.h"
#include "platform/Uuid.h"

namespace corvessa {

namespace {

ZVFilePromiseError ownError(const char* text) { return ZVFilePromiseError{0, text}; }
ZVFilePromiseError fileError(int error) { return ZVFilePromiseError{error, std::strerror(error)}; }

std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool itemExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string defaultStagingDirectory() {
    const char* temporary = std::getenv("TMPDIR");
    std::string base = temporary && temporary[0] == '/' ? temporary : "/tmp";
    return standardizedPath(base + "/CorvessaFilePromises/" + platform::newUuidText());
}

class BridgeRemoteFileFetcher final : public ZVMacRemoteFileFetching {
public:
    explicit BridgeRemoteFileFetcher(std::weak_ptr<ZVMacFileBridge> bridge) : bridge_(std::move(bridge)) {}
    bool fetchRemoteItems(const std::vector<std::string>& paths, const std::string& destination,
                          Completion completion) override {
        auto bridge = bridge_.lock();
        return bridge && bridge->requestRemoteItem(paths, destination, false, std::move(completion)).has_value();
    }

private:
    std::weak_ptr<ZVMacFileBridge> bridge_;
};

}  // namespace

std::shared_ptr<ZVMacRemoteFileFetching> makeBridgeRemoteFileFetcher(std::weak_ptr<ZVMacFileBridge> bridge) {
    return std::make_shared<BridgeRemoteFileFetcher>(std::move(bridge));
}

bool isSafePromisedName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == '/') return false;
    return true;
}

std::shared_ptr<ZVMacRemoteFilePromiseDelegate> ZVMacRemoteFilePromiseDelegate::make(
    std::string remotePath, std::string promisedName, std::shared_ptr<ZVMacRemoteFileFetching> fetcher,
    std::string stagingDirectory) {
    if (!isSafePromisedName(promisedName) || !fetcher) return nullptr;
    if (stagingDirectory.empty()) stagingDirectory = defaultStagingDirectory();
    return std::shared_ptr<ZVMacRemoteFilePromiseDelegate>(new ZVMacRemoteFilePromiseDelegate(
        std::move(remotePath), std::move(promisedName), std::move(fetcher), standardizedPath(stagingDirectory)));
}

ZVMacRemoteFilePromiseDelegate::ZVMacRemoteFilePromiseDelegate(std::string remotePath, std::string promisedName,
                                                               std::shared_ptr<ZVMacRemoteFileFetching> fetcher,
                                                               std::string stagingDirectory)
    : remotePath_(std::move(remotePath)),
      promisedName_(std::move(promisedName)),
      fetcher_(std::move(fetcher)),
      stagingDirectory_(std::move(stagingDirectory)),
      queue_(platform::DispatchQueue::serial("com.corvessa.file-promise")) {}

void ZVMacRemoteFilePromiseDelegate::writePromise(const std::string& destination, Completion completion) {
    queue_->async([self = shared_from_this(), destination, completion = std::move(completion)] {
        self->write(destination, completion);
    });
}

void ZVMacRemoteFilePromiseDelegate::write(const std::string& destination, const Completion& completion) {
    {
        std::unique_lock<std::mutex> held(finishLock_);
        if (finished_) {
            held.unlock();
            completion(ownError(kPromiseCancelledText));
            return;
        }
        materializationStarted_ = true;
    }
    const std::string target = standardizedPath(destination);
    auto fail = [&](const ZVFilePromiseError& error) {
        removeStagingDirectory();
        finish(error, completion);
    };
    // The target names a place for exactly the promised item, on this machine.
    if (target.empty() || target[0] != '/' || lastComponent(target) != promisedName_) return fail(fileError(EINVAL));
    if (int error = platform::makeFolders(parentOf(target))) return fail(fileError(error));
    // A promise that finished meanwhile, in this program or another, removes the shared parent
    // once it is empty: between the parent's creation (or finding it there) and this promise's
    // folder in it, the parent can be gone again. Its own folder, once made, keeps the parent.
    int stagingError = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        stagingError = platform::makeFolders(stagingDirectory_);
        if (stagingError != ENOENT && stagingError != EEXIST) break;
    }
    if (stagingError) return fail(fileError(stagingError));
    if (itemExists(target)) return fail(fileError(EEXIST));
    std::weak_ptr<ZVMacRemoteFilePromiseDelegate> weak = weak_from_this();
    bool sent = fetcher_->fetchRemoteItems({remotePath_}, stagingDirectory_,
                                           [weak, target, completion](const ZVFetchResult& result) {
                                               if (auto self = weak.lock()) self->moveStagedItem(result, target, completion);
                                           });
    if (!sent) fail(ownError(kPromiseNotAcceptedText));
}

void ZVMacRemoteFilePromiseDelegate::moveStagedItem(const ZVFetchResult& result, const std::string& destination,
                                                    const Completion& completion) {
    std::optional<ZVFilePromiseError> error;
    if (auto failure = std::get_if<ZVFileTransferError>(&result)) {
        error = ZVFilePromiseError{0, failure->message};
    } else {
        const auto& paths = std::get<std::vector<std::string>>(result);
        if (paths.size() != 1) {
            error = ownError(kPromiseItemCountText);
        } else {
            const std::string staged = standardizedPath(paths[0]);
            if (parentOf(staged) != stagingDirectory_ || lastComponent(staged) != promisedName_ || !itemExists(staged)) {
                error = ownError(kPromiseNotMaterializedText);
            } else if (int moved = platform::moveItemNoReplace(staged, destination)) {
                // Something appeared at the destination meanwhile: it stays untouched.
                error = fileError(moved);
            }
        }
    }
    removeStagingDirectory();
    finish(error, completion);
}

bool ZVMacRemoteFilePromiseDelegate::finishIfUnused() {
    {
        std::lock_guard<std::mutex> guard(finishLock_);
        if (finished_ || materializationStarted_) return false;
        finished_ = true;
    }
    if (onFinish) onFinish(*this);
    return true;
}

void ZVMacRemoteFilePromiseDelegate::finish(const std::optional<ZVFilePromiseError>& error,
                                            const Completion& completion) {
    {
        std::lock_guard<std::mutex> guard(finishLock_);
        if (finished_) return;
        finished_ = true;
    }
    completion(error);
    if (onFinish) onFinish(*this);
}

void ZVMacRemoteFilePromiseDelegate::removeStagingDirectory() {
    platform::removeItem(stagingDirectory_);
    // The shared parent goes too once no other promise uses it.
    std::vector<std::string> names;
    std::string parent = parentOf(stagingDirectory_);
    if (lastComponent(parent) == "CorvessaFilePromises" && platform::listFolderNames(parent, names) == 0 &&
        names.empty())
        ::rmdir(parent.c_str());
}

void receivePromisedFile(const std::shared_ptr<ZVMacRemoteFilePromiseDelegate>& provider, const std::string& folder,
                         ZVMacRemoteFilePromiseDelegate::Completion completion) {
    provider->writePromise((folder == "/" ? "" : folder) + "/" + provider->fileName(), std::move(completion));
}

}  // namespace corvessa
