#include "policy_databases.h"

#include <cstring>

#include "SPF_helper_functions.h"
#include "qv_paths.h"

namespace {

std::string bytes_of(const SPFNode *node)
{
    return node->data != nullptr ? std::string(node->data, node->data_length) : std::string();
}

void lose(std::vector<PolicyLoss> *losses, const char *what, size_t number, const std::string &text)
{
    losses->push_back({std::string(what) + " " + std::to_string(number) + ": " + text});
}

bool is_files_entry(uint16_t type)
{
    return type == QV_SANDBOX_ROOT_DIR || type == QV_SANDBOX_W_ROOT_DIR ||
           type == QV_SANDBOX_FILE || type == QV_SANDBOX_W_FILE;
}

size_t count(const SPFNode *first)
{
    size_t n = 0;
    for (; first != nullptr; first = first->next)
        n++;
    return n;
}

void take_group(const SPFNode *group, PolicyRecord *record, size_t number,
                std::vector<PolicyLoss> *losses)
{
    for (const SPFNode *entry = group->first_child; entry != nullptr; entry = entry->next) {
        bool fits = group->type == QV_SANDBOX_FILES
                        ? is_files_entry(entry->type) && entry->data_length > 0
                        : entry->type == QV_NET_IP_ADDRESS &&
                              (entry->data_length == 4 || entry->data_length == 16);
        if (fits)
            record->entries.push_back({entry->type, bytes_of(entry), {}});
        else
            lose(losses, "record", number,
                 "an entry of type " + std::to_string(entry->type) + " and " +
                     std::to_string(entry->data_length) + " bytes, which no policy can hold");
    }
}

}  // namespace

void policy_from_databases(const SPFNode *apo, const SPFNode *shims, const SPFNode *backups,
                           Policy *policy, std::vector<PolicyLoss> *losses)
{
    size_t number = 0;
    policy->records.reserve(policy->records.size() + count(apo));
    for (const SPFNode *node = apo; node != nullptr; node = node->next) {
        number++;
        const SPFNode *program = node->first_child;
        if (node->type != QV_SANDBOX_RECORD || program == nullptr ||
            (program->type != QV_REG_PROG_PATH && program->type != QV_INTERPRETER_PATH) ||
            program->data_length == 0) {
            lose(losses, "record", number, "no program entry");
            continue;
        }
        PolicyRecord record;
        record.interpreter = program->type == QV_INTERPRETER_PATH;
        record.program = bytes_of(program);
        // Groups by their type, whatever their order; the first of each.
        const SPFNode *files = nullptr, *network = nullptr;
        for (const SPFNode *child = program->next; child != nullptr; child = child->next) {
            if (child->type == QV_SANDBOX_FILES && files == nullptr)
                files = child;
            else if (child->type == QV_NET_LOCATIONS && network == nullptr)
                network = child;
            else
                lose(losses, "record", number,
                     "a field of type " + std::to_string(child->type) +
                         ", which no policy can hold");
        }
        record.entries.reserve((files != nullptr ? count(files->first_child) : 0) +
                               (network != nullptr ? count(network->first_child) : 0));
        if (files != nullptr)
            take_group(files, &record, number, losses);
        if (network != nullptr)
            take_group(network, &record, number, losses);
        policy->records.push_back(std::move(record));
    }
    number = 0;
    for (const SPFNode *node = shims; node != nullptr; node = node->next) {
        number++;
        const SPFNode *entry = node->first_child;
        if (entry == nullptr || entry->data_length == 0) {
            lose(losses, "shim record", number, "no interpreter");
            continue;
        }
        if (interpreter_type_of(node->type) == nullptr) {
            lose(losses, "shim record", number,
                 "of the unknown type " + std::to_string(node->type) +
                     ", which no policy can hold");
            continue;
        }
        policy->shims.push_back({node->type, bytes_of(entry), {}});
    }
    number = 0;
    for (const SPFNode *node = backups; node != nullptr; node = node->next) {
        number++;
        if (node->type != QV_BACKUP_ROOT_DIR || node->data_length == 0) {
            lose(losses, "backup root", number, "not a directory record");
            continue;
        }
        policy->backup_roots.push_back({bytes_of(node), {}});
    }
}

namespace {

// Owns a chain under construction; gives it up only when it is whole.
struct ChainUnderway {
    SPFNode *first = nullptr;
    SPFNode *last = nullptr;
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

SPFNode *data_node(uint16_t type, const std::string &bytes)
{
    return copy_data_and_create_node(type, bytes.size(), bytes.data());
}

// A group of the record's entries that pass the test; none when there are
// none. False when memory ran out.
template <typename Test>
bool group_of(const PolicyRecord &record, uint16_t type, Test belongs, SPFNode **group)
{
    *group = nullptr;
    ChainUnderway entries;
    for (const PolicyEntry &entry : record.entries) {
        if (!belongs(entry.type))
            continue;
        SPFNode *node = data_node(entry.type, entry.data);
        if (node == nullptr)
            return false;
        entries.append(node);
    }
    if (entries.first == nullptr)
        return true;
    *group = SPFNode_new_meta_node(type, 0, nullptr);
    if (*group == nullptr)
        return false;
    (*group)->first_child = entries.release();
    return true;
}

}  // namespace

bool apo_chain_of(const Policy &policy, SPFNode **chain)
{
    ChainUnderway records;
    for (const PolicyRecord &r : policy.records) {
        SPFNode *record = SPFNode_new_meta_node(QV_SANDBOX_RECORD, 0, nullptr);
        if (record == nullptr)
            return false;
        records.append(record);
        SPFNode *program =
            data_node(r.interpreter ? QV_INTERPRETER_PATH : QV_REG_PROG_PATH, r.program);
        SPFNode *files = nullptr, *network = nullptr;
        if (program == nullptr || !group_of(r, QV_SANDBOX_FILES, is_files_entry, &files) ||
            !group_of(
                r, QV_NET_LOCATIONS, [](uint16_t t) { return t == QV_NET_IP_ADDRESS; }, &network)) {
            SPFNode_free(program);
            SPFNode_free(files);
            return false;
        }
        record->first_child = program;
        SPFNode *last = program;
        for (SPFNode *group : {files, network}) {
            if (group != nullptr) {
                last->next = group;
                last = group;
            }
        }
    }
    *chain = records.release();
    return true;
}

bool shim_chain_of(const Policy &policy, SPFNode **chain)
{
    ChainUnderway records;
    for (const PolicyShim &shim : policy.shims) {
        SPFNode *record = SPFNode_new_meta_node(shim.type, 0, nullptr);
        if (record == nullptr)
            return false;
        records.append(record);
        record->first_child = data_node(1, shim.interpreter);
        if (record->first_child == nullptr)
            return false;
    }
    *chain = records.release();
    return true;
}

bool backup_chain_of(const Policy &policy, SPFNode **chain)
{
    ChainUnderway records;
    for (const PolicyBackupRoot &root : policy.backup_roots) {
        SPFNode *node = data_node(QV_BACKUP_ROOT_DIR, root.path);
        if (node == nullptr)
            return false;
        records.append(node);
    }
    *chain = records.release();
    return true;
}
