// mod: a record's program, kind, locations and addresses changed in place,
// each change stored as it is made.
#include <cstdio>
#include <cstring>

#include "SPF_helper_functions.h"
#include "apo_manager.h"
#include "apo_record.h"
#include "manager_support.h"
#include "path_support_functions.h"
#include "qv_paths.h"

// Changes the entries of one record in place and stores the database after each change that
// succeeds. mod_command has the options checked and sorted into a ModRequest, then mod finds the
// record and makes the program, directory path, file path, access and address changes in that
// order. The helpers share one pattern: find the entry, note its old state, replace its data or
// kind, note the new state, store. Nothing is rolled back, so a change stored early stays when a
// later one is refused.
static const char *const MSG_CHANGES_NOT_STORED =
    "Changes to this record could not be stored in APO database; please contact the Quorvane "
    "administrator\n";
static const char *const MSG_NO_DIR_IN_RECORD =
    "Permitted directory does not exist in this record\n";
static const char *const MSG_NO_FILE_IN_RECORD = "Permitted file does not exist in this record\n";
static const char *const MSG_NO_ADDRESS_IN_RECORD =
    "Network address does not exist in this record\n";
static const char *const MSG_DUPLICATE_LOCATION =
    "Requested modification would create a duplicate directory record for this permitted "
    "orders record\n";

// Stores the database after one change of a mod, with the mod's message.
static void store_changes_or_complain()
{
    // store_change gives no result, so a failed store does not stop the changes that follow; the
    // run is then sent as failed.
    store_change(MSG_CHANGES_NOT_STORED);
}

// The files-group entry, of any kind, that holds the path bytes.
static SPFNode *files_entry(SPFNode *record, const char *path)
{
    // The terminating zero is not counted, which matches the lengths given when a path is
    // replaced.
    return apo_find_entry(record, APO_FILES, path, strlen(path));
}

// Gives the entry new data; false after the memory message.
static bool replace_or_complain(SPFNode *entry, const void *bytes, uint64_t length)
{
    // Whatever result is not SPF_OK is reported as memory having run out.
    if (replace_data(entry, bytes, length) == SPF_OK)
        return true;
    fputs(MSG_NO_MEMORY, stderr);
    change_failed("out of memory");
    return false;
}

// Gives the record's program entry the new path (none: kept) and the new
// kind (-1: kept; 1 an interpreter, else an ordinary program).
static void qv_sandbox_mod_program(SPFNode *record, const char *path, uint64_t length,
                                   int is_interpreter)
{
    SPFNode *program = apo_program(record);
    if (program == nullptr) {
        fputs(MSG_MALFORMED_RECORD, stderr);
        change_refused("record malformed");
        return;
    }
    // If the replacement then fails, the run holds an old line without a new one, and this change
    // is not stored.
    change_old_entry(program->type, program->data, program->data_length);
    if (path != nullptr && !replace_or_complain(program, path, length))
        return;
    // Path and kind are independent: -i alone leaves the path bytes as they are, and -x alone
    // leaves the kind.
    if (is_interpreter != -1)
        program->type = apo_program_type(is_interpreter == 1);
    // Read back from the entry, so a path and a kind changed together give one new line showing
    // both.
    change_new_entry(program->type, program->data, program->data_length);
    store_changes_or_complain();
}

// Changes the path and kind of the entry named by current; message is the
// one for a missing entry.
static void mod_entry(SPFNode *record, const char *current, const char *path, uint64_t length,
                      uint16_t type, const char *message)
{
    // The lookup goes by path alone; type serves only for the reason text and as the new kind.
    SPFNode *entry = files_entry(record, current);
    if (entry == nullptr) {
        fputs(message, stderr);
        change_refused("%s not in record",
                       apo_is_directory(type) ? "permitted directory" : "permitted file");
        return;
    }
    change_old_entry(entry->type, entry->data, entry->data_length);
    // The writability changes pass no path, which leaves the stored bytes alone and changes only
    // the kind.
    if (path != nullptr && !replace_or_complain(entry, path, length))
        return;
    // The kind is set whole, not merged with the old one: on a path change the writability comes
    // from the new argument, and that of the old entry is not carried over.
    entry->type = type;
    change_new_entry(entry->type, entry->data, entry->data_length);
    store_changes_or_complain();
}

// The changes of a files entry, named by current as stored: a new path and
// kind, or a new kind alone.
static void qv_sandbox_mod_dir_loc(SPFNode *record, const char *current, const char *path,
                                   uint64_t length, int writable)
{
    mod_entry(record, current, path, length, apo_directory_type(writable), MSG_NO_DIR_IN_RECORD);
}

static void qv_sandbox_mod_file_loc(SPFNode *record, const char *current, const char *path,
                                    uint64_t length, int writable)
{
    mod_entry(record, current, path, length, apo_file_type(writable), MSG_NO_FILE_IN_RECORD);
}

static void qv_sandbox_mod_dir_writability(SPFNode *record, const char *current, int writable)
{
    mod_entry(record, current, nullptr, 0, apo_directory_type(writable), MSG_NO_DIR_IN_RECORD);
}

static void qv_sandbox_mod_file_writability(SPFNode *record, const char *current, int writable)
{
    mod_entry(record, current, nullptr, 0, apo_file_type(writable), MSG_NO_FILE_IN_RECORD);
}

// Replaces the address typed as current with the new one. The current one
// is judged only after the record is known to have addresses, as before.
static void qv_sandbox_mod_net_loc(SPFNode *record, const char *current_text,
                                   const unsigned char *address, int length)
{
    if (apo_group(record, APO_NETWORK) == nullptr) {
        fputs(MSG_NO_ADDRESS_IN_RECORD, stderr);
        change_refused("network location not in record");
        return;
    }
    // Sized for the longer form; a 4-byte address fills only the start, and current_length tells
    // the two apart.
    unsigned char current[16];
    int current_length = convert_IP_address(current_text, current);
    if (current_length == -1) {
        fputs("Network address is invalid\n", stderr);
        change_unparsed("network address invalid");
        return;
    }
    SPFNode *entry = apo_find_entry(record, APO_NETWORK, current, current_length);
    if (entry == nullptr) {
        fputs(MSG_NO_ADDRESS_IN_RECORD, stderr);
        change_refused("network location not in record");
        return;
    }
    change_old_entry(entry->type, entry->data, entry->data_length);
    // The new address may be of the other length: a 4-byte entry can become a 16-byte one, since
    // the length is replaced with the data.
    if (!replace_or_complain(entry, address, length))
        return;
    change_new_entry(entry->type, entry->data, entry->data_length);
    store_changes_or_complain();
}

// What one mod command asks for, after its option sets were checked.
struct ModRequest {
    // Set by a new path, a new kind, or both.
    bool program = false;
    // Needs -d with -c and no -w. It excludes dir_access, which needs -w, so at most one of the
    // two is set.
    bool dir_path = false;
    bool dir_access = false;
    // The same rule as for directories, with -f and -e for a path and -f and -y for access.
    bool file_path = false;
    bool file_access = false;
    // Needs -n and -m together.
    bool address = false;
};

// Sorts a current/new/access option triple into a path change or an access
// change; false when the options form neither.
static bool mod_option_set(const char *current, const char *changed, int access, bool *path_change,
                           bool *access_change)
{
    // -1 stands for an option not given, so an access of 0 counts as given.
    bool has_access = access != -1;
    *path_change = current != nullptr && changed != nullptr && !has_access;
    *access_change = current != nullptr && has_access && changed == nullptr;
    // Giving none of the three is accepted too, with both results false. For directories, -d /a -c
    // /b is a path change and -d /a -w 1 an access change; -d /a alone, or all three options,
    // gives false.
    bool any = current != nullptr || changed != nullptr || has_access;
    return !any || *path_change || *access_change;
}

static bool check_mod_options(const ApoOptions &opts, int argc, ModRequest *req)
{
    // The first check that fails supplies the message. The calls to mod_option_set also fill req,
    // so the file flags are only set once the directory options have passed; a caller must not use
    // req after false.
    const char *message = nullptr;
    if (argc <= 5)
        message = "too few arguments for the mod command\n";
    else if (argc >= 15)
        message = "too many arguments for the mod command\n";
    else if (opts.record_number < 1)
        message = "record number must be 1 or greater\n";
    else if (opts.is_interpreter != -1 && opts.is_interpreter != 0 && opts.is_interpreter != 1)
        message = "the interpreter option must be 0 or 1\n";
    else if (!mod_option_set(opts.sandbox_root_dir, opts.changed_sandbox_root_dir,
                             opts.dir_is_writable, &req->dir_path, &req->dir_access))
        message = "Incorrect arguments present for modifying a permitted root directory\n";
    else if (!mod_option_set(opts.sandbox_file, opts.exchanged_sandbox_file, opts.file_is_writable,
                             &req->file_path, &req->file_access))
        message = "Incorrect arguments present for modifying a permitted file\n";
    else if ((opts.network_location == nullptr) != (opts.modified_network_location == nullptr))
        message = "Both the current and modified location data must be present to modify a "
                  "location\n";
    // Worked out even when a message is already set; the check for an empty request below needs
    // both values.
    req->program = opts.prog_path != nullptr || opts.is_interpreter != -1;
    req->address = opts.network_location != nullptr && opts.modified_network_location != nullptr;
    if (message == nullptr && !req->program && !req->dir_path && !req->dir_access &&
        !req->file_path && !req->file_access && !req->address)
        message = "Sufficient data for at least one modification must be present for mod "
                  "command\n";
    if (message != nullptr)
        fputs(message, stderr);
    return message == nullptr;
}

// The program change; false when the command ends here.
static bool mod_program(SPFNode *record, const char *prog_path, int is_interpreter)
{
    // Only the kind changes, so there is no path to resolve and no other record to clash with.
    if (prog_path == nullptr) {
        qv_sandbox_mod_program(record, nullptr, 0, is_interpreter);
        return true;
    }
    bool no_memory;
    CharBuffer path = resolve(prog_path, &no_memory);
    if (path == nullptr || !path_is_valid_file(path.get())) {
        fputs(no_memory ? MSG_NO_MEMORY : "Program path is invalid\n", stderr);
        if (no_memory)
            change_failed("out of memory");
        else
            change_refused("program path invalid");
        return false;
    }
    uint64_t length = strlen(path.get());
    // Searches the whole chain with the resolved path, since a program may have only one record.
    // The result is this record, another one, or none, and only none leads to a change.
    SPFNode *holder = apo_find_program(sandboxes, path.get(), length);
    // Naming the record's own program changes nothing, and ends the command.
    if (holder == record) {
        change_refused("program unchanged");
        return false;
    }
    if (holder != nullptr) {
        fputs("Requested modification would create a duplicate permission orders record for "
              "this program!\n",
              stderr);
        change_refused("program already has record %d", number_of(holder));
        return false;
    }
    qv_sandbox_mod_program(record, path.get(), length, is_interpreter);
    return true;
}

static bool mod_dir_path(SPFNode *record, const char *current, const char *changed)
{
    int writable;
    bool no_memory;
    CharBuffer path = resolve_dir(changed, &writable, &no_memory);
    if (path == nullptr) {
        fputs(no_memory ? MSG_NO_MEMORY : "Modified permitted directory path is invalid\n", stderr);
        if (no_memory)
            change_failed("out of memory");
        else
            change_refused("modified directory path invalid");
        return false;
    }
    // The search covers the entry being changed and ignores the kind, so -d /srv -c W/srv is
    // refused as a duplicate; access alone is changed with -w.
    if (files_entry(record, path.get()) != nullptr) {
        fputs(MSG_DUPLICATE_LOCATION, stderr);
        change_refused("modified directory already in record");
        return false;
    }
    qv_sandbox_mod_dir_loc(record, current, path.get(), strlen(path.get()), writable);
    // True even when the current directory was not in the record: mod_entry has noted that, and
    // mod goes on to the file and address changes.
    return true;
}

static bool mod_file_path(SPFNode *record, const char *current, const char *exchanged)
{
    int writable;
    CharBuffer path = resolve_file(exchanged, &writable);
    // No second flag is needed here: resolve_file keeps a path that does not resolve, so none can
    // only mean memory.
    if (path == nullptr) {
        fputs(MSG_NO_MEMORY, stderr);
        change_failed("out of memory");
        return false;
    }
    // Directories share this group, so a path already held as a directory is refused as well.
    if (files_entry(record, path.get()) != nullptr) {
        fputs(MSG_DUPLICATE_LOCATION, stderr);
        change_refused("exchanged file already in record");
        return false;
    }
    qv_sandbox_mod_file_loc(record, current, path.get(), strlen(path.get()), writable);
    return true;
}

// The new address is checked before the current one is read. mod does not use the result, as no
// change comes after this one.
static bool mod_address(SPFNode *record, const char *current, const char *modified)
{
    unsigned char address[16];
    int length = convert_IP_address(modified, address);
    if (length == -1) {
        fputs("Modified network address is invalid\n", stderr);
        change_unparsed("modified network address invalid");
        return false;
    }
    // Only this record is searched; the same address may stand in other records.
    if (apo_find_entry(record, APO_NETWORK, address, length) != nullptr) {
        fputs("Requested modification would create a duplicate network address record for "
              "this permitted orders record\n",
              stderr);
        change_refused("modified network location already in record");
        return false;
    }
    qv_sandbox_mod_net_loc(record, current, address, length);
    return true;
}

static void mod(const ModRequest &req)
{
    SPFNode *record = record_at(options.record_number);
    // Copied before the program change, so the run is sent under the program's old path; the new
    // path appears among the new entries.
    change_target(record, options.record_number);
    if (record == nullptr) {
        fputs(MSG_NO_SUCH_RECORD, stderr);
        change_refused("no such record");
        return;
    }
    // Each change is stored as it is made; a refusal here ends the rest.
    if (req.program && !mod_program(record, options.prog_path, options.is_interpreter))
        return;
    // Example: with the program stored and the new directory then refused, the run is sent as
    // done, followed by "the rest refused" and the reason. The file and address changes are not
    // tried.
    if (req.dir_path &&
        !mod_dir_path(record, options.sandbox_root_dir, options.changed_sandbox_root_dir))
        return;
    if (req.file_path &&
        !mod_file_path(record, options.sandbox_file, options.exchanged_sandbox_file))
        return;
    // The access changes return nothing, so a directory missing from the record does not hold back
    // the file or the address.
    if (req.dir_access)
        qv_sandbox_mod_dir_writability(record, options.sandbox_root_dir, options.dir_is_writable);
    if (req.file_access)
        qv_sandbox_mod_file_writability(record, options.sandbox_file, options.file_is_writable);
    if (req.address)
        mod_address(record, options.network_location, options.modified_network_location);
}

void mod_command(char **, int argc)
{
    ModRequest req;
    if (!check_mod_options(options, argc, &req))
        return;
    // Comes after the option checks, so a usage error sends no record.
    change_begin(CHANGE_APO_MODIFY);
    // mod returns from several places; sending here, after the call, covers them all.
    mod(req);
    change_send();
}
