/*
 * Maps a code address to the bare name of the routine that starts there. RoutineName asks dladdr
 * for the file and load base of the image that holds the address. The first time a file path is
 * seen, ReadFunctionSymbols parses that file's ELF symbol tables and the result is cached under
 * the path. The address's offset from the load base is then looked up exactly, and PlainName
 * demangles a hit and cuts off its parameter list. Only the exact start of a function symbol
 * matches, so an address inside a routine gives "".
 */
#include "image_symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

namespace mousesim {

namespace {

// The function symbols of one ELF file, by address relative to its load
// base.
std::map<uintptr_t, std::string> ReadFunctionSymbols(const std::string& path) {
    std::map<uintptr_t, std::string> symbols;
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file into memory; an unreadable path leaves the buffer empty, which the size
    // check below turns into an empty map.
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < sizeof(Elf64_Ehdr)) return symbols;
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof(header));
    // Only 64-bit ELF is parsed; a 32-bit or non-ELF file gives an empty map, which is still
    // cached by RoutineName.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return symbols;
    // Copies section header `index`, using e_shentsize as the stride; false when the index is past
    // e_shnum or the header would run past the buffer.
    auto section = [&](size_t index, Elf64_Shdr* out) {
        size_t at = header.e_shoff + index * header.e_shentsize;
        if (index >= header.e_shnum || at + sizeof(Elf64_Shdr) > file.size()) return false;
        std::memcpy(out, file.data() + at, sizeof(Elf64_Shdr));
        return true;
    };
    for (size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr table, strings;
        // A symbol table's sh_link names its string table; every SHT_SYMTAB section found is read,
        // and all of their symbols go into one map.
        if (!section(i, &table) || table.sh_type != SHT_SYMTAB || !section(table.sh_link, &strings)) continue;
        if (table.sh_offset + table.sh_size > file.size() || strings.sh_offset + strings.sh_size > file.size()) {
            continue;
        }
        // Steps through whole Elf64_Sym entries; a partial entry at the end of the table is
        // ignored.
        for (size_t at = 0; at + sizeof(Elf64_Sym) <= table.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, file.data() + table.sh_offset + at, sizeof(symbol));
            if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_name >= strings.sh_size) continue;
            const char* name = file.data() + strings.sh_offset + symbol.st_name;
            // Bounds the name by what is left of the string table, so a name without a terminating
            // NUL stops at the table's end.
            size_t length = strnlen(name, strings.sh_size - symbol.st_name);
            // When two functions share an address, the one read later replaces the earlier one.
            symbols[symbol.st_value] = std::string(name, length);
        }
    }
    return symbols;
}

// "_Z11DecodeWheelP11DeviceState..." -> "DecodeWheel".
std::string PlainName(const std::string& symbol) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc; for a name that is not mangled (a C symbol)
    // status is nonzero and the symbol is kept as it is.
    char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : symbol;
    std::free(demangled);
    // Drops everything from the first '(': "ns::Decode(int)" becomes "ns::Decode".
    size_t parenthesis = name.find('(');
    return parenthesis == std::string::npos ? name : name.substr(0, parenthesis);
}

}  // namespace

std::string RoutineName(const void* address) {
    Dl_info info{};
    // dladdr returns 0 for an address that lies in no loaded object.
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
    // Caches symbols per file path for the life of the process, so each image file is read from
    // disk once.
    static std::map<std::string, std::map<uintptr_t, std::string>> files;
    auto known = files.find(info.dli_fname);
    if (known == files.end()) known = files.emplace(info.dli_fname, ReadFunctionSymbols(info.dli_fname)).first;
    // Example: an image based at 0x7f0000000000 and an address of 0x7f0000001230 give offset
    // 0x1230, which is compared with st_value as is.
    uintptr_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
    auto symbol = known->second.find(offset);
    return symbol == known->second.end() ? "" : PlainName(symbol->second);
}

}  // namespace mousesim
