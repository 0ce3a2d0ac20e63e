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
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/emulator/emulated_image.h"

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

// How many random inputs a test runs: all of them in the host build, an
// eighth under the sanitizers, where the harness's own memory safety is what
// the run checks and every input costs many times more.
inline size_t Inputs(size_t full) {
#if defined(__SANITIZE_ADDRESS__)
    return full / 8;
#else
    return full;
#endif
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
        std::string missing = sim::emulator::EmulatedImage::Missing(ImageDirectory(), file);
        if (!missing.empty()) {
            return missing + " is missing: build the images with the Windows preset "
                             "(cmake --preset windows && cmake --build --preset windows)";
        }
        emulated_ = std::make_unique<sim::emulator::EmulatedImage>(
            ImageDirectory(), file, std::string(PACKAGE_SOURCE_DIR) + "/windows/win2000_exports.txt", base);
        return "";
    }

    sim::emulator::Machine& machine() { return emulated_->machine; }
    const sim::emulator::ImageLayout& layout() { return emulated_->layout; }
    sim::emulator::KernelBoundary& kernel() { return emulated_->kernel; }
    sim::emulator::LoadedImage& image() { return emulated_->image; }

    uint32_t Offset(const std::string& member) { return layout().Offset(member); }
    uint32_t Size(const std::string& type) { return layout().Size(type); }
    uint32_t Address(const std::string& name) { return image().Address(name); }
    std::string NameAt(uint32_t address) { return PlainName(image().NameAt(address)); }

    uint32_t Call(const std::string& routine, Binding binding, const std::vector<uint32_t>& arguments) {
        return machine().Call(Address(routine), binding, arguments);
    }

  private:
    std::unique_ptr<sim::emulator::EmulatedImage> emulated_;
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
