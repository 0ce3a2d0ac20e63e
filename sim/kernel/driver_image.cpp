// Loading a driver image: the dynamic loader maps it and binds its imports
// to the simulated kernel already in the process.
#include "sim/driver_image.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <stdexcept>

namespace sim {

DriverImage::DriverImage(const std::string& path) : path_(path) {
    // Local binding: the image's routines never stand in for another
    // image's of the same name.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* error = dlerror();
        throw std::runtime_error("cannot load driver image " + path + ": " + (error != nullptr ? error : "?"));
    }
    entry_ = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(handle_, "DriverEntry"));
    if (entry_ == nullptr) {
        dlclose(handle_);
        throw std::runtime_error("driver image " + path + " has no DriverEntry");
    }
}

DriverImage::~DriverImage() {
    if (handle_ != nullptr) dlclose(handle_);
}

std::string DriverImage::Directory() {
    char self[PATH_MAX] = {};
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string program = length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string();
    size_t slash = program.rfind('/');
    return (slash == std::string::npos ? std::string(".") : program.substr(0, slash)) + "/drivers";
}

std::string DriverImage::PathOf(const std::string& name) {
    return Directory() + "/" + name + ".so";
}

}  // namespace sim
