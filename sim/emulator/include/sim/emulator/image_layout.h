// The i386 layout of records as the toolchain compiled them: image_layout.txt,
// written by the Windows build beside the images, one "KIND NAME VALUE" a
// line (size TYPE, offset TYPE.MEMBER[.MEMBER...], value NAME).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace sim::emulator {

class ImageLayout {
  public:
    static ImageLayout Read(const std::string& path);

    // Each throws std::runtime_error when the layout does not hold the name.
    uint32_t Size(const std::string& type) const;
    uint32_t Offset(const std::string& member) const;  // "DeviceState.Report.LastX"
    uint32_t Value(const std::string& name) const;

  private:
    uint32_t Find(const std::map<std::string, uint32_t>& table, const char* kind, const std::string& name) const;

    std::string path_;
    std::map<std::string, uint32_t> sizes_, offsets_, values_;
};

}  // namespace sim::emulator
