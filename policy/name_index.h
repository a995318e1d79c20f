// An index of names (programs, paths) to the first position that gave
// each, for the policy's lists of 100,000 records: open addressing in one
// table, so that indexing a list costs one allocation, not one a name. The
// names are views; their bytes must outlive the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

class NameIndex {
public:
    static constexpr size_t kNone = SIZE_MAX;

    // Room for EXPECTED names without growing.
    explicit NameIndex(size_t expected = 0) { grow(expected); }

    // The position recorded for NAME; kNone, after recording POSITION for
    // it, when there was none.
    size_t insert(std::string_view name, size_t position)
    {
        if (2 * (used_ + 1) > slots_.size())
            grow(used_ + 1);
        Slot &slot = slots_[probe(name)];
        if (slot.position != kNone)
            return slot.position;
        slot = {name, position};
        used_++;
        return kNone;
    }

    // The position recorded for NAME, or kNone.
    size_t find(std::string_view name) const
    {
        return slots_.empty() ? kNone : slots_[probe(name)].position;
    }

private:
    struct Slot {
        std::string_view name;
        size_t position = kNone;
    };

    // The slot of NAME, or the empty one where it would go.
    size_t probe(std::string_view name) const
    {
        const size_t mask = slots_.size() - 1;
        size_t at = std::hash<std::string_view>{}(name)&mask;
        while (slots_[at].position != kNone && slots_[at].name != name)
            at = (at + 1) & mask;
        return at;
    }

    void grow(size_t names)
    {
        size_t size = 16;
        while (size < 2 * names)
            size *= 2;
        if (size <= slots_.size())
            return;
        std::vector<Slot> old(size);
        old.swap(slots_);
        used_ = 0;
        for (const Slot &slot : old) {
            if (slot.position != kNone)
                slots_[probe(slot.name)] = slot, used_++;
        }
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
};
