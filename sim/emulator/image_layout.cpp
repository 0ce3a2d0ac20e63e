/*
 * Parses the layout file into three name-to-value tables, one per kind, and answers lookups from
 * them. Any unreadable file, malformed line, unknown kind or absent name throws
 * std::runtime_error, with the path in the message and, while parsing, the line number.
 */
#include "sim/emulator/image_layout.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim::emulator {

ImageLayout ImageLayout::Read(const std::string& path) {
    ImageLayout layout;
    layout.path_ = path;
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream fields(line);
        std::string kind, name;
        uint32_t value;
        // Fields after the third are ignored; a line with fewer than three fields, or a value that
        // does not parse as a number, stops the read.
        if (!(fields >> kind >> name >> value)) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": not KIND NAME VALUE");
        }
        if (kind != "size" && kind != "offset" && kind != "value") {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": unknown kind " + kind);
        }
        auto& table = kind == "size" ? layout.sizes_ : kind == "offset" ? layout.offsets_ : layout.values_;
        // A name repeated within one kind keeps the value from its last line.
        table[name] = value;
    }
    // An empty file, or one with only offsets and values, is rejected here and not left to fail at
    // the first Size call.
    if (layout.sizes_.empty()) throw std::runtime_error(path + ": no sizes");
    return layout;
}

uint32_t ImageLayout::Find(const std::map<std::string, uint32_t>& table, const char* kind,
                           const std::string& name) const {
    auto it = table.find(name);
    // The message names the kind, for example "no offset DeviceState.Report.LastX".
    if (it == table.end()) throw std::runtime_error(path_ + ": no " + kind + " " + name);
    return it->second;
}

uint32_t ImageLayout::Size(const std::string& type) const { return Find(sizes_, "size", type); }
uint32_t ImageLayout::Offset(const std::string& member) const { return Find(offsets_, "offset", member); }
uint32_t ImageLayout::Value(const std::string& name) const { return Find(values_, "value", name); }

}  // namespace sim::emulator
