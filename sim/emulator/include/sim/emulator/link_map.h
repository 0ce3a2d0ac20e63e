// The symbols of a linked image, read from the map file that GNU ld writes
// beside it (-Map): the images themselves are stripped, so the map is where
// a routine's address comes from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim::emulator {

class LinkMap {
  public:
    // Throws std::runtime_error when the file cannot be read or holds no
    // symbol.
    static LinkMap Read(const std::string& path);

    // The address (as linked) of the one symbol that NAME designates: the
    // exact name, a stdcall or fastcall name NAME@N, or a C++ function
    // NAME(...) as the map shows it demangled. Throws when no symbol or more
    // than one matches.
    uint32_t Address(const std::string& name) const;
    // The symbols at an address, as the map writes them.
    std::vector<std::string> NamesAt(uint32_t address) const;
    // "Symbol+0xN" for the nearest symbol at or below the address.
    std::string Describe(uint32_t address) const;

  private:
    std::string path_;
    std::multimap<uint32_t, std::string> byAddress_;
};

}  // namespace sim::emulator
