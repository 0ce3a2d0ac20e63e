/*
 * Loads the symbol lines of a GNU ld map into a multimap from address to name, leaving out symbols
 * at address 0 and lines that are not symbols. Address scans every symbol for the ones a name
 * designates, allowing the @N and (...) forms. NamesAt looks up one exact address, and Describe
 * works from the nearest symbol at or below an address.
 */
#include "sim/emulator/link_map.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace sim::emulator {

namespace {

// A line naming a symbol: the address, then the name alone. Assignments
// ("__x__ = 0x5"), fill words ("0x4 LONG ...") and input-section lines are
// not symbols.
bool ParseSymbolLine(const std::string& line, uint32_t& address, std::string& name) {
    // Leading whitespace, a hex address, then the rest with trailing blanks trimmed: "
    // 0x00401000   Foo@8" gives 0x401000 and "Foo@8".
    static const std::regex symbol(R"(^\s+0x([0-9a-fA-F]+)\s+(\S.*?)\s*$)");
    std::smatch m;
    if (!std::regex_match(line, m, symbol)) return false;
    name = m[2];
    // Rejects text starting with another hex number, assignments, and names opening with '[' or
    // '*'.
    if (name.rfind("0x", 0) == 0 || name.find(" = ") != std::string::npos || name[0] == '[' || name[0] == '*') {
        return false;
    }
    address = uint32_t(std::stoul(m[1], nullptr, 16));
    return true;
}

bool Designates(const std::string& symbol, const std::string& name) {
    // "Foo" designates "Foo", "Foo@8", "Foo(int)" and "@Foo@8", but not "FooBar" or "_Foo@8".
    if (symbol.compare(0, name.size(), name) != 0) {
        // fastcall: @Name@N
        return symbol.size() > name.size() + 1 && symbol[0] == '@' && symbol.compare(1, name.size(), name) == 0 &&
               symbol[name.size() + 1] == '@';
    }
    if (symbol.size() == name.size()) return true;
    char next = symbol[name.size()];
    return next == '@' || next == '(';
}

}  // namespace

LinkMap LinkMap::Read(const std::string& path) {
    LinkMap map;
    map.path_ = path;
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::string line;
    while (std::getline(in, line)) {
        uint32_t address;
        std::string name;
        // Symbols at address 0 are left out, so they can be neither found by name nor used to
        // describe an address.
        if (ParseSymbolLine(line, address, name) && address != 0) map.byAddress_.emplace(address, name);
    }
    if (map.byAddress_.empty()) throw std::runtime_error(path + ": no symbols");
    return map;
}

uint32_t LinkMap::Address(const std::string& name) const {
    std::vector<std::pair<uint32_t, std::string>> found;
    // A linear scan over every symbol, so a name matching several forms (say "Foo@4" and
    // "Foo(int)") is reported with all of them.
    for (const auto& [address, symbol] : byAddress_) {
        if (Designates(symbol, name)) found.emplace_back(address, symbol);
    }
    if (found.size() == 1) return found[0].first;
    if (found.empty()) throw std::runtime_error(path_ + ": no symbol " + name);
    std::string all;
    for (const auto& f : found) all += " '" + f.second + "'";
    throw std::runtime_error(path_ + ": " + name + " designates more than one symbol:" + all);
}

std::vector<std::string> LinkMap::NamesAt(uint32_t address) const {
    std::vector<std::string> names;
    auto range = byAddress_.equal_range(address);
    for (auto it = range.first; it != range.second; ++it) names.push_back(it->second);
    return names;
}

std::string LinkMap::Describe(uint32_t address) const {
    // upper_bound gives the first symbol above the address, so stepping back reaches the nearest
    // one at or below it. Where several share that address, the last inserted is used. With Foo at
    // 0x401000, 0x401010 gives "Foo+0x10" and 0x401000 gives "Foo". An address below every symbol
    // is printed as plain hex.
    auto it = byAddress_.upper_bound(address);
    char hex[32];
    if (it == byAddress_.begin()) {
        std::snprintf(hex, sizeof hex, "0x%08x", address);
        return hex;
    }
    --it;
    std::snprintf(hex, sizeof hex, "+0x%x", address - it->first);
    return it->second + (address == it->first ? "" : hex);
}

}  // namespace sim::emulator
