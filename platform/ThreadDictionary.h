#pragma once
// The calling thread's own dictionary: values keyed by text that code deeper in the same call
// chain can look up without being handed them. Each thread sees only its own entries.
#include <any>
#include <string>

namespace corvessa::platform {

class ThreadDictionary {
public:
    static void set(const std::string& key, std::any value);
    // The value under key on this thread, or null.
    static const std::any* get(const std::string& key);
    // The value under key when it holds a T, else null.
    template <class T>
    static const T* find(const std::string& key) {
        const std::any* value = get(key);
        return value ? std::any_cast<T>(value) : nullptr;
    }
    static void remove(const std::string& key);

    // Installs a value for the guard's lifetime; on leaving (also by an exception) puts back what
    // the key held before, or removes it.
    class Scoped {
    public:
        Scoped(std::string key, std::any value);
        ~Scoped();
        Scoped(const Scoped&) = delete;
        Scoped& operator=(const Scoped&) = delete;

    private:
        std::string key_;
        std::any previous_;
        bool hadPrevious_;
    };
};

}  // namespace corvessa::platform
