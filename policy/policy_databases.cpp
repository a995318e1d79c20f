/*
 * Turns the three databases' node chains into a policy, and a policy back into trees. Reading goes
 * through policy_take_record one top-level node at a time, and what it cannot take is told in the
 * losses. Writing has two ways: the chain functions build whole trees and hand them over only when
 * complete, while the fields functions lay out one record at a time over nodes that the next
 * record overwrites. For the second, policy_fields_start must have returned true before the source
 * is used.
 */
#include "policy_databases.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "SPF_helper_functions.h"
#include "apo_record.h"
#include "backup_root.h"
#include "qv_paths.h"
#include "shim_record.h"

namespace {

// The length decides, not a terminator, so a NUL byte inside the data is kept. A node without data
// gives an empty string.
std::string bytes_of(const SPFNode *node)
{
    return node->data != nullptr ? std::string(node->data, node->data_length) : std::string();
}

void lose(std::vector<PolicyLoss> *losses, const char *what, size_t number, const std::string &text)
{
    losses->push_back({std::string(what) + " " + std::to_string(number) + ": " + text});
}

size_t count(const SPFNode *first)
{
    size_t n = 0;
    for (; first != nullptr; first = first->next)
        n++;
    return n;
}

// Adds one group's entries after those RECORD already has. A misfit costs only itself: an address
// of 5 bytes goes to the losses while its neighbours are kept.
void take_group(const SPFNode *group, PolicyRecord *record, size_t number, PolicyBytes *bytes,
                std::vector<PolicyLoss> *losses)
{
    for (const SPFNode *entry = group->first_child; entry != nullptr; entry = entry->next) {
        bool fits = group->type == APO_FILES
                        ? apo_is_location(entry->type) && entry->data_length > 0
                        : entry->type == APO_ADDRESS &&
                              (entry->data_length == 4 || entry->data_length == 16);
        if (fits)
            *bytes->add_entry(&record->entries) = {
                entry->type, std::string_view(entry->data, entry->data_length), {}};
        else
            lose(losses, "record", number,
                 "an entry of type " + std::to_string(entry->type) + " and " +
                     std::to_string(entry->data_length) + " bytes, which no policy can hold");
    }
}

}  // namespace

// A record without a usable program, interpreter or directory is dropped whole, with one loss
// told. NUMBER serves only to name the record in the losses.
void policy_take_record(PolicyDatabase database, const SPFNode *node, size_t number, Policy *policy,
                        std::vector<PolicyLoss> *losses)
{
    switch (database) {
    case PolicyDatabase::Apo: {
        const SPFNode *program = apo_named_program(node);
        if (program == nullptr || program->data_length == 0) {
            lose(losses, "record", number, "no program entry");
            return;
        }
        PolicyRecord record;
        record.interpreter = program->type == APO_INTERPRETER;
        // A view, not a copy: the node's bytes must outlive the policy's use of this record. Shim
        // interpreters and backup roots are copied by bytes_of instead.
        record.program = std::string_view(program->data, program->data_length);
        // Groups by their type, whatever their order; the first of each.
        const SPFNode *files = nullptr, *network = nullptr;
        for (const SPFNode *child = program->next; child != nullptr; child = child->next) {
            // A second files or network group fails its null test and reaches the last branch, so
            // it is told as a loss and not merged into the first.
            if (child->type == APO_FILES && files == nullptr)
                files = child;
            else if (child->type == APO_NETWORK && network == nullptr)
                network = child;
            else
                lose(losses, "record", number,
                     "a field of type " + std::to_string(child->type) +
                         ", which no policy can hold");
        }
        // Files are taken first even when the node holds the network group before them, so a
        // record read here has its locations ahead of its addresses.
        if (files != nullptr)
            take_group(files, &record, number, policy->bytes.get(), losses);
        if (network != nullptr)
            take_group(network, &record, number, policy->bytes.get(), losses);
        policy->records.push_back(std::move(record));
        // The new program is not compared with the earlier ones, so the flag cannot stay set.
        policy->programs_distinct = false;
        return;
    }
    case PolicyDatabase::Shims: {
        const SPFNode *entry = shim_interpreter_entry(node);
        if (entry == nullptr || entry->data_length == 0) {
            lose(losses, "shim record", number, "no interpreter");
            return;
        }
        // The policy text names a shim by its type's name, so a type without one could not be
        // written down.
        if (interpreter_type_of(node->type) == nullptr) {
            lose(losses, "shim record", number,
                 "of the unknown type " + std::to_string(node->type) +
                     ", which no policy can hold");
            return;
        }
        policy->shims.push_back({node->type, bytes_of(entry), {}});
        return;
    }
    case PolicyDatabase::Backups:
        if (!is_backup_root(node) || node->data_length == 0) {
            lose(losses, "backup root", number, "not a directory record");
            return;
        }
        policy->backup_roots.push_back({bytes_of(node), {}});
        return;
    }
}

void policy_from_databases(const SPFNode *apo, const SPFNode *shims, const SPFNode *backups,
                           Policy *policy, std::vector<PolicyLoss> *losses)
{
    policy->records.reserve(policy->records.size() + count(apo));
    const SPFNode *chains[] = {apo, shims, backups};
    const PolicyDatabase databases[] = {PolicyDatabase::Apo, PolicyDatabase::Shims,
                                        PolicyDatabase::Backups};
    for (int i = 0; i < 3; i++) {
        // Counted anew for each chain, and refused records count too: when the second of three is
        // lost, the third is still number 3.
        size_t number = 0;
        for (const SPFNode *node = chains[i]; node != nullptr; node = node->next)
            policy_take_record(databases[i], node, ++number, policy, losses);
    }
}

namespace {

// Owns a chain under construction; gives it up only when it is whole.
struct ChainUnderway {
    SPFNode *first = nullptr;
    SPFNode *last = nullptr;
    // Frees whatever was not released, which is how each early return below drops a half-built
    // chain. After release, first is null, so the new owner's nodes are not touched.
    ~ChainUnderway() { SPFNode_deleteSiblings(first); }
    void append(SPFNode *node)
    {
        (last != nullptr ? last->next : first) = node;
        last = node;
    }
    SPFNode *release()
    {
        SPFNode *f = first;
        first = last = nullptr;
        return f;
    }
};

}  // namespace

bool apo_chain_of(const Policy &policy, SPFNode **chain)
{
    ChainUnderway records;
    for (const PolicyRecord &r : policy.records) {
        SPFNode *record = apo_new_record(r.program.data(), r.program.size(), r.interpreter);
        if (record == nullptr)
            return false;
        // Appended before its entries are added, so that a failure among them frees this record
        // along with the chain.
        records.append(record);
        // The files group before the network group, each in policy order.
        for (bool files : {true, false}) {
            // Both passes go over all entries and pick their own kind. From an address, a
            // read-file and another address, the first pass appends the read-file and the second
            // the two addresses.
            for (const PolicyEntry &e : r.entries) {
                if ((files ? apo_is_location(e.type) : e.type == APO_ADDRESS) &&
                    !apo_append_entry(record, e.type, e.data().data(), e.data().size()))
                    return false;
            }
        }
    }
    *chain = records.release();
    return true;
}

// *chain is written only on success, and is null when the policy has no shims; on false it keeps
// its former value.
bool shim_chain_of(const Policy &policy, SPFNode **chain)
{
    ChainUnderway records;
    for (const PolicyShim &shim : policy.shims) {
        SPFNode *record =
            shim_new_record(shim.type, shim.interpreter.data(), shim.interpreter.size());
        if (record == nullptr)
            return false;
        records.append(record);
    }
    *chain = records.release();
    return true;
}

bool backup_chain_of(const Policy &policy, SPFNode **chain)
{
    ChainUnderway records;
    for (const PolicyBackupRoot &root : policy.backup_roots) {
        SPFNode *node = backup_root_new(root.path.data(), root.path.size());
        if (node == nullptr)
            return false;
        records.append(node);
    }
    *chain = records.release();
    return true;
}

namespace {

// Gives the record at f->next and moves on; null marks the end. The layout lives in *f, so a
// caller must be done with one record before asking for the next.
const SPFNode *next_field(void *context)
{
    auto *f = static_cast<PolicyFields *>(context);
    const Policy &policy = *f->policy;
    switch (f->database) {
    case PolicyDatabase::Apo: {
        if (f->next == policy.records.size())
            return nullptr;
        const PolicyRecord &r = policy.records[f->next++];
        apo_layout_start(&f->record, r.program.data(), r.program.size(), r.interpreter);
        // Every record starts again at the first node. With records of 2, 5 and 3 entries the
        // array has 5 nodes, enough for each; an entry skipped below uses none.
        SPFNode *node = f->entries.get();
        for (const PolicyEntry &e : r.entries) {
            if (apo_is_location(e.type) || e.type == APO_ADDRESS)
                apo_layout_add(&f->record, node++, e.type, e.data().data(), e.data().size());
        }
        return apo_layout_record(&f->record);
    }
    case PolicyDatabase::Shims: {
        if (f->next == policy.shims.size())
            return nullptr;
        const PolicyShim &shim = policy.shims[f->next++];
        return shim_layout_record(&f->top, &f->child, shim.type, shim.interpreter.data(),
                                  shim.interpreter.size());
    }
    case PolicyDatabase::Backups:
        if (f->next == policy.backup_roots.size())
            return nullptr;
        const PolicyBackupRoot &root = policy.backup_roots[f->next++];
        return backup_root_layout(&f->top, root.path.data(), root.path.size());
    }
    return nullptr;
}

// Only the position goes back. The node array was sized for the whole policy, so a second round
// needs no new memory.
void restart_fields(void *context)
{
    static_cast<PolicyFields *>(context)->next = 0;
}

}  // namespace

// Only APO records need the node array; a shim or a backup root fits in the nodes that
// PolicyFields itself holds.
bool policy_fields_start(const Policy &policy, PolicyDatabase database, PolicyFields *fields)
{
    fields->policy = &policy;
    fields->database = database;
    fields->next = 0;
    size_t largest = 0;
    if (database == PolicyDatabase::Apo) {
        for (const PolicyRecord &r : policy.records)
            largest = std::max(largest, r.entries.size());
    }
    // Had here, before anything is written: none is had while the fields
    // are given, so a store cannot run out of memory half way.
    fields->entries.reset(largest > 0 ? static_cast<SPFNode *>(malloc(largest * sizeof(SPFNode)))
                                      : nullptr);
    // A null array means failure only when nodes were asked for: with no entries at all, or for
    // the other two databases, largest is 0 and the result is true.
    return largest == 0 || fields->entries != nullptr;
}

SPFFieldSource policy_fields_source(PolicyFields *fields)
{
    return {next_field, restart_fields, fields};
}
