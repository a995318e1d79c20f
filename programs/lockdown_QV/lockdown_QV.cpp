// lockdown_QV: freezes the protected configuration. Sets the immutable
// attribute on every program named in the APO database and on the fixed
// list of the protection's own files, then asks the kernel component to
// lock down. The attributes are set first and stay set whatever the kernel
// component answers, so a lockdown refused because the protection is not
// active still leaves the files frozen. A list of files that a package
// upgrade unfroze is done with once they are frozen again, and goes.
// Arguments are ignored.
#include <cstdio>

#include "change_record.h"
#include "package_pending.h"
#include "protected_files.h"
#include "qv_lib2.h"

static const char *const MSG_LOCKED_DOWN = "Quorvane is now locked down!\n";
static const char *const MSG_NOT_ACTIVE =
    "ERROR! Quorvane is not active; therefore, it cannot be locked down; please activate "
    "Quorvane\n";
static const char *const MSG_UNKNOWN_ERROR =
    "Could not lock down Quorvane; unknown error code: %ld\n";

// The kernel component's answer; the files are frozen whatever it was.
static void record_lockdown(int64_t result)
{
    Change change(CHANGE_LOCKDOWN, result == 0                    ? CHANGE_DONE
                                   : result == -QV_ERR_NOT_ACTIVE ? CHANGE_REFUSED
                                                                  : CHANGE_FAILED);
    change.object = "lockdown";
    change.new_value = "locked";
    if (result == 0)
        change_words(&change, "locked down");
    else if (result == -QV_ERR_NOT_ACTIVE)
        change_words(&change, "lockdown refused: the protection is not active (files frozen)");
    else
        change_words(&change, "lockdown failed: error code %ld (files frozen)",
                     static_cast<long>(result));
    record_change(change);
}

int main()
{
    // A file that is missing or cannot take the attribute is passed over in
    // silence: the run goes on with the next one.
    freeze_protected_set();
    // What a package upgrade left unfrozen is frozen again now.
    remove_package_pending();
    int64_t result = qv_lockdown_qv();
    record_lockdown(result);
    if (result == 0) {
        fputs(MSG_LOCKED_DOWN, stdout);
        return 0;
    }
    if (result == -QV_ERR_NOT_ACTIVE)
        fputs(MSG_NOT_ACTIVE, stderr);
    else
        fprintf(stderr, MSG_UNKNOWN_ERROR, static_cast<long>(result));
    return 255;
}
