// qv-unlock-progs: thaws what lockdown_QV froze, so that the administrator
// can change programs, databases and settings again. Clears the immutable
// attribute of every program named in the APO database (which can still be
// read while it is immutable) and of the fixed list. It makes no kernel
// call and ignores its arguments; a file that cannot be changed is passed
// over in silence, and the exit status is always 0.
#include "change_record.h"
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

int main()
{
    unlock_programs();
    for (const char *path : protected_files)
        unlock(path);
    Change change(CHANGE_UNLOCK);
    change.object = "lockdown";
    change.new_value = "unlocked";
    change_words(&change, "unlocked: the protected programs and files can be changed");
    record_change(change);
    return 0;
}
