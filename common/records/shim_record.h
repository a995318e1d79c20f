// The layout of a shim configuration record, owned here alone: a meta node
// whose type is the interpreter type (qv_paths.h) and whose first child is
// the path of the interpreter program.
#pragma once

#include <cstdint>

#include "SPF.h"
#include "SPF_helper_functions.h"

// The type of the interpreter path entry; it means other things in the
// other databases.
inline constexpr uint16_t SHIM_INTERPRETER_PATH = 1;

// A new record of the interpreter type holding the path bytes, or none when
// memory runs out (then nothing is left allocated).
inline SPFNode *shim_new_record(uint16_t type, const void *path, uint64_t length)
{
    SPFNodeOwner record(SPFNode_new_meta_node(type, 0, nullptr));
    if (record == nullptr)
        return nullptr;
    record->first_child = copy_data_and_create_node(SHIM_INTERPRETER_PATH, length, path);
    return record->first_child == nullptr ? nullptr : record.release();
}

// The record laid out over two nodes of the caller's, the path entry
// pointing at the bytes: for a store that streams records, with nothing
// allocated or copied for one.
inline const SPFNode *shim_layout_record(SPFNode *record, SPFNode *path_entry, uint16_t type,
                                         const void *path, uint64_t length)
{
    SPFNode_init_meta(record, type, 0, nullptr);
    SPFNode_init_view(path_entry, SHIM_INTERPRETER_PATH, length, path);
    record->first_child = path_entry;
    return record;
}

// The record's interpreter path entry, or none.
inline SPFNode *shim_interpreter_entry(const SPFNode *record)
{
    return record->first_child;
}
