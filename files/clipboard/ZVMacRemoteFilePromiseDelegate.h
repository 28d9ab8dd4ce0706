#pragma once
// A remote item offered to a local drop target as a file promise: the name is promised at once,
// and the item is fetched from the host only when the target names the place it wants it. The
// fetch lands in a private staging folder and is then moved, never overwriting, to that place.
// Exactly one answer reaches each request that gets past the cancelled check, and onFinish runs
// once.
//
// The name comes from the peer: it must be one safe component, else no promise is offered.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "files/transfer/ZVMacTransferProgress.h"
#include "platform/DispatchQueue.h"

namespace corvessa {

// An answer of a promise that failed: the promise's own errors carry errorNumber 0 and one of
// the texts below; file errors carry their POSIX error number and its text.
struct ZVFilePromiseError {
    static constexpr const char* domain = "Corvessa.FilePromise";
    int errorNumber = 0;
    std::string text;
    friend bool operator==(const ZVFilePromiseError&, const ZVFilePromiseError&) = default;
};

inline constexpr const char* kPromiseCancelledText = "The Finder drag was cancelled.";
inline constexpr const char* kPromiseNotAcceptedText = "The remote host did not accept the file request.";
inline constexpr const char* kPromiseItemCountText = "The remote drag returned an unexpected item count.";
inline constexpr const char* kPromiseNotMaterializedText =
    "The remote drag did not materialize the promised staging item.";

// What fetches a remote item: the controller's file bridge (a fetch without move).
class ZVMacRemoteFileFetching {
public:
    using Completion = std::function<void(const ZVFetchResult& result)>;
    virtual ~ZVMacRemoteFileFetching() = default;
    // True when the fetch request went out; the completion follows later.
    virtual bool fetchRemoteItems(const std::vector<std::string>& paths, const std::string& destination,
                                  Completion completion) = 0;
};

class ZVMacFileBridge;
// The controller's file bridge as the fetcher: a fetch of the items, copied, not moved.
std::shared_ptr<ZVMacRemoteFileFetching> makeBridgeRemoteFileFetcher(std::weak_ptr<ZVMacFileBridge> bridge);

// One component a peer may name: non-empty, at most 255 bytes, no "/", no byte below 0x20,
// not "." or "..".
bool isSafePromisedName(const std::string& name);

class ZVMacRemoteFilePromiseDelegate : public std::enable_shared_from_this<ZVMacRemoteFilePromiseDelegate> {
public:
    using Completion = std::function<void(const std::optional<ZVFilePromiseError>& error)>;

    // None when the promised name is not safe. stagingDirectory empty: $TMPDIR (or /tmp) +
    // "CorvessaFilePromises/" + a new UUID.
    static std::shared_ptr<ZVMacRemoteFilePromiseDelegate> make(std::string remotePath, std::string promisedName,
                                                                 std::shared_ptr<ZVMacRemoteFileFetching> fetcher,
                                                                 std::string stagingDirectory = {});

    const std::string& fileName() const { return promisedName_; }
    const std::string& stagingDirectory() const { return stagingDirectory_; }
    // The target's request: fetch into staging, then move to destination. Runs on the
    // delegate's own serial queue; the completion is called from there or from the fetch's.
    void writePromise(const std::string& destination, Completion completion);

    // A drag that ended with nothing taken: a promise no target asked for finishes unused (true);
    // one whose fetch started is left to finish on its own.
    bool finishIfUnused();

    // Set by the owner: called once, after the answer, when the promise finished.
    std::function<void(ZVMacRemoteFilePromiseDelegate&)> onFinish;

private:
    ZVMacRemoteFilePromiseDelegate(std::string remotePath, std::string promisedName,
                                   std::shared_ptr<ZVMacRemoteFileFetching> fetcher, std::string stagingDirectory);
    void write(const std::string& destination, const Completion& completion);
    void moveStagedItem(const ZVFetchResult& result, const std::string& destination, const Completion& completion);
    void finish(const std::optional<ZVFilePromiseError>& error, const Completion& completion);
    void removeStagingDirectory();

    const std::string remotePath_;
    const std::string promisedName_;
    const std::shared_ptr<ZVMacRemoteFileFetching> fetcher_;
    const std::string stagingDirectory_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    std::mutex finishLock_;
    bool finished_ = false;
    bool materializationStarted_ = false;
};

// The receiving side inside this program (the file panel's local pane): asks the provider for
// its promised file in a local folder.
void receivePromisedFile(const std::shared_ptr<ZVMacRemoteFilePromiseDelegate>& provider, const std::string& folder,
                         ZVMacRemoteFilePromiseDelegate::Completion completion);

}  // namespace corvessa
