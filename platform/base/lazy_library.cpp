/*
 * Opens a shared library on first use and finds its functions by name. symbol() goes through
 * available(), which runs load() once; a null handle then stands for a failed load.
 */
#include "platform/base/lazy_library.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace orvia {

void LazyLibrary::load() noexcept {
    // Local: its symbols serve only the forwarders, and bind nothing else in the process.
    void* handle = ::dlopen(m_soname, RTLD_NOW | RTLD_LOCAL);
    m_handle.store(handle, std::memory_order_release);
    if (!handle) {
        const char* reason = ::dlerror();
        std::fprintf(stderr, "orvia: %s could not be loaded: %s\n", m_soname, reason ? reason : "unknown error");
    }
}

bool LazyLibrary::available() noexcept {
    // Threads racing for the first use wait here until load() is done. A failed load is not tried
    // again.
    std::call_once(m_once, [this] { load(); });
    return loaded();
}

void* LazyLibrary::symbol(const char* name) noexcept {
    if (!available()) return nullptr;
    void* address = ::dlsym(m_handle.load(std::memory_order_acquire), name);
    if (!address) std::fprintf(stderr, "orvia: %s has no function %s\n", m_soname, name);
    return address;
}

// Only reports the state and never triggers the load.
bool LazyLibrary::loaded() const noexcept { return m_handle.load(std::memory_order_acquire) != nullptr; }

}  // namespace orvia
