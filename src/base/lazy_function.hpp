#pragma once

// A C library function that is looked up the first time it is called. The program opens
// the libraries that only some commands need (libcurl, OpenSSL, libsodium) this way instead
// of linking them: a start then maps neither them nor their own dependencies (GnuTLS, LDAP,
// SSH, p11-kit) and runs none of their initialisers, which cost about 12 ms and 4 MiB.
//
// A header declares one LazyFunction per function with KESTRUM_LAZY_FUNCTION, in namespace
// kestrum and under the C function's own name, so that the code calling it unqualified
// reaches the lazy one and reads like a plain call of the library.

#include <atomic>

namespace kestrum {

namespace lazy_library {

    // The address of `name` in the library `soname`, which is opened now unless it is
    // open already. A library or function that cannot be found ends the process with the
    // loader's message, as a missing library would have ended its start.
    void* find(char const* soname, char const* name);

    class Address {
    public:
        constexpr Address(char const* soname, char const* name)
            : soname_(soname)
            , name_(name)
        {
        }
        // Any thread: two first calls at once both find the same address.
        void* get() const
        {
            void* address = address_.load(std::memory_order_acquire);
            if (!address) {
                address = find(soname_, name_);
                address_.store(address, std::memory_order_release);
            }
            return address;
        }

    private:
        char const* soname_;
        char const* name_;
        mutable std::atomic<void*> address_ { nullptr };
    };

}

template<typename F> class LazyFunction;

template<typename R, typename... A> class LazyFunction<R(A...)> : lazy_library::Address {
public:
    using Address::Address;
    R operator()(A... args) const { return reinterpret_cast<R (*)(A...)>(get())(args...); }
};

// A function with a C variable argument list, such as curl_easy_setopt.
template<typename R, typename... A> class LazyFunction<R(A..., ...)> : lazy_library::Address {
public:
    using Address::Address;
    template<typename... Rest> R operator()(A... args, Rest... rest) const
    {
        return reinterpret_cast<R (*)(A..., ...)>(get())(args..., rest...);
    }
};

}

// Declares the lazy `name`, for the C function `::name` of the library `soname`.
#define KESTRUM_LAZY_FUNCTION(soname, name)                                                                            \
    inline constinit ::kestrum::LazyFunction<decltype(::name)> name { soname, #name }
