// Tests of the shipped i386 images on an emulated processor. The Windows
// build leaves each image with its link map beside it, and image_layout.txt
// with the i386 layout of the records; PACKAGE_IMAGE_DIR names that folder
// (by default the Windows preset's). A test whose image is missing is
// skipped, unless PACKAGE_IMAGES_REQUIRED is set (as the test command sets
// it), where it fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/emulator/image_layout.h"
#include "sim/emulator/kernel_boundary.h"
#include "sim/emulator/link_map.h"
#include "sim/emulator/loaded_image.h"
#include "sim/emulator/machine.h"
#include "sim/emulator/pe_image.h"

namespace images {

using sim::emulator::Binding;
using sim::emulator::Convention;

// Where Windows 2000 loads a driver: system space, never the image's own
// base, so every absolute address in the image is relocated.
constexpr uint32_t kDriverBase = 0xF8A40000;

inline std::string ImageDirectory() {
    const char* dir = std::getenv("PACKAGE_IMAGE_DIR");
    return dir != nullptr && *dir != 0 ? dir : PACKAGE_IMAGE_DIR;
}

inline bool ImagesRequired() {
    const char* required = std::getenv("PACKAGE_IMAGES_REQUIRED");
    return required != nullptr && *required != 0 && std::string(required) != "0";
}

// The seed of the random inputs: SIM_SEED, as for every suite.
inline uint32_t Seed() {
    const char* text = std::getenv("SIM_SEED");
    return text != nullptr && *text != 0 ? uint32_t(std::strtoul(text, nullptr, 10)) : 1;
}

inline std::string Hex(const std::vector<uint8_t>& bytes) {
    std::ostringstream out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char text[4];
        std::snprintf(text, sizeof text, "%02X", bytes[i]);
        out << (i ? " " : "") << text;
    }
    return out.str();
}

// The name of a routine without its stdcall or fastcall decoration or its
// C++ parameter list, as the link map writes it.
inline std::string PlainName(std::string name) {
    if (!name.empty() && name[0] == '@') name.erase(0, 1);
    size_t end = name.find_first_of("@(");
    return end == std::string::npos ? name : name.substr(0, end);
}

// One image loaded on a fresh machine with the emulated kernel.
class ImageTest : public ::testing::Test {
  protected:
    // "" when loaded; otherwise why not.
    std::string Load(const std::string& file, uint32_t base = 0) {
        std::string dir = ImageDirectory() + "/";
        std::string stem = file.substr(0, file.rfind('.'));
        for (const std::string& needed : {file, stem + ".map", std::string("image_layout.txt")}) {
            if (!std::ifstream(dir + needed)) {
                return dir + needed + " is missing: build the images with the Windows preset "
                                      "(cmake --preset windows && cmake --build --preset windows)";
            }
        }
        layout_ = std::make_unique<sim::emulator::ImageLayout>(sim::emulator::ImageLayout::Read(dir + "image_layout.txt"));
        exports_ = std::make_unique<sim::emulator::ExportList>(
            sim::emulator::ExportList::Read(std::string(PACKAGE_SOURCE_DIR) + "/windows/win2000_exports.txt"));
        pe_ = std::make_unique<sim::emulator::PeImage>(sim::emulator::PeImage::Read(dir + file));
        map_ = std::make_unique<sim::emulator::LinkMap>(sim::emulator::LinkMap::Read(dir + stem + ".map"));
        kernel_ = std::make_unique<sim::emulator::KernelBoundary>(machine_, *layout_);
        image_ = std::make_unique<sim::emulator::LoadedImage>(machine_, *pe_, *map_, *exports_, kernel_->Binder(),
                                                              base != 0 ? base : pe_->imageBase());
        return "";
    }

    sim::emulator::Machine& machine() { return machine_; }
    const sim::emulator::ImageLayout& layout() { return *layout_; }
    sim::emulator::KernelBoundary& kernel() { return *kernel_; }
    sim::emulator::LoadedImage& image() { return *image_; }

    uint32_t Offset(const std::string& member) { return layout_->Offset(member); }
    uint32_t Size(const std::string& type) { return layout_->Size(type); }
    uint32_t Address(const std::string& name) { return image_->Address(name); }
    std::string NameAt(uint32_t address) { return PlainName(image_->NameAt(address)); }

    uint32_t Call(const std::string& routine, Binding binding, const std::vector<uint32_t>& arguments) {
        return machine_.Call(Address(routine), binding, arguments);
    }

  private:
    sim::emulator::Machine machine_;
    std::unique_ptr<sim::emulator::ImageLayout> layout_;
    std::unique_ptr<sim::emulator::ExportList> exports_;
    std::unique_ptr<sim::emulator::PeImage> pe_;
    std::unique_ptr<sim::emulator::LinkMap> map_;
    std::unique_ptr<sim::emulator::KernelBoundary> kernel_;
    std::unique_ptr<sim::emulator::LoadedImage> image_;
};

}  // namespace images

// In a fixture's SetUp: loads the image or skips (fails, when the images
// are required) the test.
#define LOAD_IMAGE(...)                                                \
    do {                                                               \
        std::string why_ = Load(__VA_ARGS__);                          \
        if (!why_.empty()) {                                           \
            if (::images::ImagesRequired()) FAIL() << why_;           \
            GTEST_SKIP() << why_;                                      \
        }                                                              \
    } while (0)
