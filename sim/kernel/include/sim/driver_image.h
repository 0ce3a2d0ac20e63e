// A driver built for the simulated platform as an image of its own: a shared
// module holding the whole driver, with its own copy of every routine, that
// exports DriverEntry alone and binds to the simulated kernel's routines when
// it is loaded. Two drivers built from the same core (serwheel and serfive)
// so live side by side in one machine, each with its own routines, as two
// .sys images do on Windows.
#pragma once

#include <string>

#include "simnt/ntddk.h"

namespace sim {

class DriverImage {
  public:
    // Maps the image; throws std::runtime_error naming the file and what the
    // loader said when it cannot be loaded or has no DriverEntry.
    explicit DriverImage(const std::string& path);
    ~DriverImage();
    DriverImage(const DriverImage&) = delete;
    DriverImage& operator=(const DriverImage&) = delete;

    PDRIVER_INITIALIZE Entry() const { return entry_; }
    const std::string& Path() const { return path_; }

    // Where the build puts the images: the folder "drivers" beside the
    // running program. A driver's image there is "NAME.so".
    static std::string Directory();
    static std::string PathOf(const std::string& name);

  private:
    std::string path_;
    void* handle_ = nullptr;
    PDRIVER_INITIALIZE entry_ = nullptr;
};

}  // namespace sim
