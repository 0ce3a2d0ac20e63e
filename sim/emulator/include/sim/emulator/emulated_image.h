// One image of the package on a fresh emulated machine: the image file with
// its link map, the i386 layout beside it, the platform's export list, the
// emulated kernel, the image loaded at a base.
#pragma once

#include <memory>
#include <string>

#include "sim/emulator/image_layout.h"
#include "sim/emulator/kernel_boundary.h"
#include "sim/emulator/link_map.h"
#include "sim/emulator/loaded_image.h"
#include "sim/emulator/machine.h"
#include "sim/emulator/pe_image.h"

namespace sim::emulator {

class EmulatedImage {
  public:
    // FILE (NAME.sys or NAME.exe) and NAME.map and image_layout.txt come from
    // DIRECTORY; EXPORTS is the platform's export list. BASE 0 loads the
    // image at its own base. Throws std::runtime_error when a file is
    // missing or malformed.
    EmulatedImage(const std::string& directory, const std::string& file, const std::string& exports, uint32_t base);

    // "" when DIRECTORY holds what an emulated FILE needs, else what is
    // missing.
    static std::string Missing(const std::string& directory, const std::string& file);

    Machine machine;
    const ImageLayout layout;
    const ExportList exports;
    const PeImage pe;
    const LinkMap map;
    KernelBoundary kernel;
    LoadedImage image;
};

}  // namespace sim::emulator
