/*
 * Keeps the program-wide list of details classes in a growable array inside a function-local
 * static, so registrars in any source file find it already constructed. Registering appends and
 * grows the array by 10 slots when it is full. Unregistering compacts every matching entry out in
 * place without shrinking, and DetailsClassAt returns null past the end.
 */
#include "resources/details_registry.h"

#include <algorithm>
#include <memory>

namespace sw {
namespace {

struct Registry {
    std::unique_ptr<TResourceDetailsClass[]> entries;
    std::size_t count = 0;
    std::size_t capacity = 0;
};

// Constructed on first use, so it outlives every static registrar.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

void RegisterDetailsClass(TResourceDetailsClass AClass) {
    Registry& r = TheRegistry();
    if (r.count == r.capacity) {
        auto grown = std::make_unique<TResourceDetailsClass[]>(r.capacity + 10);
        std::copy(r.entries.get(), r.entries.get() + r.count, grown.get());
        r.entries = std::move(grown);
        r.capacity += 10;
    }
    r.entries[r.count++] = AClass;
}

void UnregisterDetailsClass(TResourceDetailsClass AClass) {
    Registry& r = TheRegistry();
    std::size_t i = 0;
    while (i < r.count) {
        // i is not advanced after a removal, because the next entry has just been shifted into
        // slot i; adjacent duplicates are removed as well.
        if (r.entries[i] == AClass) {
            std::copy(r.entries.get() + i + 1, r.entries.get() + r.count, r.entries.get() + i);
            --r.count;
        } else {
            ++i;
        }
    }
}

std::size_t DetailsClassCount() { return TheRegistry().count; }
std::size_t DetailsClassCapacity() { return TheRegistry().capacity; }

TResourceDetailsClass DetailsClassAt(std::size_t index) {
    Registry& r = TheRegistry();
    return index < r.count ? r.entries[index] : nullptr;
}

}  // namespace sw
