#include "platform/ThreadDictionary.h"

#include <unordered_map>

namespace corvessa::platform {

namespace {
std::unordered_map<std::string, std::any>& entries() {
    thread_local std::unordered_map<std::string, std::any> map;
    return map;
}
}  // namespace

void ThreadDictionary::set(const std::string& key, std::any value) { entries()[key] = std::move(value); }

const std::any* ThreadDictionary::get(const std::string& key) {
    auto& map = entries();
    auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

void ThreadDictionary::remove(const std::string& key) { entries().erase(key); }

ThreadDictionary::Scoped::Scoped(std::string key, std::any value) : key_(std::move(key)) {
    auto& map = entries();
    auto found = map.find(key_);
    hadPrevious_ = found != map.end();
    if (hadPrevious_) {
        previous_ = std::move(found->second);
        found->second = std::move(value);
    } else {
        map.emplace(key_, std::move(value));
    }
}

ThreadDictionary::Scoped::~Scoped() {
    if (hadPrevious_) {
        entries()[key_] = std::move(previous_);
    } else {
        entries().erase(key_);
    }
}

}  // namespace corvessa::platform
