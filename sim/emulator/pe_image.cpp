/*
 * Reads a 32-bit i386 PE file into memory and extracts what a loader needs: the preferred base,
 * the header size, the section table, imports by name, and HIGHLOW base relocations. Read parses
 * the DOS, COFF and optional headers at their standard offsets. It then walks the import and
 * relocation directories through FileOffset, which translates RVAs into file positions. Dword,
 * Word and String check bounds against the file and throw through Fail with the path prefixed, so
 * a malformed field stops the read at once.
 */
#include "sim/emulator/pe_image.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim::emulator {

namespace {

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMagicPe32 = 0x010B;
constexpr uint32_t kImportDirectory = 1;
constexpr uint32_t kRelocationDirectory = 5;
constexpr uint16_t kRelocationAbsolute = 0;
constexpr uint16_t kRelocationHighLow = 3;
constexpr uint32_t kFileRelocsStripped = 0x0001;

}  // namespace

void PeImage::Fail(const std::string& what) const { throw std::runtime_error(path_ + ": " + what); }

uint32_t PeImage::Dword(uint32_t at) const {
    // The two-part test never computes at + 4, so it cannot overflow; with a 10-byte file, offset
    // 8 fails because only 2 bytes remain.
    if (at > bytes_.size() || bytes_.size() - at < 4) Fail("read past the end of the file");
    return bytes_[at] | bytes_[at + 1] << 8 | bytes_[at + 2] << 16 | uint32_t(bytes_[at + 3]) << 24;
}

uint16_t PeImage::Word(uint32_t at) const {
    if (at > bytes_.size() || bytes_.size() - at < 2) Fail("read past the end of the file");
    return uint16_t(bytes_[at] | bytes_[at + 1] << 8);
}

std::string PeImage::String(uint32_t at) const {
    std::string text;
    while (at < bytes_.size() && bytes_[at] != 0) text += char(bytes_[at++]);
    // A name must end with a NUL inside the file; running off the end is a failure, not a
    // truncated name.
    if (at >= bytes_.size()) Fail("a name runs past the end of the file");
    return text;
}

const PeSection* PeImage::SectionAt(uint32_t rva) const {
    for (const PeSection& s : sections_) {
        // The match uses the larger of the virtual and raw sizes, the same extent the loader maps,
        // and the first section in table order wins.
        uint32_t extent = std::max(s.virtualSize, s.rawSize);
        if (rva >= s.rva && rva - s.rva < extent) return &s;
    }
    return nullptr;
}

const PeSection* PeImage::Section(const std::string& name) const {
    for (const PeSection& s : sections_) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

uint32_t PeImage::FileOffset(uint32_t rva) const {
    // Header RVAs map one-to-one onto file offsets, since the headers are copied unchanged to the
    // image base.
    if (rva < sizeOfHeaders_) return rva;
    const PeSection* s = SectionAt(rva);
    if (s == nullptr || rva - s->rva >= s->rawSize) Fail("RVA " + std::to_string(rva) + " has no bytes in the file");
    // For a section at RVA 0x1000 with raw data at file offset 0x400, RVA 0x1010 maps to offset
    // 0x410. RVAs past the raw data have no file bytes and fail.
    return s->rawOffset + (rva - s->rva);
}

PeImage PeImage::Read(const std::string& path) {
    PeImage image;
    image.path_ = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) image.Fail("cannot be read");
    image.bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

    if (image.Word(0) != 0x5A4D) image.Fail("no MZ header");
    // The DOS header's field at 0x3C gives the file offset of the PE signature.
    uint32_t pe = image.Dword(0x3C);
    if (image.Dword(pe) != 0x00004550) image.Fail("no PE signature");
    uint32_t coff = pe + 4;
    if (image.Word(coff) != kMachineI386) image.Fail("not an i386 image");
    uint16_t sectionCount = image.Word(coff + 2);
    uint16_t optionalSize = image.Word(coff + 16);
    uint16_t fileCharacteristics = image.Word(coff + 18);
    uint32_t optional = coff + 20;
    if (image.Word(optional) != kMagicPe32) image.Fail("not a PE32 image");
    // These fields are AddressOfEntryPoint, ImageBase, SizeOfImage and SizeOfHeaders at their PE32
    // optional-header offsets; NumberOfRvaAndSizes at +92 bounds the data directories that follow
    // at +96.
    image.entryRva_ = image.Dword(optional + 16);
    image.imageBase_ = image.Dword(optional + 28);
    image.sizeOfImage_ = image.Dword(optional + 56);
    image.sizeOfHeaders_ = image.Dword(optional + 60);
    uint32_t directoryCount = image.Dword(optional + 92);
    auto directory = [&](uint32_t index, uint32_t& rva, uint32_t& size) {
        rva = size = 0;
        // A directory index beyond the declared count reads as absent, with RVA and size zero.
        if (index >= directoryCount) return;
        rva = image.Dword(optional + 96 + 8 * index);
        size = image.Dword(optional + 100 + 8 * index);
    };

    // The section table follows the optional header, using the size the COFF header declares
    // rather than a fixed size.
    uint32_t table = optional + optionalSize;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        uint32_t at = table + 40 * i;
        if (at + 40 > image.bytes_.size()) image.Fail("section table runs past the end of the file");
        PeSection s;
        // Section names are NUL-padded to 8 bytes; a name of exactly 8 characters has no NUL and
        // is read in full.
        for (int c = 0; c < 8 && image.bytes_[at + c] != 0; ++c) s.name += char(image.bytes_[at + c]);
        s.virtualSize = image.Dword(at + 8);
        s.rva = image.Dword(at + 12);
        s.rawSize = image.Dword(at + 16);
        s.rawOffset = image.Dword(at + 20);
        s.characteristics = image.Dword(at + 36);
        // Only sections with raw data must lie inside the file; uninitialised sections with
        // rawSize 0 have no file bytes to check.
        if (s.rawSize != 0 && (s.rawOffset > image.bytes_.size() || image.bytes_.size() - s.rawOffset < s.rawSize)) {
            image.Fail("section " + s.name + " runs past the end of the file");
        }
        image.sections_.push_back(s);
    }

    uint32_t importRva, importSize;
    directory(kImportDirectory, importRva, importSize);
    // Import descriptors are 20 bytes each, and the list ends at one whose name and slot RVAs are
    // both zero. An image without an import directory skips the loop.
    for (uint32_t d = importRva; importRva != 0; d += 20) {
        uint32_t at = image.FileOffset(d);
        uint32_t lookup = image.Dword(at), nameRva = image.Dword(at + 12), slots = image.Dword(at + 16);
        if (nameRva == 0 && slots == 0) break;
        std::string module = image.String(image.FileOffset(nameRva));
        // When the lookup table is absent, names are read from the slot table itself, which in the
        // file still holds the name RVAs.
        uint32_t names = lookup != 0 ? lookup : slots;
        for (uint32_t i = 0;; ++i) {
            uint32_t entry = image.Dword(image.FileOffset(names + 4 * i));
            if (entry == 0) break;
            if (entry & 0x80000000) image.Fail(module + " imported by ordinal");
            // Each entry points at a 2-byte hint followed by the name, hence the +2. The slot RVA
            // is where the loader writes the bound address.
            image.imports_.push_back({module, image.String(image.FileOffset(entry) + 2), slots + 4 * i});
        }
    }

    uint32_t relocRva, relocSize;
    directory(kRelocationDirectory, relocRva, relocSize);
    // An image counts as relocatable only if it has a relocation directory and the COFF
    // relocations-stripped flag is clear.
    image.hasRelocations_ = relocRva != 0 && !(fileCharacteristics & kFileRelocsStripped);
    for (uint32_t block = relocRva; relocRva != 0 && block < relocRva + relocSize;) {
        uint32_t at = image.FileOffset(block);
        uint32_t page = image.Dword(at), blockSize = image.Dword(at + 4);
        // A block size under 8 would let block stop advancing, so the loop would never end.
        if (blockSize < 8) image.Fail("malformed base relocation block");
        for (uint32_t e = 8; e + 2 <= blockSize; e += 2) {
            uint16_t entry = image.Word(at + e);
            uint16_t type = entry >> 12;
            if (type == kRelocationAbsolute) continue;
            if (type != kRelocationHighLow) image.Fail("base relocation of type " + std::to_string(type));
            // The top 4 bits of an entry hold its type and the low 12 bits an offset into the
            // page: entry 0x3123 in the block for page 0x2000 yields RVA 0x2123.
            image.relocations_.push_back(page + (entry & 0xFFF));
        }
        block += blockSize;
    }
    return image;
}

}  // namespace sim::emulator
