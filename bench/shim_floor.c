/* The floor of a shim's cost in bench/shim_bench.sh: a program that reads
 * nothing and does nothing but become /bin/true, its arguments and
 * environment passed on, as a shim does once it knows its interpreter. */
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    char *own_name_only[] = {NULL, NULL};
    char **args = argc > 0 ? argv : own_name_only;
    args[0] = (char *)"/bin/true";
    execve("/bin/true", args, environ);
    return 127;
}
