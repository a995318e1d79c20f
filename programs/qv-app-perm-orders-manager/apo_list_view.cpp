// list and view: the records as the administrator reads them.
#include <cstdio>

#include "SPF_helper_functions.h"
#include "apo_manager.h"
#include "apo_record.h"
#include "manager_support.h"

// Prints the loaded chain to standard output and changes nothing in it. Record numbers are counted
// from the position in the chain, starting at 1, so list and view agree on them as long as both
// walk from the head. Each node is split by apo_view into its program, files group and network
// group, and the print helpers below take those parts. list prints the names alone, while view
// adds the groups asked for.
static const char *const LIST_HEADER = "Record # => program :: is interpreter?\n";

static void print_record_name(const ApoRecordView &record)
{
    const SPFNode *program = record.program;
    if (program == nullptr)
        return;
    print_data_as_text(program->data, program->data_length);
    // The star answers the question in LIST_HEADER.
    if (record.interpreter)
        fputs("  *", stdout);
    fputs("\n", stdout);
}

// The length alone picks the notation: 4 bytes are dotted decimal, 16 are eight groups of hex.
// Zeros are not shortened, so ::1 comes out as seven groups of 0000 and a last one of 0001.
static void display_IP_address(const unsigned char *bytes, uint64_t length)
{
    if (length == 4) {
        printf("%hhu.%hhu.%hhu.%hhu", bytes[0], bytes[1], bytes[2], bytes[3]);
    } else if (length == 16) {
        // Group 0 has no colon before it; group 3, for example, prints bytes 6 and 7.
        for (int group = 0; group < 8; group++)
            printf(group == 0 ? "%.2hhx%.2hhx" : ":%.2hhx%.2hhx", bytes[2 * group],
                   bytes[2 * group + 1]);
    } else {
        fputs("(unknown network format)", stdout);
    }
}

static void view_files_group(const SPFNode *group)
{
    // Only an absent group gets this text; a group without children would print its heading and no
    // lines.
    if (group == nullptr) {
        fputs("  (no permitted root directories/files)\n", stdout);
        return;
    }
    fputs("  Permitted root directories/files:\n", stdout);
    for (const SPFNode *entry = group->first_child; entry != nullptr; entry = entry->next) {
        // A writable directory /srv/data is shown as "W/srv/data  (d)" after the indent, a
        // read-only file as its bare path.
        fputs(apo_is_writable(entry->type) ? "    W" : "    ", stdout);
        print_data_as_text(entry->data, entry->data_length);
        fputs(apo_is_directory(entry->type) ? "  (d)\n" : "\n", stdout);
    }
}

static void view_network_group(const SPFNode *group)
{
    if (group == nullptr) {
        fputs("  (no network locations)\n", stdout);
        return;
    }
    fputs("  Network locations:\n", stdout);
    for (const SPFNode *entry = group->first_child; entry != nullptr; entry = entry->next) {
        fputs("    ", stdout);
        display_IP_address(reinterpret_cast<const unsigned char *>(entry->data),
                           entry->data_length);
        fputs("\n", stdout);
    }
}

// Shows the record's name and the parts that the SHOW_ bits in shown ask for.
static void view_record(const SPFNode *node, int number, int shown)
{
    const ApoRecordView record = apo_view(node);
    printf("%d   ", number);
    print_record_name(record);
    // The bits are tested separately, so a value of 6 (2 and 4) shows both groups, files first.
    if (shown & SHOW_FILES)
        view_files_group(record.files);
    if (shown & SHOW_NETWORK)
        view_network_group(record.network);
}

static void view_all_records(int shown)
{
    int number = 1;
    for (SPFNode *record = sandboxes; record != nullptr; record = record->next)
        view_record(record, number++, shown);
}

void list_command(char **, int argc)
{
    if (argc >= 3) {
        fputs("too many arguments for the list command\n", stderr);
        return;
    }
    if (sandboxes == nullptr) {
        fputs(MSG_NO_RECORDS, stdout);
        return;
    }
    fputs(LIST_HEADER, stdout);
    int number = 1;
    for (SPFNode *record = sandboxes; record != nullptr; record = record->next) {
        printf("%d   ", number++);
        print_record_name(apo_view(record));
    }
}

void view_command(char **, int argc)
{
    if (argc <= 2) {
        fputs("too few arguments for the view command\n", stderr);
        return;
    }
    // From 3 to 5 arguments pass: "view -a" is 3 with the program name, "view -r 2 -D" is 5.
    if (argc >= 6) {
        fputs("too many arguments for the view command\n", stderr);
        return;
    }
    // Neither -D nor -N shows both.
    int shown = options.record_types_requested != 0 ? options.record_types_requested
                                                    : SHOW_FILES | SHOW_NETWORK;
    // -1 means that -r was not given, so any other number together with -a is turned down here,
    // before its range is looked at.
    if (options.record_number != -1 && options.all_records) {
        fputs("-r and -a are mutually exclusive; either select a record number or -a, which "
              "will view all records\n",
              stderr);
        return;
    }
    if (!options.all_records && options.record_number <= 0) {
        fputs("Record number must be 1 or greater\n", stderr);
        return;
    }
    // Tested after the options, so a wrong option is reported even when the chain is empty.
    if (sandboxes == nullptr) {
        fputs(MSG_NO_RECORDS, stdout);
        return;
    }
    fputs(LIST_HEADER, stdout);
    if (options.all_records) {
        view_all_records(shown);
        return;
    }
    // get_node counts from 0; the check above keeps the index from being negative.
    SPFNode *record = get_node(options.record_number - 1, sandboxes);
    if (record == nullptr)
        fputs(MSG_NO_SUCH_RECORD, stderr);
    else
        view_record(record, options.record_number, shown);
}
