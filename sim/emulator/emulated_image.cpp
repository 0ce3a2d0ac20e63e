/*
 * Checks that a directory holds what an emulated image needs, and builds one. The members are
 * built in their declaration order: layout, export list, PE file and link map are read first, then
 * the kernel boundary over the machine and layout, then the image loaded through the kernel's
 * import binder.
 */
#include "sim/emulator/emulated_image.h"

#include <fstream>

namespace sim::emulator {

namespace {

// Drops the last extension, so "mouse.sys" gives "mouse"; a name without a dot makes rfind return
// npos, and substr then keeps the whole name.
std::string Stem(const std::string& file) { return file.substr(0, file.rfind('.')); }

}  // namespace

std::string EmulatedImage::Missing(const std::string& directory, const std::string& file) {
    // Checks the image, then its map, then the layout, and reports only the first one that cannot
    // be opened.
    for (const std::string& needed : {file, Stem(file) + ".map", std::string("image_layout.txt")}) {
        if (!std::ifstream(directory + "/" + needed)) return directory + "/" + needed;
    }
    return "";
}

EmulatedImage::EmulatedImage(const std::string& directory, const std::string& file, const std::string& exportList,
                           uint32_t base)
    : layout(ImageLayout::Read(directory + "/image_layout.txt")),
      exports(ExportList::Read(exportList)),
      pe(PeImage::Read(directory + "/" + file)),
      map(LinkMap::Read(directory + "/" + Stem(file) + ".map")),
      kernel(machine, layout),
      image(machine, pe, map, exports, kernel.Binder(), base != 0 ? base : pe.imageBase()) {}

}  // namespace sim::emulator
