#pragma once
// A shared library loaded at its first use instead of at start. Every library the program is
// linked against is mapped and relocated before main runs, and each one lengthens the symbol
// search of all the others; a library that serves a feature the user may never touch in a
// session (HTTP transfers, audio) is cheaper opened when that feature first runs.
//
// A library is bound by a set of forwarders with the names and signatures of its header, so
// that callers keep calling it as if it were linked:
//
//   orvia::LazyLibrary& libz() { static orvia::LazyLibrary lib("libz.so.1"); return lib; }
//   ORVIA_LAZY_FUNCTION(libz(), const char*, zlibVersion, (), (), "")
//
// The compiler checks each forwarder against the header's declaration of the same C function.
// When the library or one of its functions cannot be loaded, the reason goes once to standard
// error and each forwarder returns the failure value it names, the one its API returns when it
// cannot serve (a null handle, an error code).

#include <atomic>
#include <mutex>

namespace orvia {

class LazyLibrary {
public:
    explicit LazyLibrary(const char* soname) noexcept : m_soname(soname) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // The address of `name`, loading the library the first time; null when the library or the
    // function is not there.
    void* symbol(const char* name) noexcept;
    // Loads the library if no call has yet; whether it is there.
    bool available() noexcept;
    // Whether an earlier call loaded it, without loading it (for the tests that check what a
    // start maps).
    bool loaded() const noexcept;
    const char* soname() const noexcept { return m_soname; }

private:
    void load() noexcept;

    const char* m_soname;
    std::once_flag m_once;
    std::atomic<void*> m_handle{nullptr};
};

}  // namespace orvia

// A forwarder for `name` returning `type`: `params` is its parameter list with names, `args`
// the same names in a call, `failed` the value returned when the library cannot serve.
#define ORVIA_LAZY_FUNCTION(library, type, name, params, args, failed)                    \
    extern "C" type name params {                                                          \
        static const auto real = reinterpret_cast<decltype(&::name)>((library).symbol(#name)); \
        if (!real) return failed;                                                          \
        return real args;                                                                  \
    }

// The same for a function returning nothing: without the library it does nothing.
#define ORVIA_LAZY_VOID_FUNCTION(library, name, params, args)                              \
    extern "C" void name params {                                                          \
        static const auto real = reinterpret_cast<decltype(&::name)>((library).symbol(#name)); \
        if (real) real args;                                                               \
    }
