// del and remove: a whole record, or some of its locations, taken out.
#include <cstdio>
#include <cstring>

#include "SPF_helper_functions.h"
#include "apo_manager.h"
#include "apo_record.h"
#include "manager_support.h"
#include "qv_paths.h"

// Takes a record, or single locations of one, out of the loaded chain and then stores the
// database. Both commands turn down bad arguments before change_begin, so such a run sends no
// change record; once begun, the work returns to the command, which calls change_send. A del has
// to copy the record's contents between unlinking and freeing it. A remove tries its directory,
// file and address one after the other and stores once at the end if something came out.
static void qv_sandbox_del(int number)
{
    change_target(nullptr, number);
    if (sandboxes == nullptr) {
        fputs("No records exist yet\n", stderr);
        change_refused("no records yet");
        return;
    }
    // unlink_node counts from 0, so record 1 is index 0. The records behind it move up: with
    // record 2 of 3 deleted, the old 3 is listed as 2.
    SPFNode *record = unlink_node(&sandboxes, number - 1);
    if (record == nullptr) {
        fputs("This record does not exist\n", stderr);
        change_refused("no such record");
        return;
    }
    // Goes through change_target again, now with the record, which fills in the program that the
    // call with nullptr left out.
    change_deleted(record, number);
    SPFNode_free(record);
    store_change("Record could not be deleted from APO database; please contact the Quorvane "
                 "administrator\n");
}

void del_command(char **argv, int argc)
{
    if (argc <= 2) {
        fputs("too few arguments for the del command\n", stderr);
        return;
    }
    if (argc >= 4) {
        fputs("too many arguments for the del command\n", stderr);
        return;
    }
    int number = read_decimal_number(argv[2]);
    if (number < 1) {
        fputs("record number must be 1 or greater\n", stderr);
        return;
    }
    change_begin(CHANGE_APO_DELETE);
    qv_sandbox_del(number);
    change_send();
}

// apo_remove_entry, with the message for an entry that is not there (and
// its reason in the record of the run); true when it was taken out.
static bool remove_or_complain(SPFNode *record, ApoGroupType group, const void *data,
                               uint64_t length, const char *missing, const char *reason)
{
    // Looked up first: once the entry is taken out, its kind cannot be read.
    const SPFNode *entry = apo_find_entry(record, group, data, length);
    // The 0 is a filler: type is read only after a removal that succeeded.
    uint16_t type = entry != nullptr ? entry->type : 0;
    if (apo_remove_entry(record, group, data, length)) {
        // data is the caller's own copy of the bytes, so it can still be noted once the entry is
        // gone.
        change_old_entry(type, data, length);
        return true;
    }
    fputs(missing, stderr);
    change_refused("%s", reason);
    return false;
}

// Takes the directory, file and address (each may be none) out of the
// record, and stores the database when any of them was there.
static void qv_sandbox_remove_location(SPFNode *record, const char *dir, const char *file,
                                       const char *address_text)
{
    // The |= below runs its right side whatever removed already holds, so a missing directory does
    // not keep the file or address from being tried.
    bool removed = false;
    if (dir != nullptr)
        removed |= remove_or_complain(record, APO_FILES, dir, strlen(dir),
                                      "Permitted root directory does not exist\n",
                                      "permitted root directory not in record");
    if (file != nullptr)
        removed |=
            remove_or_complain(record, APO_FILES, file, strlen(file),
                               "Permitted file does not exist\n", "permitted file not in record");
    if (address_text != nullptr) {
        unsigned char address[16];
        int length = convert_IP_address(address_text, address);
        if (length == -1) {
            fputs("Network address is invalid\n", stderr);
            // As the first reason in a run that stores nothing, this means no record is sent;
            // after a removed directory the run is still sent, with this reason added.
            change_unparsed("network address invalid");
        } else {
            removed |= remove_or_complain(record, APO_NETWORK, address, length,
                                          "Network location does not exist\n",
                                          "network location not in record");
        }
    }
    if (removed)
        store_change("Location(s) could not be removed from record in APO database; please "
                     "contact the Quorvane administrator\n");
}

void remove_command(char **, int argc)
{
    const char *message = nullptr;
    // With each value an argument of its own, -r and one location make 6, program and command
    // names included; all three locations make 10.
    if (argc <= 5)
        message = "too few arguments for the remove command\n";
    else if (argc >= 11)
        message = "too many arguments for the remove command\n";
    else if (options.record_number < 1)
        message = "record number must be 1 or greater\n";
    else if (options.sandbox_root_dir == nullptr && options.sandbox_file == nullptr &&
             options.network_location == nullptr)
        message = "At least one permitted root directory, file, or network location must be "
                  "present for remove command\n";
    if (message != nullptr) {
        fputs(message, stderr);
        return;
    }
    change_begin(CHANGE_APO_REMOVE);
    SPFNode *record = record_at(options.record_number);
    // Comes before the null check so that the number asked for is noted even when no record has
    // it.
    change_target(record, options.record_number);
    if (record == nullptr) {
        fputs(MSG_NO_SUCH_RECORD, stderr);
        change_refused("no such record");
    } else {
        qv_sandbox_remove_location(record, options.sandbox_root_dir, options.sandbox_file,
                                   options.network_location);
    }
    change_send();
}
