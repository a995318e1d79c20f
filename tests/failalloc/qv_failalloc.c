/* Allocation-failure injection for program tests, loaded with LD_PRELOAD:
 * with QV_FAIL_REALLOC=1 in the environment every realloc fails as when
 * memory runs out, so that the programs' out-of-memory paths can be seen. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

void *realloc(void *ptr, size_t size)
{
    static void *(*real_realloc)(void *, size_t);
    const char *fail = getenv("QV_FAIL_REALLOC");
    if (fail != NULL && strcmp(fail, "1") == 0) {
        errno = ENOMEM;
        return NULL;
    }
    if (real_realloc == NULL)
        real_realloc = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
    return real_realloc(ptr, size);
}
