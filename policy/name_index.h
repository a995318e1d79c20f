// An index of the items of a list by name, to the first position that
// gives each, for lists of 100,000 items (a policy's records, the
// directories its paths are in): open addressing in one table of
// positions, so that indexing a list costs one allocation, not one a name,
// and eight bytes a slot, and a lookup of a name that is not there reads
// one slot. The names are not copied: a slot holds a position and its
// name's hash, and the name is the list's, which must outlive the index and
// not change under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "policy_text.h"

// Whether two lists name the same programs in the same order: a
// configuration applied from a policy holds its records in the policy's
// order, so a policy checked or planned against it again usually does.
// Then the first record of each program is at the same place in both, and
// neither list needs an index to find the other's.
inline bool same_programs(const std::vector<PolicyRecord> &a, const std::vector<PolicyRecord> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (!same_bytes(a[i].program, b[i].program))
            return false;
    }
    return true;
}

// NameOf(position) is the name of the item at a position of the list.
template <typename NameOf>
class NameTable {
public:
    static constexpr size_t kNone = SIZE_MAX;

    // An index of the list that NAME_OF names, with room for ROOM items;
    // positions are put in with insert.
    NameTable(NameOf name_of, size_t room) : name_of_(name_of)
    {
        size_t size = 16;
        while (size < 2 * room)
            size *= 2;
        slots_.assign(size, 0);
    }

    // The position recorded for NAME; kNone, after recording POSITION for
    // it, when there was none. POSITION is that of an item of the list
    // whose name is NAME.
    size_t insert(std::string_view name, size_t position)
    {
        return insert_hashed(name, hash_of(name), position);
    }

    // Inserts the first COUNT items of the list, in their order, as insert
    // would one at a time, and calls EACH(position, first) for each, FIRST
    // being what insert returned. The hashes are all worked out first: a
    // lookup in a table of 100,000 names is a miss of the cache, and in a
    // loop that does nothing else the misses overlap rather than wait on
    // each other.
    template <typename Each>
    void insert_all(size_t count, Each &&each)
    {
        std::unique_ptr<uint32_t[]> hashes(new uint32_t[count]);  // each written once
        for (size_t i = 0; i < count; i++)
            hashes[i] = hash_of(name_of_(i));
        for (size_t i = 0; i < count; i++)
            each(i, insert_hashed(name_of_(i), hashes[i], i));
    }

    // The position recorded for NAME, or kNone.
    size_t find(std::string_view name) const
    {
        const uint64_t slot = slots_[probe(name, hash_of(name))];
        return slot != 0 ? position_of(slot) : kNone;
    }

private:
    size_t insert_hashed(std::string_view name, uint32_t hash, size_t position)
    {
        if (2 * (used_ + 1) > slots_.size())
            grow();
        uint64_t &slot = slots_[probe(name, hash)];
        if (slot != 0)
            return position_of(slot);
        slot = (uint64_t{hash} << 32) | (position + 1);
        used_++;
        return kNone;
    }

    static uint32_t hash_of(std::string_view name)
    {
        return static_cast<uint32_t>(std::hash<std::string_view>{}(name));
    }
    static size_t position_of(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }

    // The slot of NAME, or the empty one where it would go. A name is read
    // only where the hash agrees: a probe rarely leaves the table.
    size_t probe(std::string_view name, uint32_t hash) const
    {
        const size_t mask = slots_.size() - 1;
        size_t at = hash & mask;
        while (slots_[at] != 0 && (static_cast<uint32_t>(slots_[at] >> 32) != hash ||
                                   name_of_(position_of(slots_[at])) != name))
            at = (at + 1) & mask;
        return at;
    }

    void grow()
    {
        std::vector<uint64_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (uint64_t slot : old) {
            if (slot == 0)
                continue;
            size_t at = static_cast<uint32_t>(slot >> 32) & mask;
            while (slots_[at] != 0)
                at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    NameOf name_of_;
    std::vector<uint64_t> slots_;
    size_t used_ = 0;
};

struct ProgramOf {
    const std::vector<PolicyRecord> *records;
    std::string_view operator()(size_t position) const { return (*records)[position].program; }
};

// The records of a list by program.
class NameIndex : public NameTable<ProgramOf> {
public:
    explicit NameIndex(const std::vector<PolicyRecord> &records)
        : NameTable({&records}, records.size()), count_(records.size())
    {
    }

    // Every record of the list, as NameTable::insert_all.
    template <typename Each>
    void insert_all(Each &&each)
    {
        NameTable::insert_all(count_, each);
    }

private:
    size_t count_;
};
