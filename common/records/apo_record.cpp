#include "apo_record.h"

#include <cstring>

#include "SPF_helper_functions.h"

static bool same_bytes(const SPFNode *node, uint64_t length, const void *bytes)
{
    return node->data_length == length && (length == 0 || memcmp(node->data, bytes, length) == 0);
}

SPFNode *apo_group(const SPFNode *record, ApoGroupType group)
{
    for (SPFNode *child = record->first_child; child != nullptr; child = child->next) {
        if (child->type == group)
            return child;
    }
    return nullptr;
}

ApoRecordView apo_view(const SPFNode *record)
{
    const SPFNode *program = apo_program(record);
    return {program, program != nullptr && program->type == APO_INTERPRETER,
            apo_group(record, APO_FILES), apo_group(record, APO_NETWORK)};
}

SPFNode *apo_new_record(const void *program, uint64_t length, bool interpreter)
{
    SPFNodeOwner record(SPFNode_new_meta_node(QV_SANDBOX_RECORD, 0, nullptr));
    if (record == nullptr)
        return nullptr;
    record->first_child = copy_data_and_create_node(apo_program_type(interpreter), length, program);
    return record->first_child == nullptr ? nullptr : record.release();
}

void apo_layout_start(ApoRecordLayout *layout, const void *program, uint64_t length,
                      bool interpreter)
{
    SPFNode_init_meta(&layout->record, QV_SANDBOX_RECORD, 0, nullptr);
    SPFNode_init_view(&layout->program, apo_program_type(interpreter), length, program);
    SPFNode_init_meta(&layout->files, APO_FILES, 0, nullptr);
    SPFNode_init_meta(&layout->network, APO_NETWORK, 0, nullptr);
    layout->files_last = layout->network_last = nullptr;
}

void apo_layout_add(ApoRecordLayout *layout, SPFNode *entry, uint16_t type, const void *bytes,
                    uint64_t length)
{
    SPFNode_init_view(entry, type, length, bytes);
    const bool address = apo_group_for(type) == APO_NETWORK;
    SPFNode *group = address ? &layout->network : &layout->files;
    SPFNode **last = address ? &layout->network_last : &layout->files_last;
    (*last != nullptr ? (*last)->next : group->first_child) = entry;
    *last = entry;
}

const SPFNode *apo_layout_record(ApoRecordLayout *layout)
{
    // A group without an entry is left out, as the managers leave it.
    SPFNode **link = &layout->program.next;
    for (SPFNode *group : {&layout->files, &layout->network}) {
        if (group->first_child != nullptr) {
            *link = group;
            link = &group->next;
        }
    }
    *link = nullptr;
    layout->record.first_child = &layout->program;
    return &layout->record;
}

ApoPut apo_add_entry(SPFNode *record, uint16_t type, const void *bytes, uint64_t length)
{
    SPFNode *group = apo_group(record, apo_group_for(type));
    if (group == nullptr && record->first_child == nullptr)
        return ApoPut::Malformed;
    SPFNode *entry = copy_data_and_create_node(type, length, bytes);
    if (entry == nullptr)
        return ApoPut::NoMemory;
    if (group == nullptr) {
        group = SPFNode_new_meta_node(apo_group_for(type), 0, nullptr);
        if (group == nullptr) {
            SPFNode_free(entry);
            return ApoPut::NoMemory;
        }
        group->next = record->first_child->next;
        record->first_child->next = group;
    }
    entry->next = group->first_child;
    group->first_child = entry;
    return ApoPut::Done;
}

// Unlinks the first node of the chain from *first that passes the test and
// frees it; false when none does.
template <typename Test>
static bool free_first(SPFNode **first, Test matches)
{
    for (SPFNode **link = first; *link != nullptr; link = &(*link)->next) {
        if (matches(*link)) {
            SPFNode *node = *link;
            *link = node->next;
            node->next = nullptr;
            SPFNode_free(node);
            return true;
        }
    }
    return false;
}

// The link that ends the chain from *first.
static SPFNode **end_of(SPFNode **first)
{
    while (*first != nullptr)
        first = &(*first)->next;
    return first;
}

bool apo_append_entry(SPFNode *record, uint16_t type, const void *bytes, uint64_t length)
{
    SPFNode *group = apo_group(record, apo_group_for(type));
    if (group == nullptr) {
        group = SPFNode_new_meta_node(apo_group_for(type), 0, nullptr);
        if (group == nullptr)
            return false;
        *end_of(&record->first_child) = group;
    }
    SPFNode *entry = copy_data_and_create_node(type, length, bytes);
    if (entry == nullptr) {
        // A group never stays empty.
        if (group->first_child == nullptr)
            free_first(&record->first_child, [&](const SPFNode *n) { return n == group; });
        return false;
    }
    *end_of(&group->first_child) = entry;
    return true;
}

SPFNode *apo_find_program(SPFNode *chain, const void *path, uint64_t length)
{
    for (SPFNode *record = chain; record != nullptr; record = record->next) {
        if (record->first_child != nullptr && same_bytes(record->first_child, length, path))
            return record;
    }
    return nullptr;
}

SPFNode *apo_find_entry(const SPFNode *record, ApoGroupType group, const void *bytes,
                        uint64_t length)
{
    const SPFNode *holder = apo_group(record, group);
    if (holder == nullptr)
        return nullptr;
    for (SPFNode *entry = holder->first_child; entry != nullptr; entry = entry->next) {
        if (same_bytes(entry, length, bytes))
            return entry;
    }
    return nullptr;
}

static SPFNode *find_location(SPFNode *first, const char *path, uint64_t length, bool writable,
                              uint16_t read_only_type, uint16_t writable_type)
{
    SPFNode *read_only_match = nullptr;
    for (SPFNode *node = first; node != nullptr; node = node->next) {
        if (node->type != read_only_type && node->type != writable_type)
            continue;
        if (!same_bytes(node, length, path))
            continue;
        if (!writable || node->type == writable_type)
            return node;
        read_only_match = node;
    }
    return read_only_match;
}

SPFNode *apo_find_directory(SPFNode *first, const char *path, uint64_t length, bool writable)
{
    return find_location(first, path, length, writable, APO_READ_DIRECTORY, APO_WRITE_DIRECTORY);
}

SPFNode *apo_find_file(SPFNode *first, const char *path, uint64_t length, bool writable)
{
    return find_location(first, path, length, writable, APO_READ_FILE, APO_WRITE_FILE);
}

bool apo_is_parent_directory(const char *directory, uint64_t e, const char *path, uint64_t n)
{
    if (e == 1 && directory[0] == '/')
        return true;
    if (e >= n || (e > 0 && memcmp(path, directory, e) != 0))
        return false;
    return (e > 0 && directory[e - 1] == '/') || path[e] == '/';
}

SPFNode *apo_find_parent_directory(SPFNode *first, const char *path, uint64_t length, bool writable)
{
    for (SPFNode *node = first; node != nullptr; node = node->next) {
        bool considered =
            node->type == APO_WRITE_DIRECTORY || (!writable && node->type == APO_READ_DIRECTORY);
        if (considered && apo_is_parent_directory(node->data, node->data_length, path, length))
            return node;
    }
    return nullptr;
}

bool apo_remove_entry(SPFNode *record, ApoGroupType group, const void *bytes, uint64_t length)
{
    SPFNode *holder = apo_group(record, group);
    if (holder == nullptr)
        return false;
    if (!free_first(&holder->first_child,
                    [&](const SPFNode *n) { return same_bytes(n, length, bytes); }))
        return false;
    if (holder->first_child == nullptr)
        free_first(&record->first_child, [&](const SPFNode *n) { return n == holder; });
    return true;
}
