// qv-unlock-progs: thaws what lockdown_QV froze, so that the administrator
// can change programs, databases and settings again. Clears the immutable
// attribute of every program named in the APO database (which can still be
// read while it is immutable) and of the fixed list. It makes no kernel
// call and ignores its arguments; a file that cannot be changed is passed
// over in silence. A list that a package upgrade left names files that the
// upgrade's post would freeze again, so it goes first: the exit status is
// 0 unless that list cannot be removed.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "change_record.h"
#include "package_pending.h"
#include "protected_files.h"

static int unlock(const char *path)
{
    return change_immutable_attribute(path, 0);
}

static int unlock_program(const char *path)
{
    return change_program_immutable_attribute(path, 0);
}

static int unlock_programs()
{
    return for_each_protected_program(unlock_program);
}

// Removes the list of an upgrade that did not end, saying so; false when
// it stays.
static bool end_package_pending()
{
    std::vector<std::string> paths;
    struct timespec since;
    const int had = read_package_pending(&paths, &since);
    if (had == 0)
        return true;
    const int error = remove_package_pending();
    if (error != 0) {
        fprintf(stderr,
                "qv-unlock-progs: %s, left by a package upgrade that did not end, cannot be "
                "removed: %s\n",
                package_pending_file_name, strerror(error));
        return false;
    }
    if (had < 0)
        fprintf(stderr,
                "qv-unlock-progs: removed %s, left by a package upgrade that did not end: its "
                "files are unlocked with the rest\n",
                package_pending_file_name);
    else
        fprintf(stderr,
                "qv-unlock-progs: removed %s, left by a package upgrade that did not end: its "
                "%zu file%s unlocked with the rest\n",
                package_pending_file_name, paths.size(), paths.size() == 1 ? " is" : "s are");
    return true;
}

int main()
{
    const bool ended = end_package_pending();
    unlock_programs();
    for (const char *path : protected_files)
        unlock(path);
    Change change(CHANGE_UNLOCK);
    change.object = "lockdown";
    change.new_value = "unlocked";
    change_words(&change, "unlocked: the protected programs and files can be changed");
    record_change(change);
    return ended ? 0 : 1;
}
