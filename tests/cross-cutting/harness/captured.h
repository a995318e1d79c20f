// What a writer to a stream puts out, as a string: the tests of every
// module whose writers take a FILE read their output so.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qvtest {

template <typename Thing>
std::string captured(void (*write)(const Thing &, FILE *), const Thing &thing)
{
    char *bytes = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&bytes, &size);
    write(thing, out);
    fclose(out);
    std::string s(bytes, size);
    free(bytes);
    return s;
}

}  // namespace qvtest
