// The transaction plan and its items are written straight into binary property lists; these
// cases hold them to the bytes the property-list tree gives through libplist, and read them back
// through libplist.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files/storage/RootedFileTransaction.h"
#include "platform/PropertyList.h"

namespace corvessa {
namespace {

using platform::PropertyList;
using Plan = RootedFileTransaction::Plan;
using Item = RootedFileTransaction::Item;
using Phase = RootedFileTransaction::Phase;

ZVRootedIdentity identity(int32_t device, uint64_t inode, uint16_t kind) { return {device, inode, kind}; }

PropertyList identityTree(const ZVRootedIdentity& id) {
    PropertyList tree = PropertyList::dictionary();
    tree.set("device", PropertyList::integer(id.device));
    tree.set("inode", PropertyList::unsignedInteger(id.inode));
    tree.set("kind", PropertyList::unsignedInteger(id.kind));
    return tree;
}

PropertyList itemTree(const Item& item) {
    PropertyList entry = PropertyList::dictionary();
    entry.set("path", PropertyList::string(item.path));
    if (item.original) entry.set("original", identityTree(*item.original));
    entry.set("directory", PropertyList::boolean(item.directory));
    if (item.prepared) entry.set("prepared", identityTree(*item.prepared));
    entry.set("phase", PropertyList::integer(int64_t(item.phase)));
    return entry;
}

// The plan as a tree, encoded by libplist: the reference.
ZVBytes treeBytes(const Plan& plan) {
    PropertyList root = PropertyList::dictionary();
    root.set("version", PropertyList::integer(plan.version));
    root.set("namespace", PropertyList::string(plan.namespaceName));
    root.set("root", identityTree(plan.root));
    if (plan.transaction) root.set("transaction", identityTree(*plan.transaction));
    if (plan.preparedDirectory) root.set("preparedDirectory", identityTree(*plan.preparedDirectory));
    if (plan.backupDirectory) root.set("backupDirectory", identityTree(*plan.backupDirectory));
    PropertyList::Array items;
    for (const Item& item : plan.items) items.push_back(itemTree(item));
    root.set("items", PropertyList::array(std::move(items)));
    return root.encodeBinary();
}

Plan basePlan() {
    Plan plan;
    plan.namespaceName = ".zelvane-transaction-0123456789abcdef";
    plan.root = identity(2049, 131073, ZVRootedIdentity::directoryKind);
    return plan;
}

// Many items with every optional part, so that references and offsets need more than a byte.
Plan largePlan(size_t count) {
    Plan plan = basePlan();
    plan.transaction = identity(2049, 900, ZVRootedIdentity::directoryKind);
    plan.preparedDirectory = identity(2049, 901, ZVRootedIdentity::directoryKind);
    plan.backupDirectory = identity(2049, 902, ZVRootedIdentity::directoryKind);
    for (size_t i = 0; i < count; ++i) {
        Item item;
        item.path = "folder-" + std::to_string(i % 7) + "/file number " + std::to_string(i) + ".bin";
        item.directory = i % 5 == 0;
        if (i % 3 != 0) item.original = identity(2049, 5000 + i, ZVRootedIdentity::fileKind);
        if (i % 2 == 0) item.prepared = identity(2049, 70000 + i, ZVRootedIdentity::fileKind);
        item.phase = Phase(i % 4);
        plan.items.push_back(item);
    }
    return plan;
}

struct Case {
    const char* name;
    Plan plan;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    all.push_back({"no items", basePlan()});

    Plan one = basePlan();
    one.items.push_back(Item{"a", std::nullopt, false, std::nullopt, Phase::planned});
    all.push_back({"one bare item", one});

    Plan shared = basePlan();
    // Values met again are written once: the version and a phase, two equal identities, a path
    // equal to the namespace, a device equal to an inode.
    shared.transaction = identity(1, 1, ZVRootedIdentity::directoryKind);
    shared.items.push_back(Item{shared.namespaceName, identity(1, 1, ZVRootedIdentity::directoryKind), true,
                                identity(1, 1, ZVRootedIdentity::directoryKind), Phase::originalBackedUp});
    shared.items.push_back(Item{"version", identity(1, 2, ZVRootedIdentity::fileKind), false, std::nullopt,
                                Phase::originalBackedUp});
    all.push_back({"shared values", shared});

    Plan extremes = basePlan();
    extremes.root = identity(-1, 0, 0);
    extremes.items.push_back(Item{"big", identity(INT32_MIN, UINT64_MAX, 65535), false,
                                  identity(INT32_MAX, uint64_t(1) << 63, 1), Phase::originalRestored});
    extremes.items.push_back(Item{"sizes", identity(255, 256, 65535), false, identity(65536, 4294967295u, 256),
                                  Phase::replacementInstalled});
    extremes.items.push_back(Item{"wider", identity(4096, 4294967296u, 0), false, std::nullopt, Phase::planned});
    all.push_back({"integer widths and signs", extremes});

    Plan text = basePlan();
    text.items.push_back(Item{"fourteen chars", std::nullopt, false, std::nullopt, Phase::planned});
    text.items.push_back(Item{"fifteen chars!!", std::nullopt, false, std::nullopt, Phase::planned});
    text.items.push_back(Item{std::string(300, 'x'), std::nullopt, false, std::nullopt, Phase::planned});
    text.items.push_back(Item{"caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.txt", std::nullopt, false, std::nullopt, Phase::planned});
    text.items.push_back(Item{"\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80 smile", std::nullopt, false, std::nullopt,
                              Phase::planned});
    text.items.push_back(Item{std::string(20, 'y') + "\xc3\xa9", std::nullopt, false, std::nullopt, Phase::planned});
    all.push_back({"ASCII, long and non-ASCII paths", text});

    all.push_back({"fourteen items", largePlan(14)});
    all.push_back({"fifteen items", largePlan(15)});
    all.push_back({"references wider than a byte", largePlan(40)});
    all.push_back({"offsets wider than two bytes", largePlan(3000)});
    return all;
}

TEST(RootedPlanEncoding, TheDirectBytesAreTheTreeBytesAndReadBackTheSame) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const ZVBytes direct = c.plan.encode();
        const ZVBytes tree = treeBytes(c.plan);
        const auto differ = std::mismatch(direct.begin(), direct.end(), tree.begin(), tree.end());
        EXPECT_TRUE(differ.first == direct.end() && differ.second == tree.end())
            << "first difference at byte " << (differ.first - direct.begin()) << " of " << direct.size() << " and "
            << tree.size();
        EXPECT_EQ(Plan::decode(direct), c.plan);
        // A single item, as a commit's step stores it.
        for (const Item& item : c.plan.items) {
            EXPECT_EQ(Plan::encodeItem(item), itemTree(item).encodeBinary()) << item.path;
            EXPECT_EQ(Plan::decodeItem(Plan::encodeItem(item)), item) << item.path;
        }
    }
}

TEST(RootedPlanEncoding, PathsThatAreNotUtf8OrHoldAZeroAreHandledAsTheTreeHandlesThem) {
    Plan malformed = basePlan();
    malformed.items.push_back(Item{"bad \xff byte", std::nullopt, false, std::nullopt, Phase::planned});
    EXPECT_EQ(malformed.encode(), treeBytes(malformed));
    EXPECT_EQ(Plan::encodeItem(malformed.items.front()), itemTree(malformed.items.front()).encodeBinary());

    Plan zero = basePlan();
    zero.items.push_back(Item{std::string("a\0b", 3), std::nullopt, false, std::nullopt, Phase::planned});
    EXPECT_THROW(zero.encode(), platform::PropertyListError);
}

}  // namespace
}  // namespace corvessa
