#pragma once
// A registry of the file bridge: values by the registry key of a transfer, each operation under
// the registry's own lock, which is the innermost lock of the bridge. Values are handed out as
// copies, so callers iterate a snapshot without the lock.
#include <cstdint>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvessa {

template <class Value>
class ZVMacTransferRegistry {
public:
    std::optional<Value> lookup(const std::string& key) const {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        return found->second.value;
    }
    bool contains(const std::string& key) const {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_.count(key) != 0;
    }
    // Inserts or replaces; a replaced value keeps its place in the order of arrival.
    void insert(const std::string& key, Value value) {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = entries_.find(key);
        if (found != entries_.end()) {
            found->second.value = std::move(value);
            return;
        }
        entries_.emplace(key, Slot{std::move(value), nextArrival_++});
    }
    // Inserts, first dropping the oldest entries while the registry holds more than limit - 1
    // others, so it never holds more than limit.
    void insertEvictingOldest(const std::string& key, Value value, size_t limit) {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.erase(key);
        while (!entries_.empty() && entries_.size() >= limit) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.arrival < oldest->second.arrival) oldest = it;
            entries_.erase(oldest);
        }
        entries_.emplace(key, Slot{std::move(value), nextArrival_++});
    }
    std::optional<Value> remove(const std::string& key) {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        Value value = std::move(found->second.value);
        entries_.erase(found);
        return value;
    }
    void removeAll() {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.clear();
    }
    // Every value, emptying the registry.
    std::vector<std::pair<std::string, Value>> takeAll() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::pair<std::string, Value>> all;
        for (auto& [key, slot] : entries_) all.emplace_back(key, std::move(slot.value));
        entries_.clear();
        return all;
    }
    // Copies of the values in the order they arrived.
    std::vector<Value> snapshot() const {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<const Slot*> slots;
        for (const auto& [key, slot] : entries_) slots.push_back(&slot);
        std::sort(slots.begin(), slots.end(), [](const Slot* a, const Slot* b) { return a->arrival < b->arrival; });
        std::vector<Value> values;
        values.reserve(slots.size());
        for (const Slot* slot : slots) values.push_back(slot->value);
        return values;
    }
    std::vector<std::pair<std::string, Value>> entries() const {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::pair<std::string, Value>> all;
        for (const auto& [key, slot] : entries_) all.emplace_back(key, slot.value);
        return all;
    }
    size_t size() const {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_.size();
    }

private:
    struct Slot {
        Value value;
        uint64_t arrival = 0;
    };
    mutable std::mutex lock_;
    std::map<std::string, Slot> entries_;
    uint64_t nextArrival_ = 0;
};

}  // namespace corvessa
