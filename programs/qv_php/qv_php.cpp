// qv_php: stands in for the PHP interpreter. Finds the script file that PHP
// is going to run and starts the configured PHP program through the kernel
// component with it; code given on the command line (the per-line code
// options included) and interactive use start PHP with plain execve.
#include "qv_paths.h"
#include "shim_launch.h"

static const char *const interpreter_name = "PHP";

// PHP's options that decide the matter, in the order they are tested.
// Short options count only as two characters alone: with a value attached
// or letters run together they are passed over. Long options are prefixes,
// so an attached "=value" still matches, and the next argument is then
// still taken as the value. "-" alone is passed over; "--" ends the options,
// and a script chosen before it stays chosen.
static const ShimRule php_rules[] = {
    {"-a", SHIM_EXACT, SHIM_STOP},  // interactive
    {"-c", SHIM_EXACT, SHIM_SKIP_VALUE},
    {"-d", SHIM_EXACT, SHIM_SKIP_VALUE},
    {"-f", SHIM_EXACT, SHIM_SCRIPT_NEXT},
    {"-r", SHIM_EXACT, SHIM_STOP},  // code on the command line
    {"-B", SHIM_EXACT, SHIM_STOP_NO_SCRIPT},
    {"-E", SHIM_EXACT, SHIM_STOP_NO_SCRIPT},
    {"-R", SHIM_EXACT, SHIM_STOP_NO_SCRIPT},
    {"-F", SHIM_EXACT, SHIM_SCRIPT_NEXT_GO_ON},
    {"-S", SHIM_EXACT, SHIM_SKIP_VALUE},
    {"-t", SHIM_EXACT, SHIM_SKIP_VALUE},
    {"-z", SHIM_EXACT, SHIM_SKIP_VALUE},
    {"--run", SHIM_PREFIX, SHIM_STOP},
    {"--r", SHIM_PREFIX, SHIM_SKIP_VALUE},  // --rf, --rc, --re, --ri, --rz
    {"--phi", SHIM_PREFIX, SHIM_SKIP_VALUE},
    {"--define", SHIM_PREFIX, SHIM_SKIP_VALUE},
    {"--file", SHIM_PREFIX, SHIM_SCRIPT_NEXT},
    {"--process-begin", SHIM_PREFIX, SHIM_STOP_NO_SCRIPT},
    {"--process-end", SHIM_PREFIX, SHIM_STOP_NO_SCRIPT},
    {"--process-code", SHIM_PREFIX, SHIM_STOP_NO_SCRIPT},
    {"--process-file", SHIM_PREFIX, SHIM_SCRIPT_NEXT_GO_ON},
    {"--server", SHIM_PREFIX, SHIM_SKIP_VALUE},
    {"--docroot", SHIM_PREFIX, SHIM_SKIP_VALUE},
    {"--zend-extension", SHIM_PREFIX, SHIM_SKIP_VALUE},
    {"--", SHIM_EXACT, SHIM_STOP},
};

int main(int argc, char **argv)
{
    return shim_main({PHP, interpreter_name, php_rules}, argc, argv);
}
