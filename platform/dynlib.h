// Run-time loaded plug-ins (seed/key and checksum libraries). Only explicit
// paths load: a bare name would send the loader searching the system paths.
#pragma once

#include <string>

namespace zm::platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Loads with RTLD_NOW | RTLD_LOCAL. A path without '/' is refused.
    // On failure error() holds the loader's text.
    bool open(const std::string& path);
    void* symbol(const char* name);   // nullptr when missing (error() says why)
    void close();
    bool is_open() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

// File of the loaded module (library or program) that holds address; ""
// when the loader does not know it.
std::string module_path_of(const void* address);

} // namespace zm::platform
