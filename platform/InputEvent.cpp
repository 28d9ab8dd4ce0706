#include "platform/InputEventType.h"

#include <map>

namespace corvessa::platform {

uint64_t keyCodeExtraFlags(uint16_t keyCode) {
    static const std::map<uint16_t, uint64_t> table = [] {
        std::map<uint16_t, uint64_t> flags;
        for (uint16_t arrow : {123, 124, 125, 126}) flags[arrow] = ModifierFlag::function | ModifierFlag::numericPad;
        flags[114] = ModifierFlag::function | ModifierFlag::help;
        for (uint16_t key : {64, 71, 79, 80, 96, 97, 98, 99, 100, 101, 103, 105, 106, 107, 109, 111, 113, 115, 116, 117,
                             118, 119, 120, 121, 122, 129, 130, 131, 160}) {
            flags[key] = ModifierFlag::function;
        }
        for (uint16_t key : {65, 67, 69, 75, 76, 78, 81, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92}) {
            flags[key] = ModifierFlag::numericPad;
        }
        return flags;
    }();
    auto found = table.find(keyCode);
    return found == table.end() ? 0 : found->second;
}

}  // namespace corvessa::platform
