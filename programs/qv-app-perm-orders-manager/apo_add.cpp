// add: a new record for a program, or new locations for an existing one.
#include <cstdio>
#include <cstring>

#include "SPF_helper_functions.h"
#include "apo_manager.h"
#include "apo_record.h"
#include "manager_support.h"
#include "path_support_functions.h"
#include "qv_paths.h"

static const char *const MSG_NOT_STORED =
    "Record could not be stored in APO database; please contact the Quorvane administrator\n";

// Stores the whole database after a change; when that fails the old file
// stays as it was and the message says so.
static void store_sandboxes_or_complain()
{
    store_change(MSG_NOT_STORED);
}

// What one add asks for, its paths resolved and its address parsed; a
// path or address not asked for is none (length 0).
struct AddRequest {
    CharBuffer program{};
    CharBuffer dir{};
    int dir_writable = 0;
    CharBuffer file{};
    int file_writable = 0;
    unsigned char address[16] = {};
    int address_length = 0;
};

// Whether the command line has what an add needs; false after the message.
static bool add_arguments_are_usable(const ApoOptions &opts, int argc)
{
    const char *message = nullptr;
    if (argc <= 3)
        message = "too few arguments for the add command\n";
    else if (argc >= 10)
        message = "too many arguments for the add command\n";
    else if (opts.prog_path == nullptr && opts.record_number == -1)
        message = "Both program path argument and record number are missing; one is needed for "
                  "add command\n";
    else if (opts.prog_path != nullptr && opts.record_number != -1)
        message = "Both program path argument and record number are present; only *one* may be "
                  "used for add command\n";
    else if (opts.record_number != -1 && opts.sandbox_root_dir == nullptr &&
             opts.sandbox_file == nullptr && opts.network_location == nullptr)
        message = "Needs at least one argument: permitted directory, permitted file, or network "
                  "location\n";
    if (message != nullptr)
        fputs(message, stderr);
    return message == nullptr;
}

// Resolves what the options name; false after the message.
static bool resolve_add_request(const ApoOptions &opts, AddRequest *req)
{
    bool no_memory = false;
    if (opts.prog_path != nullptr) {
        req->program = resolve(opts.prog_path, &no_memory);
        if (no_memory) {
            fputs(MSG_NO_MEMORY, stderr);
            change_failed("out of memory");
            return false;
        }
        if (req->program == nullptr || !path_is_valid_file(req->program.get())) {
            const char *shown = req->program != nullptr ? req->program.get() : opts.prog_path;
            fprintf(stderr, "Program path is invalid: %s\n", shown);
            change_program(shown);
            change_refused("program path invalid");
            return false;
        }
        change_program(req->program.get());
    }
    if (opts.sandbox_root_dir != nullptr) {
        req->dir = resolve_dir(opts.sandbox_root_dir, &req->dir_writable, &no_memory);
        if (req->dir == nullptr) {
            fputs(no_memory ? MSG_NO_MEMORY : "Permitted directory path is invalid\n", stderr);
            if (no_memory)
                change_failed("out of memory");
            else
                change_refused("permitted directory path invalid");
            return false;
        }
    }
    if (opts.sandbox_file != nullptr) {
        req->file = resolve_file(opts.sandbox_file, &req->file_writable);
        if (req->file == nullptr) {
            fputs(MSG_NO_MEMORY, stderr);
            change_failed("out of memory");
            return false;
        }
    }
    if (opts.network_location != nullptr) {
        req->address_length = convert_IP_address(opts.network_location, req->address);
        if (req->address_length == -1) {
            fputs("Network address is invalid\n", stderr);
            change_unparsed("network address invalid");
            return false;
        }
    }
    return true;
}

// A record for the request's program with the request's locations, laid
// out as an add always made them: the program entry, then a files group
// (the file before the directory) and a network group when the request has
// locations of those kinds. Each new group goes right after the program
// entry, and each entry in front of its group, so the address goes in
// first and the file last. None when memory runs out.
static SPFNode *new_record(const AddRequest &req, bool interpreter)
{
    const char *program = req.program.get();
    SPFNodeOwner record(apo_new_record(program, strlen(program), interpreter));
    if (record == nullptr)
        return nullptr;
    bool made = (req.address_length == 0 || apo_add_entry(record.get(), APO_ADDRESS, req.address,
                                                          req.address_length) == ApoPut::Done) &&
                (req.dir == nullptr ||
                 apo_add_entry(record.get(), apo_directory_type(req.dir_writable), req.dir.get(),
                               strlen(req.dir.get())) == ApoPut::Done) &&
                (req.file == nullptr ||
                 apo_add_entry(record.get(), apo_file_type(req.file_writable), req.file.get(),
                               strlen(req.file.get())) == ApoPut::Done);
    return made ? record.release() : nullptr;
}

// Appends a new record for the request's program, with its locations, and
// stores the database.
static void qv_sandbox_add_program(const AddRequest &req, bool interpreter)
{
    SPFNode *record = new_record(req, interpreter);
    if (record == nullptr) {
        fputs(MSG_NO_MEMORY, stderr);
        change_failed("out of memory");
        return;
    }
    if (sandboxes == nullptr)
        sandboxes = record;
    else
        get_node(-1, sandboxes)->next = record;
    change_created(record, number_of(record));
    store_sandboxes_or_complain();
}

// Adds the request's directory and file entries (either may be none) in
// front of the record's files group. Returns 1 when something was added, 0
// when nothing was asked, -1 after a message.
static int add_files_entries(SPFNode *record, const AddRequest &req)
{
    if (req.dir == nullptr && req.file == nullptr)
        return 0;
    // The file first, so that the directory ends up in front of it.
    ApoPut put = ApoPut::Done;
    if (req.file != nullptr)
        put = apo_add_entry(record, apo_file_type(req.file_writable), req.file.get(),
                            strlen(req.file.get()));
    if (put == ApoPut::Done && req.dir != nullptr)
        put = apo_add_entry(record, apo_directory_type(req.dir_writable), req.dir.get(),
                            strlen(req.dir.get()));
    if (put == ApoPut::Done) {
        if (req.dir != nullptr)
            change_new_entry(apo_directory_type(req.dir_writable), req.dir.get(),
                             strlen(req.dir.get()));
        if (req.file != nullptr)
            change_new_entry(apo_file_type(req.file_writable), req.file.get(),
                             strlen(req.file.get()));
        return 1;
    }
    fputs(put == ApoPut::Malformed ? MSG_MALFORMED_RECORD : MSG_NO_MEMORY, stderr);
    if (put == ApoPut::Malformed)
        change_refused("record malformed");
    else
        change_failed("out of memory");
    return -1;
}

// Adds the request's address in front of the record's network group.
// Results as for add_files_entries, but -2 when the record is malformed,
// which alone also stops the store of what was added before.
static int add_network_entry(SPFNode *record, const AddRequest &req)
{
    if (req.address_length == 0)
        return 0;
    ApoPut put = apo_add_entry(record, APO_ADDRESS, req.address, req.address_length);
    if (put == ApoPut::Done) {
        change_new_entry(APO_ADDRESS, req.address, req.address_length);
        return 1;
    }
    if (put == ApoPut::Malformed) {
        fputs("APO record is malformed; please contact the Quorvane administrator\n", stderr);
        change_refused("record malformed");
        return -2;
    }
    fputs(MSG_NO_MEMORY, stderr);
    change_failed("out of memory");
    return -1;
}

// Adds what is left of the request to the existing record and stores the
// database when anything was added.
static void qv_sandbox_add_location(SPFNode *record, const AddRequest &req)
{
    int files = add_files_entries(record, req);
    if (files < 0)
        return;
    int network = add_network_entry(record, req);
    if (network == -2)
        return;
    if (files > 0 || network > 0)
        store_sandboxes_or_complain();
}

// Meets the directory of an add to an existing record with the record's
// files group. Not a mere check: a read-only entry asked for again as
// writable is made writable and the database stored at once, and the
// directory leaves the request, its part of the add done. The same entry
// otherwise, or a listed parent of the directory, refuses the add: false
// after the message.
static bool upgrade_or_refuse_directory(SPFNode *files, AddRequest *req)
{
    if (req->dir == nullptr || files == nullptr)
        return true;
    const char *dir = req->dir.get();
    SPFNode *found = apo_find_directory(files->first_child, dir, strlen(dir), req->dir_writable);
    if (found != nullptr) {
        if (req->dir_writable && !apo_is_writable(found->type)) {
            change_old_entry(found->type, found->data, found->data_length);
            found->type = apo_directory_type(true);
            change_new_entry(found->type, found->data, found->data_length);
            store_sandboxes_or_complain();
            req->dir.reset();
            return true;
        }
        fputs("Permitted directory path already exists\n", stderr);
        change_refused("permitted directory already in record");
        return false;
    }
    if (apo_find_parent_directory(files->first_child, dir, strlen(dir), req->dir_writable) !=
        nullptr) {
        fputs("Parent directory of permitted directory path already exists\n", stderr);
        change_refused("parent directory already in record");
        return false;
    }
    return true;
}

// The same for the file of the add; a listed parent directory does not
// refuse a file.
static bool upgrade_or_refuse_file(SPFNode *files, AddRequest *req)
{
    if (req->file == nullptr || files == nullptr)
        return true;
    const char *file = req->file.get();
    SPFNode *found = apo_find_file(files->first_child, file, strlen(file), req->file_writable);
    if (found == nullptr)
        return true;
    if (req->file_writable && !apo_is_writable(found->type)) {
        change_old_entry(found->type, found->data, found->data_length);
        found->type = apo_file_type(true);
        change_new_entry(found->type, found->data, found->data_length);
        store_sandboxes_or_complain();
        req->file.reset();
        return true;
    }
    fputs("Permitted file path already exists\n", stderr);
    change_refused("permitted file already in record");
    return false;
}

// Whether the address of the add is not in the record yet; false after the
// message. Only a check: an address has no kinds to upgrade.
static bool address_is_new(SPFNode *record, const AddRequest &req)
{
    if (req.address_length <= 0)
        return true;
    if (apo_find_entry(record, APO_NETWORK, req.address, req.address_length) != nullptr) {
        fputs("Network location already exists\n", stderr);
        change_refused("network location already in record");
        return false;
    }
    return true;
}

// Where an add goes: nowhere (refused, its message printed), into a new
// record for a program that no record holds yet, or into an existing record.
enum class AddTargetKind { Refused, NewRecord, ExistingRecord };
struct AddTarget {
    AddTargetKind kind;
    SPFNode *record;  // the existing record; none for the other kinds
};

static AddTarget add_target(const ApoOptions &opts, const AddRequest &req)
{
    if (opts.prog_path == nullptr) {
        SPFNode *record = record_at(opts.record_number);
        change_target(record, opts.record_number);
        if (record == nullptr) {
            fputs(MSG_NO_SUCH_RECORD, stderr);
            change_refused("no such record");
            return {AddTargetKind::Refused, nullptr};
        }
        return {AddTargetKind::ExistingRecord, record};
    }
    const char *program = req.program.get();
    SPFNode *record = apo_find_program(sandboxes, program, strlen(program));
    if (record == nullptr)
        return {AddTargetKind::NewRecord, nullptr};
    bool has_locations = opts.sandbox_root_dir != nullptr || opts.sandbox_file != nullptr ||
                         opts.network_location != nullptr;
    if (!has_locations) {
        fputs("This record already exists; please use the modify command to change it\n", stderr);
        change_refused("program already has record %d", number_of(record));
        return {AddTargetKind::Refused, nullptr};
    }
    change_target(record, number_of(record));
    return {AddTargetKind::ExistingRecord, record};
}

// The locations of an add to an existing record; the entries already there
// decide first what is left to add.
static void add_to_record(SPFNode *record, AddRequest *req)
{
    SPFNode *files = apo_group(record, APO_FILES);
    if (!upgrade_or_refuse_directory(files, req) || !upgrade_or_refuse_file(files, req) ||
        !address_is_new(record, *req))
        return;
    qv_sandbox_add_location(record, *req);
}

static void add(const ApoOptions &opts)
{
    AddRequest req;
    if (!resolve_add_request(opts, &req))
        return;
    AddTarget target = add_target(opts, req);
    switch (target.kind) {
    case AddTargetKind::Refused: break;
    case AddTargetKind::NewRecord: qv_sandbox_add_program(req, opts.is_interpreter == 1); break;
    case AddTargetKind::ExistingRecord: add_to_record(target.record, &req); break;
    }
}

void add_command(char **, int argc)
{
    if (!add_arguments_are_usable(options, argc))
        return;
    change_begin(CHANGE_APO_ADD);
    add(options);
    change_send();
}
