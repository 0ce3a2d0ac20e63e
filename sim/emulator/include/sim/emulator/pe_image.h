// A PE32 image file as the Windows loader reads it: headers, sections,
// imports by name and base relocations. Only what loading an i386 driver or
// program needs; anything else in the file is left alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::emulator {

struct PeSection {
    std::string name;
    uint32_t rva = 0;
    uint32_t virtualSize = 0;
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0;
    uint32_t characteristics = 0;

    bool executable() const { return characteristics & 0x20000000; }
    bool writable() const { return characteristics & 0x80000000; }
    bool discardable() const { return characteristics & 0x02000000; }
};

// One imported routine: its module and name, and the slot of the import
// address table that the loader fills with its address.
struct PeImport {
    std::string module;
    std::string name;
    uint32_t slotRva = 0;
};

class PeImage {
  public:
    // Reads and checks an i386 PE32 image; throws std::runtime_error naming
    // the file and what is wrong with it.
    static PeImage Read(const std::string& path);

    const std::string& path() const { return path_; }
    uint32_t imageBase() const { return imageBase_; }
    uint32_t sizeOfImage() const { return sizeOfImage_; }
    uint32_t sizeOfHeaders() const { return sizeOfHeaders_; }
    uint32_t entryRva() const { return entryRva_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    const std::vector<PeSection>& sections() const { return sections_; }
    const std::vector<PeImport>& imports() const { return imports_; }
    // RVAs of the 32-bit fields that hold absolute addresses.
    const std::vector<uint32_t>& relocations() const { return relocations_; }
    bool hasRelocations() const { return hasRelocations_; }

    const PeSection* SectionAt(uint32_t rva) const;
    const PeSection* Section(const std::string& name) const;

  private:
    uint32_t FileOffset(uint32_t rva) const;
    uint32_t Dword(uint32_t fileOffset) const;
    uint16_t Word(uint32_t fileOffset) const;
    std::string String(uint32_t fileOffset) const;
    [[noreturn]] void Fail(const std::string& what) const;

    std::string path_;
    std::vector<uint8_t> bytes_;
    uint32_t imageBase_ = 0;
    uint32_t sizeOfImage_ = 0;
    uint32_t sizeOfHeaders_ = 0;
    uint32_t entryRva_ = 0;
    std::vector<PeSection> sections_;
    std::vector<PeImport> imports_;
    std::vector<uint32_t> relocations_;
    bool hasRelocations_ = false;
};

}  // namespace sim::emulator
