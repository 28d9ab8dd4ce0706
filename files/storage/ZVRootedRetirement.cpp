#include "files/storage/ZVRootedRetirement.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "platform/FileSystem.h"
#include "platform/Uuid.h"

namespace corvessa {

using platform::PropertyList;

namespace {

PropertyList bindingToPropertyList(const ZVRootedRetirement::Binding& binding) {
    PropertyList dictionary = PropertyList::dictionary();
    dictionary.set("path", PropertyList::string(binding.path));
    dictionary.set("ancestry", identityListToPropertyList(binding.ancestry));
    return dictionary;
}

ZVRootedRetirement::Binding bindingFromPropertyList(const PropertyList& value) {
    return {value.at("path").asString(), identityListFromPropertyList(value.at("ancestry"))};
}

std::string newNamespaceName() { return std::string(ZVRootedRetirement::namespacePrefix) + platform::newUuidText(); }

void syncDescriptor(int fd) {
    if (::fsync(fd) != 0) throwErrno();
}

}  // namespace

ZVBytes ZVRootedRetirement::State::encode() const {
    PropertyList dictionary = PropertyList::dictionary();
    dictionary.set("version", PropertyList::integer(version));
    dictionary.set("root", bindingToPropertyList(root));
    dictionary.set("namespace", PropertyList::string(namespaceName));
    if (identity) dictionary.set("identity", identity->toPropertyList());
    PropertyList reserved = PropertyList::dictionary();
    for (const auto& [key, reservation] : reservations) {
        PropertyList item = PropertyList::dictionary();
        item.set("source", bindingToPropertyList(reservation.source));
        item.set("name", PropertyList::string(reservation.name));
        item.set("identity", reservation.identity.toPropertyList());
        item.set("recursive", PropertyList::boolean(reservation.recursive));
        reserved.set(key, std::move(item));
    }
    dictionary.set("reservations", std::move(reserved));
    PropertyList::Array orphanNames;
    for (const auto& orphan : orphans) orphanNames.push_back(PropertyList::string(orphan));
    dictionary.set("orphans", PropertyList::array(std::move(orphanNames)));
    return dictionary.encodeBinary();
}

ZVRootedRetirement::State ZVRootedRetirement::State::decode(ZVByteView bytes) {
    PropertyList value = PropertyList::decodeBinary(bytes);
    State state;
    state.version = value.at("version").asInt64();
    state.root = bindingFromPropertyList(value.at("root"));
    state.namespaceName = value.at("namespace").asString();
    if (const PropertyList* identity = value.find("identity"))
        state.identity = ZVRootedIdentity::fromPropertyList(*identity);
    for (const auto& [key, item] : value.at("reservations").asDictionary()) {
        state.reservations.emplace(key, Reservation{
                                            .source = bindingFromPropertyList(item.at("source")),
                                            .name = item.at("name").asString(),
                                            .identity = ZVRootedIdentity::fromPropertyList(item.at("identity")),
                                            .recursive = item.at("recursive").asBoolean(),
                                        });
    }
    for (const auto& orphan : value.at("orphans").asArray()) state.orphans.push_back(orphan.asString());
    return state;
}

ZVRootedRetirement::ZVRootedRetirement(ZVRootedDirectory::Pointer root, Load load, Persist persist,
                                       AcquireLease acquireLease)
    : root_(std::move(root)), load_(std::move(load)), persist_(std::move(persist)), acquireLease_(std::move(acquireLease)) {
    std::lock_guard lock(rootedLock());
    auto lease = acquireLease_();
    attach(load_(), false);
}

ZVRootedRetirement::~ZVRootedRetirement() {
    try {
        release();
    } catch (const std::exception&) {
        // The namespace stays as it is; the next retirement of this root uses or gives it up.
    }
}

void ZVRootedRetirement::attach(std::optional<ZVBytes> stored, bool make) {
    const Binding rootBinding = bindingOf(*root_);
    directory_.reset();
    std::optional<State> decoded;
    if (stored) {
        decoded = State::decode(*stored);
        if (decoded->version != 1) throwPosix(ZVPosixCode::stale);
        // A state of a root that was moved or replaced: its reservations are given up.
        if (decoded->root != rootBinding) decoded.reset();
    }
    // A namespace that was given up or never recorded as made has nothing reserved.
    if (decoded && !decoded->identity && !decoded->reservations.empty()) throwPosix(ZVPosixCode::stale);

    if (decoded && decoded->identity) {
        State taken = std::move(*decoded);
        const bool orphansChanged = removeEmptyOrphans(taken);
        checkNamespaceName(taken.namespaceName);
        state_ = std::move(taken);
        if (orphansChanged) persistState(state_);
        directory_ = root_->openChild(state_.namespaceName, false);
        if (directory_->identity() != *state_.identity) throwPosix(ZVPosixCode::stale);
    } else if (!make) {
        // No namespace in use: none is made, and nothing stored, until an entry is retired. What
        // earlier ones left goes once empty; the stored state keeps naming it until a new
        // namespace is recorded.
        State fresh;
        fresh.root = rootBinding;
        fresh.namespaceName = newNamespaceName();
        state_ = decoded ? std::move(*decoded) : std::move(fresh);
        if (decoded) removeLeftNamespaces(state_);
        return;
    } else {
        State taken;
        if (decoded) {
            // A namespace that was given up or never recorded as made: it goes once empty.
            taken = std::move(*decoded);
            taken.orphans.push_back(taken.namespaceName);
            taken.namespaceName = newNamespaceName();
            removeEmptyOrphans(taken);
            if (taken.orphans.size() > maximumOrphans) throwPosix(ZVPosixCode::stale);
        } else {
            taken.root = rootBinding;
            taken.namespaceName = newNamespaceName();
        }
        checkNamespaceName(taken.namespaceName);
        state_ = std::move(taken);
        persistState(state_);
        if (root_->entryIdentity(state_.namespaceName)) throwPosix(ZVPosixCode::exists);
        directory_ = root_->makeDirectory(state_.namespaceName);
        State recorded = state_;
        recorded.identity = directory_->identity();
        persistState(recorded);
    }

    struct stat status{};
    if (::fstat(directory_->descriptor(), &status) != 0 || status.st_uid != ::geteuid() ||
        (status.st_mode & 0777) != 0700)
        throwPosix(ZVPosixCode::notPermitted);
    directory_->verifyAncestry();
}

bool ZVRootedRetirement::isNamespaceName(const std::string& name) {
    return name.rfind(namespacePrefix, 0) == 0 && splitRootedPathComponents(name).size() == 1;
}

void ZVRootedRetirement::checkNamespaceName(const std::string& name) {
    if (!isNamespaceName(name)) throwPosix(ZVPosixCode::invalidArgument);
}

bool ZVRootedRetirement::removeEmptyOrphans(State& state) const {
    // Only an empty folder goes (rmdir fails on anything else); a name that is gone is dropped,
    // one that stays is tried again next time.
    const size_t before = state.orphans.size();
    std::erase_if(state.orphans, [&](const std::string& name) {
        if (!isNamespaceName(name)) return false;
        return ::unlinkat(root_->descriptor(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    });
    if (state.orphans.size() == before) return false;
    syncDescriptor(root_->descriptor());
    return true;
}

void ZVRootedRetirement::removeLeftNamespaces(const State& state) const {
    // The orphans and the namespace given up (or never recorded), each only when empty; nothing
    // is stored, since a name that is gone is dropped when a namespace is next made.
    std::vector<std::string> names = state.orphans;
    if (!state.identity) names.push_back(state.namespaceName);
    bool removed = false;
    for (const std::string& name : names) {
        if (!isNamespaceName(name)) continue;
        removed = ::unlinkat(root_->descriptor(), name.c_str(), AT_REMOVEDIR) == 0 || removed;
    }
    if (removed) syncDescriptor(root_->descriptor());
}

void ZVRootedRetirement::release() {
    std::lock_guard lock(rootedLock());
    if (!directory_) return;  // never made or used one
    auto lease = acquireLease_();
    reloadState();
    if (!directory_ || !state_.reservations.empty() || !directory_->listNames().empty()) return;
    // Given up before it goes: a crash after the removal never leaves a state naming a folder
    // that is gone, and one before it leaves an orphan the next retirement removes.
    State givenUp = state_;
    givenUp.identity.reset();
    persistState(givenUp);
    if (root_->entryIdentity(state_.namespaceName) != directory_->identity()) return;
    if (::unlinkat(root_->descriptor(), state_.namespaceName.c_str(), AT_REMOVEDIR) == 0)
        syncDescriptor(root_->descriptor());
}

ZVRootedRetirement::Binding ZVRootedRetirement::bindingOf(const ZVRootedDirectory& folder) const {
    return {folder.path(), folder.ancestry()};
}

void ZVRootedRetirement::reloadState() {
    root_->verifyAncestry();
    auto stored = load_();
    // A state lost while this retirement used its namespace stops it.
    if (directory_ && !stored) throwPosix(ZVPosixCode::stale);
    std::optional<State> decoded;
    if (stored) decoded = State::decode(*stored);
    if (!directory_ || (decoded->version == 1 && decoded->root == bindingOf(*root_) &&
                        (decoded->namespaceName != state_.namespaceName || !decoded->identity))) {
        // None in use here yet, or another retirement of this root gave ours up or made a new
        // one: take what is stored now.
        attach(std::move(stored), false);
        if (!directory_) return;  // no namespace in use: nothing is reserved
        decoded = state_;
    }
    directory_->verifyAncestry();
    if (decoded->version != 1 || decoded->root != bindingOf(*root_) || decoded->namespaceName != state_.namespaceName ||
        decoded->identity != directory_->identity() || decoded->reservations.size() > maximumReservations)
        throwPosix(ZVPosixCode::stale);
    for (const auto& [key, reservation] : decoded->reservations) {
        if (!platform::parseUuid(key)) throwPosix(ZVPosixCode::invalidArgument);
        singleRootedComponent(reservation.name);
    }
    state_ = std::move(*decoded);
}

void ZVRootedRetirement::persistState(const State& next) {
    persist_(next.encode());
    state_ = next;
}

void ZVRootedRetirement::retireEntry(const ZVRootedDirectory::Pointer& folder, std::string_view name,
                                     const ZVRootedIdentity& expected, bool recursive) {
    std::lock_guard lock(rootedLock());
    auto lease = acquireLease_();
    reloadState();

    std::string component = singleRootedComponent(name);
    folder->verifyAncestry();
    if (folder->entryIdentity(component) != expected) throwPosix(ZVPosixCode::stale);
    if (!directory_) attach(load_(), true);  // the first entry retired makes the namespace

    const std::string key = platform::newUuidText();
    State reserved = state_;
    reserved.reservations.emplace(key, Reservation{bindingOf(*folder), component, expected, recursive});
    persistState(reserved);
    // From here on the retirement is recorded: whatever an error or a crash leaves behind, the
    // next sweep resolves.

    if (int error = platform::renameNoReplace(folder->descriptor(), component, directory_->descriptor(), key))
        throw posixErrorFromErrno(error);
    if (directory_->entryIdentity(key) != expected) {
        platform::renameNoReplace(directory_->descriptor(), key, folder->descriptor(), component);
        folder->sync();
        directory_->sync();
        throwPosix(ZVPosixCode::stale);
    }
    folder->verifyAncestry();
    directory_->verifyAncestry();
    folder->sync();
    directory_->sync();
    directory_->removeEntry(key, expected, recursive);

    State resolved = state_;
    resolved.reservations.erase(key);
    persistState(resolved);
}

void ZVRootedRetirement::sweep() {
    std::lock_guard lock(rootedLock());
    auto lease = acquireLease_();
    reloadState();
    if (!directory_) return;

    // Only reserved names are touched: anything else in the namespace folder is not ours to
    // delete and stays where it is.
    const auto reservations = state_.reservations;  // ascending by key text
    for (const auto& [key, reservation] : reservations) {
        try {
            resolveReservation(key, reservation);
        } catch (const ZVPosixError&) {
            continue;  // stays reserved; the next sweep tries again
        }
        State resolved = state_;
        resolved.reservations.erase(key);
        persistState(resolved);
    }
}

void ZVRootedRetirement::resolveReservation(const std::string& key, const Reservation& reservation) {
    auto source = ZVRootedDirectory::openAbsolutePath(reservation.source.path, false);
    if (source->ancestry() != reservation.source.ancestry) throwPosix(ZVPosixCode::stale);
    auto seen = directory_->entryIdentity(key);
    if (seen && *seen != reservation.identity) throwPosix(ZVPosixCode::stale);
    syncDescriptor(source->descriptor());
    syncDescriptor(directory_->descriptor());
    if (seen) directory_->removeEntry(key, reservation.identity, reservation.recursive);
}

}  // namespace corvessa
