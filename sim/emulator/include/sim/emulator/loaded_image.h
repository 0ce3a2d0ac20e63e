// An image mapped into a Machine as the Windows loader maps it: headers and
// sections at a base (relocated when the base is not the image's own), each
// section with the protection its characteristics ask for, every import
// bound to a trap, PAGE sections pageable. Routines are found by the names
// of the link map.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "sim/emulator/link_map.h"
#include "sim/emulator/machine.h"
#include "sim/emulator/pe_image.h"

namespace sim::emulator {

// The platform's exports with their bindings: windows/win2000_exports.txt,
// one "MODULE NAME stdcall|fastcall N" or "MODULE NAME cdecl" a line.
class ExportList {
  public:
    static ExportList Read(const std::string& path);
    // Throws when the module does not export the name.
    Binding BindingOf(const std::string& module, const std::string& name) const;

  private:
    std::string path_;
    std::map<std::string, Binding> bindings_;  // "module!name", module lower case
};

// Answers an import: the address it is bound to (a trap).
using ImportBinder = std::function<uint32_t(const PeImport& import, Binding binding)>;

class LoadedImage {
  public:
    LoadedImage(Machine& machine, const PeImage& image, const LinkMap& map, const ExportList& exports,
                const ImportBinder& bind, uint32_t base);
    // The machine names addresses through this object.
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;

    uint32_t base() const { return base_; }
    uint32_t size() const { return image_.sizeOfImage(); }
    const PeImage& image() const { return image_; }
    // The address of a routine or datum of the link map, at this base.
    uint32_t Address(const std::string& name) const;
    // The map's names of a routine at an address of this image ("" when
    // none, or the address is outside the image).
    std::string NameAt(uint32_t address) const;
    std::string Describe(uint32_t address) const;
    uint32_t SectionAddress(const std::string& name) const;
    bool Contains(uint32_t address) const { return address - base_ < image_.sizeOfImage(); }
    // The section holding ADDRESS, or "" outside the image's sections.
    std::string SectionOf(uint32_t address) const;

    // Unmaps a section, as the loader frees INIT once DriverEntry returned.
    void Discard(const std::string& section);
    bool discarded(const std::string& section) const;

  private:
    Machine& machine_;
    const PeImage& image_;
    const LinkMap& map_;
    uint32_t base_;
    std::map<std::string, bool> discarded_;
};

}  // namespace sim::emulator
