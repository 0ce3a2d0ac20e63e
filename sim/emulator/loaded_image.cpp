/*
 * Places a PE image into the emulated machine's memory and answers questions about addresses
 * inside it. ExportList reads a text file of module and export bindings. The constructor looks up
 * every import there and hands it to the ImportBinder, which returns the address stored in the
 * import slot. The constructor's order matters: map everything writable, copy the headers and
 * sections, apply relocations, bind imports, and only then set the section protections.
 * Afterwards, addresses from the link map, which uses the preferred base, are translated to and
 * from the actual load base.
 */
#include "sim/emulator/loaded_image.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim::emulator {

namespace {

// Only module names pass through here, so the keys for "NTOSKRNL.EXE" and "ntoskrnl.exe" match
// while export names stay case-sensitive.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The mask only works if kPageSize is a power of two; with 0x1000-byte pages, 0x1001 becomes
// 0x2000 and 0x2000 stays 0x2000.
uint32_t PageRound(uint32_t value) { return (value + Machine::kPageSize - 1) & ~(Machine::kPageSize - 1); }

}  // namespace

// Each line reads "module name kind [bytes]". Lines with fewer than three fields are skipped
// silently. A later line for the same module and name replaces an earlier one, and a cdecl line
// ignores any byte count after it.
ExportList ExportList::Read(const std::string& path) {
    ExportList list;
    list.path_ = path;
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string module, name, kind;
        uint32_t bytes = 0;
        if (!(fields >> module >> name >> kind)) continue;
        Binding binding;
        if (kind == "cdecl") {
            binding = {Convention::Cdecl, 0};
        } else if ((kind == "stdcall" || kind == "fastcall") && (fields >> bytes)) {
            binding = {kind == "stdcall" ? Convention::Stdcall : Convention::Fastcall, bytes};
        } else {
            // An unknown kind, or a stdcall or fastcall line without a readable byte count, aborts
            // the whole file rather than just that line.
            throw std::runtime_error(path + ": cannot read the binding of " + name);
        }
        list.bindings_[Lower(module) + "!" + name] = binding;
    }
    return list;
}

// The key is built exactly as Read builds it, so the module's case does not matter but the export
// name's case does.
Binding ExportList::BindingOf(const std::string& module, const std::string& name) const {
    auto it = bindings_.find(Lower(module) + "!" + name);
    if (it == bindings_.end()) throw std::runtime_error(path_ + ": " + module + " does not export " + name);
    return it->second;
}

LoadedImage::LoadedImage(Machine& machine, const PeImage& image, const LinkMap& map, const ExportList& exports,
                         const ImportBinder& bind, uint32_t base)
    : machine_(machine), image_(image), map_(map), base_(base) {
    // A module without relocations keeps its absolute addresses, so it can only be placed at its
    // preferred base.
    if (base != image.imageBase() && !image.hasRelocations()) {
        throw std::runtime_error(image.path() + " has no relocations and cannot be loaded at another base");
    }
    // Everything is mapped writable first so the copies, relocations and import slots can be
    // written; the real protections are applied only after all writes.
    machine.Map(base, PageRound(image.sizeOfHeaders()), kRead | kWrite);
    machine.Write(base, image.bytes().data(), std::min<size_t>(image.sizeOfHeaders(), image.bytes().size()));
    for (const PeSection& s : image.sections()) {
        // The mapped extent covers the larger of the virtual and raw sizes, while the copy stops
        // at rawSize. Any tail beyond the raw data keeps the bytes of the fresh mapping.
        uint32_t extent = PageRound(std::max(s.virtualSize, s.rawSize));
        machine.Map(base + s.rva, extent, kRead | kWrite);
        if (s.rawSize != 0) machine.Write(base + s.rva, image.bytes().data() + s.rawOffset, std::min(s.rawSize, extent));
    }

    // Relocation: every absolute address moves by the distance between the
    // bases.
    uint32_t delta = base - image.imageBase();
    // The unsigned arithmetic wraps, so this also works below the preferred base. For example,
    // with preferred base 0x10000 and load base 0x20000, delta is 0x10000 and a stored 0x10050
    // becomes 0x20050.
    for (uint32_t rva : image.relocations()) {
        if (delta != 0) machine.PutDword(base + rva, machine.Dword(base + rva) + delta);
    }
    // BindingOf throws for any import missing from the export list, so loading fails before any
    // image code runs.
    for (const PeImport& import : image.imports()) {
        machine.PutDword(base + import.slotRva, bind(import, exports.BindingOf(import.module, import.name)));
    }

    // Protections as the section headers ask; pageable code is what a
    // driver's PAGE sections hold.
    machine.Protect(base, PageRound(image.sizeOfHeaders()), kRead);
    for (const PeSection& s : image.sections()) {
        uint32_t protection = kRead | (s.executable() ? uint32_t(kExecute) : 0u) | (s.writable() ? uint32_t(kWrite) : 0u);
        uint32_t extent = PageRound(std::max(s.virtualSize, s.rawSize));
        machine.Protect(base + s.rva, extent, protection);
        // rfind at position 0 is a prefix test, so "PAGE" and "PAGEabc" both count. The section's
        // own protection is recorded so SetIrql can restore it after revoking access.
        if (s.name.rfind("PAGE", 0) == 0) machine.AddPageableRange(base + s.rva, extent, protection);
    }
    // The lambda captures this, so the LoadedImage must stay at this address for as long as the
    // machine may describe addresses.
    machine.SetDescriber([this](uint32_t address) { return Describe(address); });
}

// The link map speaks in preferred-base addresses. For example, a symbol at 0x10400 with preferred
// base 0x10000 and load base 0x20000 resolves to 0x20400.
uint32_t LoadedImage::Address(const std::string& name) const { return map_.Address(name) - image_.imageBase() + base_; }

std::string LoadedImage::NameAt(uint32_t address) const {
    if (!Contains(address)) return "";
    // Only the first name the link map gives for the translated address is used; an address with
    // no name yields an empty string.
    std::vector<std::string> names = map_.NamesAt(address - base_ + image_.imageBase());
    return names.empty() ? "" : names.front();
}

std::string LoadedImage::Describe(uint32_t address) const {
    if (!Contains(address)) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", address);
        return text;
    }
    std::string section = SectionOf(address);
    // The section tag is appended only when the address falls in a section; header addresses get
    // the link map's description alone.
    return map_.Describe(address - base_ + image_.imageBase()) + (section.empty() ? "" : " [" + section + "]");
}

uint32_t LoadedImage::SectionAddress(const std::string& name) const {
    const PeSection* s = image_.Section(name);
    if (s == nullptr) throw std::runtime_error(image_.path() + " has no section " + name);
    return base_ + s->rva;
}

std::string LoadedImage::SectionOf(uint32_t address) const {
    if (!Contains(address)) return "";
    // SectionAt expects an RVA, so subtracting the load base is enough here; no preferred-base
    // translation is needed.
    const PeSection* s = image_.SectionAt(address - base_);
    return s == nullptr ? "" : s->name;
}

void LoadedImage::Discard(const std::string& section) {
    const PeSection* s = image_.Section(section);
    if (s == nullptr) throw std::runtime_error(image_.path() + " has no section " + section);
    // The same rounded extent the constructor mapped is unmapped, so any later access to the
    // section faults in the emulator.
    machine_.Unmap(base_ + s->rva, PageRound(std::max(s->virtualSize, s->rawSize)));
    discarded_[section] = true;
}

// A section that was never discarded, or a name the image does not have, reads as false.
bool LoadedImage::discarded(const std::string& section) const {
    auto it = discarded_.find(section);
    return it != discarded_.end() && it->second;
}

}  // namespace sim::emulator
