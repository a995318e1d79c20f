// The dump of node chains in words, as the programs print it.
#include "SPF_helper_functions.h"

#include <cstdio>

// The length decides where the output ends, so the data needs no terminating zero, and zero bytes
// within it are written as they are.
void print_data_as_text(const char *data, uint64_t length)
{
    if (data != nullptr)
        fwrite(data, 1, length, stdout);
}

void print_data_as_hex(const char *data, uint64_t length)
{
    // Null data prints nothing, not even the brackets, while data that is present but empty prints
    // [].
    if (data == nullptr)
        return;
    fputs("[", stdout);
    // The cast keeps a byte such as 0xFF from being sign-extended where char is signed; it prints
    // as ff and not as ffffffff.
    for (uint64_t i = 0; i < length; i++)
        printf("%02x", static_cast<unsigned char>(data[i]));
    fputs("]", stdout);
}

static const char *type_name(uint16_t type)
{
    switch (type) {
    case QV_REG_PROG_PATH: return "QV_REG_PROG_PATH";
    case QV_INTERPRETER_PATH: return "QV_INTERPRETER_PATH";
    case QV_PID: return "QV_PID";
    case QV_TIMESTAMP: return "QV_TIMESTAMP";
    case QV_SANDBOX_RECORD: return "QV_SANDBOX_RECORD";
    case QV_SANDBOX_ROOT_DIR: return "QV_SANDBOX_ROOT_DIR";
    case QV_SANDBOX_FILE: return "QV_SANDBOX_FILE";
    case QV_SANDBOX_W_ROOT_DIR: return "QV_SANDBOX_W_ROOT_DIR";
    case QV_SANDBOX_W_FILE: return "QV_SANDBOX_W_FILE";
    case QV_SANDBOX_FILES: return "QV_SANDBOX_FILES";
    case QV_SANDBOX_PROCESS_RECORD: return "QV_SANDBOX_PROCESS_RECORD";
    case QV_SANDBOX_PID_LIST: return "QV_SANDBOX_PID_LIST";
    case QV_SANDBOX_INTERP_CODE_LOOKUP: return "QV_SANDBOX_INTERP_CODE_LOOKUP";
    case QV_PID_WAIT2X: return "QV_PID_WAIT2X";
    case QV_NET_LOCATIONS: return "QV_NET_LOCATIONS";
    case QV_NET_IP_ADDRESS: return "QV_NET_IP_ADDRESS";
    case QV_BACKUP_ROOT_DIR: return "QV_BACKUP_ROOT_DIR";
    // Null tells SPFNode_print_node_type to print the code as a number instead.
    default: return nullptr;
    }
}

// Both forms end in a comma and a space, ready for what follows: a known type prints its name, and
// an unknown code 42 prints as (42).
void SPFNode_print_node_type(uint16_t type)
{
    const char *name = type_name(type);
    if (name != nullptr)
        printf("%s, ", name);
    else
        printf("(%hu), ", type);
}

// Types listed here have their data printed as characters; all others are printed in hex,
// including any type added to type_name but not here.
static bool dumped_as_text(uint16_t type)
{
    switch (type) {
    case QV_REG_PROG_PATH:
    case QV_INTERPRETER_PATH:
    case QV_SANDBOX_ROOT_DIR:
    case QV_SANDBOX_FILE:
    case QV_SANDBOX_W_ROOT_DIR:
    case QV_SANDBOX_W_FILE:
    case QV_BACKUP_ROOT_DIR: return true;
    default: return false;
    }
}

void SPFNode_print_data_node(const SPFNode *node)
{
    fputs("DATA: type: ", stdout);
    SPFNode_print_node_type(node->type);
    if (dumped_as_text(node->type))
        print_data_as_text(node->data, node->data_length);
    else
        print_data_as_hex(node->data, node->data_length);
    fputs("\n", stdout);
}

// Siblings are walked in a loop and only children recurse, so the stack grows with the nesting and
// not with the length of a chain. A null chain prints nothing.
void SPFNode_printSPFNodes(const SPFNode *first, int depth, int spare)
{
    for (const SPFNode *node = first; node != nullptr; node = node->next) {
        // Each level indents by three spaces, so a node at depth 2 starts after six.
        for (int i = 0; i < depth; i++)
            fputs("   ", stdout);
        if (!node->is_meta) {
            SPFNode_print_data_node(node);
            continue;
        }
        fputs("METAFIELD: type: ", stdout);
        SPFNode_print_node_type(node->type);
        if (node->name != nullptr) {
            fputs(", name: ", stdout);
            print_data_as_text(node->name, node->name_length);
        }
        fputs("\n", stdout);
        // A metafield without children passes null here, and the call returns at once.
        SPFNode_printSPFNodes(node->first_child, depth + 1, spare);
    }
}
