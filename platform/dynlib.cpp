/*
 * Owns at most one dlopen handle at a time: open first closes whatever was loaded, symbol looks
 * names up in it, and close or the destructor releases it. Failures leave their text in error_,
 * and module_path_of asks the loader which file holds an address.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace zm::platform {

DynamicLibrary::~DynamicLibrary() { close(); }

bool DynamicLibrary::open(const std::string& path) {
    close();
    if (path.find('/') == std::string::npos) {
        error_ = "not a library path (expected a path containing '/'): " + path;
        return false;
    }
    // Clears any earlier loader message so that dlerror below reports only this call.
    dlerror();
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* e = dlerror();
        error_ = e ? e : "dlopen failed";
        return false;
    }
    error_.clear();
    return true;
}

void* DynamicLibrary::symbol(const char* name) {
    if (!handle_) {
        error_ = "library not loaded";
        return nullptr;
    }
    dlerror();
    void* p = ::dlsym(handle_, name);
    if (!p) {
        const char* e = dlerror();
        // dlsym can return null with no loader message, and then the "symbol not found" text is
        // used instead.
        error_ = e ? e : std::string("symbol not found: ") + name;
    }
    return p;
}

void DynamicLibrary::close() {
    if (handle_) ::dlclose(handle_);
    // Cleared either way, so close can run more than once; open and the destructor both call it.
    handle_ = nullptr;
}

std::string module_path_of(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

} // namespace zm::platform
