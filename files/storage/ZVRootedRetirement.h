#pragma once
// Deletes entries of a rooted folder in recorded steps, so that an interrupted deletion is
// finished or dropped by a later sweep and only an entry with the expected identity is ever
// deleted: the entry is reserved in a durable state, moved by an exclusive rename into a
// private namespace folder (".zelvane-retired-" and a UUID) of the same root under a new UUID,
// checked there and only then deleted.
//
// The owner decides where the state lives through three closures: load (the stored state or
// none), persist (replace it; throws when nothing was stored) and acquireLease (a lease that
// serialises the work across processes). Within the process every retirement serialises on
// rootedLock, always taken before the lease.
//
// The namespace folder lives only as long as some record needs it: it is made (and the state
// first stored) when an entry is retired and no namespace is in use, so a retirement that finds
// nothing to do writes nothing; when the last retirement object that used it goes and nothing
// is reserved, the state first gives the namespace up and the folder is then removed if it is
// empty. A later retirement records the given-up name as
// an orphan and removes orphans once they are empty, so a crash between the two steps leaves
// nothing behind for long; a folder someone put something in is never deleted.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"
#include "files/storage/ZVRootedDirectory.h"
#include "files/storage/ZVRootedIdentity.h"
#include "files/storage/ZVRootedLease.h"

namespace corvessa {

class ZVRootedRetirement {
public:
    using Load = std::function<std::optional<ZVBytes>()>;
    using Persist = std::function<void(const ZVBytes&)>;
    using AcquireLease = std::function<std::unique_ptr<ZVRootedLease>()>;

    static constexpr std::string_view namespacePrefix = ".zelvane-retired-";
    static constexpr size_t maximumOrphans = 8192;
    static constexpr size_t maximumReservations = 32768;

    struct Binding {
        std::string path;
        std::vector<ZVRootedIdentity> ancestry;  // outermost first
        friend bool operator==(const Binding&, const Binding&) = default;
    };
    struct Reservation {
        Binding source;
        std::string name;
        ZVRootedIdentity identity;
        bool recursive = false;
        friend bool operator==(const Reservation&, const Reservation&) = default;
    };
    struct State {
        int64_t version = 1;
        Binding root;
        std::string namespaceName;
        std::optional<ZVRootedIdentity> identity;
        std::map<std::string, Reservation> reservations;  // by UUID text
        std::vector<std::string> orphans;

        ZVBytes encode() const;
        // Strict: every key but "identity" is required; throws PropertyListError.
        static State decode(ZVByteView bytes);
        friend bool operator==(const State&, const State&) = default;
    };

    // Attaches to the root's namespace folder when the stored state names one in use; else
    // makes none until retireEntry needs it.
    ZVRootedRetirement(ZVRootedDirectory::Pointer root, Load load, Persist persist, AcquireLease acquireLease);
    // Gives the namespace up and removes its folder when nothing is reserved and it is empty.
    ~ZVRootedRetirement();
    ZVRootedRetirement(const ZVRootedRetirement&) = delete;
    ZVRootedRetirement& operator=(const ZVRootedRetirement&) = delete;

    // Deletes the entry (a folder with its content when recursive) if it has the expected
    // identity; ESTALE, with nothing recorded, when it does not.
    void retireEntry(const ZVRootedDirectory::Pointer& folder, std::string_view name, const ZVRootedIdentity& expected,
                     bool recursive);
    // Finishes or drops what earlier retirements left. A reservation that cannot be resolved
    // now stays for the next sweep; names in the namespace folder without a reservation are
    // left alone.
    void sweep();

    const ZVRootedDirectory::Pointer& root() const { return root_; }
    // The namespace folder; null while none is in use.
    const ZVRootedDirectory::Pointer& directory() const { return directory_; }
    const State& state() const { return state_; }

private:
    Binding bindingOf(const ZVRootedDirectory& folder) const;
    // Opens the namespace in use, or with make makes a new one when none is.
    void attach(std::optional<ZVBytes> stored, bool make);
    static bool isNamespaceName(const std::string& name);
    static void checkNamespaceName(const std::string& name);
    bool removeEmptyOrphans(State& state) const;
    void removeLeftNamespaces(const State& state) const;
    void release();
    void reloadState();
    void persistState(const State& next);
    void resolveReservation(const std::string& key, const Reservation& reservation);

    ZVRootedDirectory::Pointer root_;
    ZVRootedDirectory::Pointer directory_;
    Load load_;
    Persist persist_;
    AcquireLease acquireLease_;
    State state_;
};

}  // namespace corvessa
