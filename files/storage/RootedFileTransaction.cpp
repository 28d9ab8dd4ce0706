#include "files/storage/RootedFileTransaction.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "platform/BinaryPropertyListWriter.h"
#include "platform/PropertyList.h"

namespace corvessa {

using platform::PropertyList;

namespace {

size_t depthOf(std::string_view path) {
    size_t depth = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) ++depth;
        start = slash + 1;
    }
    return depth;
}

void setOptionalIdentity(PropertyList& dictionary, const char* key, const std::optional<ZVRootedIdentity>& identity) {
    if (identity) dictionary.set(key, identity->toPropertyList());
}

std::optional<ZVRootedIdentity> optionalIdentity(const PropertyList& dictionary, const char* key) {
    if (const PropertyList* value = dictionary.find(key)) return ZVRootedIdentity::fromPropertyList(*value);
    return std::nullopt;
}

void writeOptionalIdentity(platform::BinaryPropertyListWriter& writer, std::string_view key,
                           const std::optional<ZVRootedIdentity>& identity) {
    if (!identity) return;
    writer.key(key);
    writer.beginDictionary();
    writer.key("device");
    writer.integer(uint64_t(int64_t(identity->device)));
    writer.key("inode");
    writer.integer(identity->inode);
    writer.key("kind");
    writer.integer(identity->kind);
    writer.endDictionary();
}

// Keys in byte order, as the tree keeps them.
void writeItem(platform::BinaryPropertyListWriter& writer, const RootedFileTransaction::Item& item) {
    writer.beginDictionary();
    writer.key("directory");
    writer.boolean(item.directory);
    writeOptionalIdentity(writer, "original", item.original);
    writer.key("path");
    writer.string(item.path);
    writer.key("phase");
    writer.integer(uint64_t(int64_t(item.phase)));
    writeOptionalIdentity(writer, "prepared", item.prepared);
    writer.endDictionary();
}

PropertyList itemDictionary(const RootedFileTransaction::Item& item) {
    PropertyList entry = PropertyList::dictionary();
    entry.set("path", PropertyList::string(item.path));
    setOptionalIdentity(entry, "original", item.original);
    entry.set("directory", PropertyList::boolean(item.directory));
    setOptionalIdentity(entry, "prepared", item.prepared);
    entry.set("phase", PropertyList::integer(int64_t(item.phase)));
    return entry;
}

ZVBytes encodeAsTree(const RootedFileTransaction::Plan& plan) {
    PropertyList dictionary = PropertyList::dictionary();
    dictionary.set("version", PropertyList::integer(plan.version));
    dictionary.set("namespace", PropertyList::string(plan.namespaceName));
    dictionary.set("root", plan.root.toPropertyList());
    setOptionalIdentity(dictionary, "transaction", plan.transaction);
    setOptionalIdentity(dictionary, "preparedDirectory", plan.preparedDirectory);
    setOptionalIdentity(dictionary, "backupDirectory", plan.backupDirectory);
    PropertyList::Array encodedItems;
    encodedItems.reserve(plan.items.size());
    for (const auto& item : plan.items) encodedItems.push_back(itemDictionary(item));
    dictionary.set("items", PropertyList::array(std::move(encodedItems)));
    return dictionary.encodeBinary();
}

// The item index a label names: its canonical decimal text only.
std::optional<size_t> itemIndexOfLabel(const std::string& label, size_t itemCount) {
    if (label.empty() || label.size() > 5 || !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    size_t index = std::stoul(label);
    if (index >= itemCount || std::to_string(index) != label) return std::nullopt;
    return index;
}

}  // namespace

ZVBytes RootedFileTransaction::Plan::encode() const {
    // Written whole after every step, so straight from the fields rather than through a tree.
    // Keys go in byte order, as the tree keeps them, so both give the same bytes.
    try {
        platform::BinaryPropertyListWriter writer;
        writer.beginDictionary();
        writeOptionalIdentity(writer, "backupDirectory", backupDirectory);
        writer.key("items");
        writer.beginArray();
        for (const Item& item : items) writeItem(writer, item);
        writer.endArray();
        writer.key("namespace");
        writer.string(namespaceName);
        writeOptionalIdentity(writer, "preparedDirectory", preparedDirectory);
        writeOptionalIdentity(writer, "root", root);
        writeOptionalIdentity(writer, "transaction", transaction);
        writer.key("version");
        writer.integer(uint64_t(version));
        writer.endDictionary();
        return writer.finish();
    } catch (const platform::PropertyListError&) {
        // Text that is not UTF-8: the tree decides how it is stored, or refuses it.
        return encodeAsTree(*this);
    }
}

ZVBytes RootedFileTransaction::Plan::encodeItem(const Item& item) {
    // One for each placed item of a commit: straight from the fields too, with the same bytes.
    try {
        platform::BinaryPropertyListWriter writer;
        writeItem(writer, item);
        return writer.finish();
    } catch (const platform::PropertyListError&) {
        return itemDictionary(item).encodeBinary();
    }
}

namespace {

RootedFileTransaction::Item itemFrom(const PropertyList& entry) {
    int64_t phase = entry.at("phase").asInt64();
    if (phase < 0 || phase > 3) throw platform::PropertyListError("phase out of range");
    return RootedFileTransaction::Item{
        .path = entry.at("path").asString(),
        .original = optionalIdentity(entry, "original"),
        .directory = entry.at("directory").asBoolean(),
        .prepared = optionalIdentity(entry, "prepared"),
        .phase = RootedFileTransaction::Phase(phase),
    };
}

}  // namespace

RootedFileTransaction::Item RootedFileTransaction::Plan::decodeItem(ZVByteView bytes) {
    return itemFrom(PropertyList::decodeBinary(bytes));
}

RootedFileTransaction::Plan RootedFileTransaction::Plan::decode(ZVByteView bytes) {
    PropertyList value = PropertyList::decodeBinary(bytes);
    Plan plan;
    plan.version = value.at("version").asInt64();
    plan.namespaceName = value.at("namespace").asString();
    plan.root = ZVRootedIdentity::fromPropertyList(value.at("root"));
    plan.transaction = optionalIdentity(value, "transaction");
    plan.preparedDirectory = optionalIdentity(value, "preparedDirectory");
    plan.backupDirectory = optionalIdentity(value, "backupDirectory");
    for (const PropertyList& entry : value.at("items").asArray()) plan.items.push_back(itemFrom(entry));
    return plan;
}

std::vector<RootedFileTransaction::Input> RootedFileTransaction::sortInputsByDepth(std::vector<Input> inputs) {
    std::stable_sort(inputs.begin(), inputs.end(),
                     [](const Input& a, const Input& b) { return depthOf(a.path) < depthOf(b.path); });
    return inputs;
}

RootedFileTransaction::RootedFileTransaction(ZVRootedDirectory::Pointer root, ZVRootedDirectory::Pointer staging,
                                             std::string namespaceName, std::vector<Input> inputs,
                                             const std::vector<ZVRootedApproval>& approvals,
                                             std::optional<ZVBytes> storedPlan, Callbacks callbacks)
    : root_(std::move(root)), staging_(std::move(staging)), callbacks_(std::move(callbacks)), inputs_(std::move(inputs)) {
    singleRootedComponent(namespaceName);

    if (storedPlan) {
        Plan stored = Plan::decode(*storedPlan);
        std::set<std::string> paths;
        bool acceptable = stored.version == 1 && stored.namespaceName == namespaceName &&
                          stored.root == root_->identity() && stored.items.size() <= maximumItems;
        for (const Item& item : stored.items) {
            if (!acceptable) break;
            acceptable = paths.insert(item.path).second;
            try {
                splitRootedPathComponents(item.path);
            } catch (const ZVPosixError&) {
                acceptable = false;
            }
        }
        if (!acceptable) throwPosix(ZVPosixCode::invalidArgument);
        plan_ = std::move(stored);
        return;
    }

    // A folder of this name is another transaction's, or this one's from a plan that was lost.
    if (root_->entryIdentity(namespaceName)) throwPosix(ZVPosixCode::stale);

    std::map<std::string, const ZVRootedApproval*, std::less<>> approvalByPath;
    for (const auto& approval : approvals)
        if (!approvalByPath.emplace(approval.path, &approval).second) throwPosix(ZVPosixCode::invalidArgument);

    std::vector<Item> items;
    std::map<std::string, size_t, std::less<>> planned;
    for (const Input& input : sortInputsByDepth(inputs_)) {
        auto components = splitRootedPathComponents(input.path);
        std::string prefix;
        for (size_t i = 0; i < components.size(); ++i) {
            prefix += (i ? "/" : "") + components[i];
            const bool mustBeFolder = i + 1 < components.size() || input.directory;
            if (auto it = planned.find(prefix); it != planned.end()) {
                // One path cannot be a file for one input and a folder for another.
                if (mustBeFolder && !items[it->second].directory) throwPosix(ZVPosixCode::invalidArgument);
                continue;
            }
            auto approval = approvalByPath.find(prefix);
            if (approval == approvalByPath.end()) throwPosix(ZVPosixCode::stale);
            const auto& original = approval->second->original;
            if (original && original->isDirectory() != mustBeFolder) throwPosix(ZVPosixCode::exists);
            auto now = root_->identityAtRelativePath(prefix);
            if (now != original) throwPosix(ZVPosixCode::exists);
            planned.emplace(prefix, items.size());
            items.push_back(Item{prefix, original, mustBeFolder, std::nullopt, Phase::planned});
            if (items.size() > maximumItems) throwPosix(ZVPosixCode::fileTooLarge);
        }
    }

    Plan fresh;
    fresh.version = 1;
    fresh.namespaceName = std::move(namespaceName);
    fresh.root = root_->identity();
    fresh.items = std::move(items);
    persistPlan(fresh);
}

void RootedFileTransaction::persistPlan(const Plan& next) {
    ZVBytes encoded = next.encode();
    if (!callbacks_.persist || !callbacks_.persist(encoded)) throwPosix(ZVPosixCode::io);
    plan_ = next;
}

void RootedFileTransaction::setPhase(size_t index, Phase phase) {
    Item changed = plan_.items[index];
    changed.phase = phase;
    persistItems({{index, std::move(changed)}});
}

void RootedFileTransaction::persistItems(const std::vector<std::pair<size_t, Item>>& changed) {
    if (!callbacks_.persistItems) {
        Plan next = plan_;
        for (const auto& [index, item] : changed) next.items[index] = item;
        persistPlan(next);
        return;
    }
    const Plan before = plan_;
    std::vector<size_t> indexes;
    for (const auto& [index, item] : changed) {
        plan_.items[index] = item;
        indexes.push_back(index);
    }
    bool stored = false;
    try {
        stored = callbacks_.persistItems(plan_, indexes);
    } catch (...) {
        plan_ = before;
        throw;
    }
    if (!stored) {
        plan_ = before;
        throwPosix(ZVPosixCode::io);
    }
}

RootedFileTransaction::WorkDirectories RootedFileTransaction::openWorkDirectories(bool record) {
    auto open = [record](const ZVRootedDirectory::Pointer& parent, const std::string& name,
                         const std::optional<ZVRootedIdentity>& recorded) {
        auto folder = record ? parent->openChild(name, true) : parent->openOrMakeChildUnflushed(name);
        if (recorded && *recorded != folder->identity()) throwPosix(ZVPosixCode::stale);
        return folder;
    };
    WorkDirectories work;
    work.transaction = open(root_, plan_.namespaceName, plan_.transaction);
    work.prepared = open(work.transaction, "prepared", plan_.preparedDirectory);
    work.backup = open(work.transaction, "backup", plan_.backupDirectory);
    if (record && !foldersRecorded()) {
        Plan next = plan_;
        recordFolders(next, work);
        work.transaction->sync();
        work.prepared->sync();
        work.backup->sync();
        root_->sync();
        persistPlan(next);
    }
    return work;
}

bool RootedFileTransaction::foldersRecorded() const {
    return plan_.transaction && plan_.preparedDirectory && plan_.backupDirectory;
}

void RootedFileTransaction::recordFolders(Plan& plan, const WorkDirectories& work) {
    plan.transaction = work.transaction->identity();
    plan.preparedDirectory = work.prepared->identity();
    plan.backupDirectory = work.backup->identity();
}

RootedFileTransaction::InputsByPath RootedFileTransaction::inputsByPath(const std::vector<Input>& inputs) {
    InputsByPath byPath;
    byPath.reserve(inputs.size());
    // The first input of a path wins, as a search from the front would find it.
    for (const Input& input : inputs) byPath.emplace(input.path, &input);
    return byPath;
}

const RootedFileTransaction::Input* RootedFileTransaction::inputFor(const InputsByPath& inputs, const std::string& path) {
    auto found = inputs.find(path);
    return found == inputs.end() ? nullptr : found->second;
}

void RootedFileTransaction::callBoundary(std::string_view step, const std::string& path, bool beforeMutation) {
    if (!callbacks_.boundary) return;
    try {
        callbacks_.boundary(step, path);
    } catch (...) {
        if (beforeMutation) throw BoundaryFailure(std::current_exception());
        throw;
    }
}

void RootedFileTransaction::finish(bool committed) {
    const Phase required = committed ? Phase::replacementInstalled : Phase::originalRestored;
    // A commit keeps the originals in "backup" until every replacement is in place: deleting
    // them after a partial install would lose the items that were not replaced.
    if (!std::all_of(plan_.items.begin(), plan_.items.end(), [&](const Item& item) { return item.phase == required; }))
        throwPosix(ZVPosixCode::invalidArgument);
    if (!callbacks_.retirement) throwPosix(ZVPosixCode::invalidArgument);
    // A retirement writes nothing until it deletes something: only copies and originals left
    // in the folders go through it.
    auto retirement = callbacks_.retirement(root_);
    retirement->sweep();

    if (root_->entryIdentity(plan_.namespaceName)) {
        auto transaction = root_->openChild(plan_.namespaceName, false);
        if (!plan_.transaction || *plan_.transaction != transaction->identity()) throwPosix(ZVPosixCode::stale);
        std::vector<ZVRootedDirectory::Pointer> removed;
        retireFolderContents(*retirement, transaction, "prepared", plan_.preparedDirectory, true, removed);
        retireFolderContents(*retirement, transaction, "backup", plan_.backupDirectory, false, removed);
        // Emptied of everything of ours, the folders themselves are removed directly: removing
        // an empty folder cannot delete anything, and a folder someone put something in stays
        // (ENOTEMPTY).
        root_->removeEmptyFolderUnflushed(plan_.namespaceName, transaction->identity());
        removed.push_back(std::move(transaction));
        ZVRootedDirectory::releaseRemoved(std::move(removed));
    }
    // A removal a crash could undo would leave the folder to the next plan of this name, which
    // refuses it: the removal is durable before the caller forgets the plan. Until then a crash
    // leaves some of the empty folders, which finishing again removes.
    root_->sync();
}

void RootedFileTransaction::retireFolderContents(ZVRootedRetirement& retirement,
                                                 const ZVRootedDirectory::Pointer& transaction, const char* name,
                                                 const std::optional<ZVRootedIdentity>& recorded, bool prepared,
                                                 std::vector<ZVRootedDirectory::Pointer>& removed) {
    auto seen = transaction->entryIdentity(name);
    if (!seen) return;
    if (!recorded || *recorded != *seen) throwPosix(ZVPosixCode::stale);
    auto folder = transaction->openChild(name, false);
    for (const std::string& label : folder->listNames()) {
        auto index = itemIndexOfLabel(label, plan_.items.size());
        if (!index) throwPosix(ZVPosixCode::invalidArgument);
        auto entry = folder->entryIdentity(label);
        if (!entry) throwPosix(ZVPosixCode::invalidArgument);
        const Item& item = plan_.items[*index];
        const auto& expected = prepared ? item.prepared : item.original;
        if (!expected || *expected != *entry) throwPosix(ZVPosixCode::stale);
        retirement.retireEntry(folder, label, *entry, false);
    }
    transaction->removeEmptyFolderUnflushed(name, folder->identity());
    removed.push_back(std::move(folder));
}

}  // namespace corvessa
