#include "base/lazy_function.hpp"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace kestrum::lazy_library {

void* find(char const* soname, char const* name)
{
    // Opening a library that is open already only counts it again; none is ever closed.
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    void* address = library ? ::dlsym(library, name) : nullptr;
    if (!address) {
        char const* why = ::dlerror();
        std::fprintf(stderr, "error while loading shared libraries: %s\n", why ? why : soname);
        std::fflush(nullptr);
        std::_Exit(127);
    }
    return address;
}

}
