// qv_perl: stands in for the Perl interpreter. Finds the script and starts
// the configured Perl program through the kernel component with it; code
// given with -e or -E, a script read from standard input and a run without
// arguments start Perl with plain execve.
#include "qv_paths.h"
#include "shim_launch.h"

static const char *const interpreter_name = "Perl";

// Perl's options that decide the matter, in the order they are tested.
// No option's value is skipped; short options count only as two characters
// alone, so -le, or -e with its code attached, are passed over.
static const ShimRule perl_rules[] = {
    {"-", SHIM_EXACT, SHIM_STOP},  // the script comes on standard input
    {"--", SHIM_PREFIX, SHIM_IGNORE},
    {"-e", SHIM_EXACT, SHIM_STOP},
    {"-E", SHIM_EXACT, SHIM_STOP},
};

int main(int argc, char **argv)
{
    return shim_main({PERL, interpreter_name, perl_rules}, argc, argv);
}
