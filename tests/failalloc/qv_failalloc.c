/* Allocation-failure injection for program tests, loaded with LD_PRELOAD.
 * With QV_FAIL_REALLOC=1 in the environment every realloc fails, with
 * QV_FAIL_CALLOC=1 every calloc, as when memory runs out, so that the
 * programs' out-of-memory paths can be seen. Otherwise both pass on to the
 * next definition (the C library's, or the sanitizer's). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

static int failing(const char *name)
{
    const char *value = getenv(name);
    return value != NULL && strcmp(value, "1") == 0;
}

void *realloc(void *ptr, size_t size)
{
    static void *(*next_realloc)(void *, size_t);
    if (failing("QV_FAIL_REALLOC")) {
        errno = ENOMEM;
        return NULL;
    }
    if (next_realloc == NULL)
        next_realloc = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
    return next_realloc(ptr, size);
}

void *calloc(size_t count, size_t size)
{
    static void *(*next_calloc)(size_t, size_t);
    static int looking_up;
    /* The symbol lookup may itself ask for zeroed memory; it gets a little
     * of this, which is never freed (nothing frees what dlsym keeps). */
    static char early[256];
    if (looking_up)
        return count * size <= sizeof early ? early : NULL;
    if (failing("QV_FAIL_CALLOC")) {
        errno = ENOMEM;
        return NULL;
    }
    if (next_calloc == NULL) {
        looking_up = 1;
        next_calloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
        looking_up = 0;
    }
    return next_calloc(count, size);
}
