// qv_python2: stands in for the Python 2 interpreter. Finds the script (or
// the module run with -m) and starts the configured Python 2 program
// through the kernel component with it; code given with -c, a script read
// from standard input and interactive use start Python with plain execve.
#include "qv_paths.h"
#include "shim_launch.h"

static const char *const interpreter_name = "Python2";

// Python's options that decide the matter, in the order they are tested;
// Python 2 adds -Q and its value. Short options count only as two
// characters alone: with a value attached or letters run together they are
// passed over. Long options, "--" itself included, take no value, except
// any that begins with "--check".
static const ShimRule python2_rules[] = {
    {"-", SHIM_EXACT, SHIM_STOP},  // the script comes on standard input
    {"--check", SHIM_PREFIX, SHIM_SKIP_VALUE},
    {"--", SHIM_PREFIX, SHIM_IGNORE},
    {"-W", SHIM_EXACT, SHIM_SKIP_VALUE},
    {"-X", SHIM_EXACT, SHIM_SKIP_VALUE},
    {"-c", SHIM_EXACT, SHIM_STOP},
    {"-i", SHIM_EXACT, SHIM_STOP},
    {"-m", SHIM_EXACT, SHIM_SCRIPT_NEXT},  // the module stands for the script
    {"-Q", SHIM_EXACT, SHIM_SKIP_VALUE},
};

int main(int argc, char **argv)
{
    return shim_main({PYTHON2, interpreter_name, python2_rules}, argc, argv);
}
