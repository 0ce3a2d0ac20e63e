// The PC a mousesim plan fuzz input asks for, from its first byte: which of
// com1, com2 and the PS/2 port have a mouse, and which driver each serial
// mouse gets (a service, or the path of a driver image, so that two mice may
// share one service under two spellings). Scripts and registry files are
// parsed against the mice and services of that PC.
//
//   bit 0 a mouse on com1 (taken when no bit names a mouse), bit 1 on com2,
//   bit 2 on the PS/2 port; bits 3-4 com1's driver, bits 5-6 com2's:
//   serwheel, serfive, /images/leaky.so, /opt/drivers/serwheel.so
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/harness/fuzz_support.h"
#include "tools/mousesim/run_plan.h"

inline mousesim::RunPlan PlanOfMachineByte(const char* target, uint8_t bits) {
    static const char* const kDrivers[] = {"serwheel", "serfive", "/images/leaky.so", "/opt/drivers/serwheel.so"};
    mousesim::MachineChoice choice;
    if ((bits & 7) == 0) bits |= 1;
    if (bits & 1) choice.com1 = "wheel";
    if (bits & 2) choice.com2 = "five-byte";
    if (bits & 4) choice.ps2 = "extended";
    if (bits & 1) choice.drivers.push_back(std::string("com1=") + kDrivers[(bits >> 3) & 3]);
    if (bits & 2) choice.drivers.push_back(std::string("com2=") + kDrivers[(bits >> 5) & 3]);
    mousesim::RunPlan plan;
    std::string problem = mousesim::PlanMachine(choice, &plan);
    if (!problem.empty()) FuzzFailure(target, "the machine of byte " + std::to_string(bits) + ": " + problem);
    return plan;
}

// A parser's message, for a finding: printable, and not too long.
inline std::string Shown(const std::string& text) {
    std::string shown;
    for (char c : text.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7f) {
            shown += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
            shown += escaped;
        }
    }
    return "'" + shown + (text.size() > 200 ? "...'" : "'");
}

// What is wrong with a parser's refusal of a file of `fileSize` bytes: it
// must read "PREFIX N: reason", N a line (from 1) that `lines` marks as
// holding something to refuse, and stay within a bound of the file's size.
// "" when nothing is.
inline std::string RefusalProblem(const std::string& problem, const std::string& prefix,
                                  const std::vector<bool>& lines, size_t fileSize) {
    if (problem.size() > fileSize * 3 + 1000) return "a message of " + std::to_string(problem.size()) + " bytes";
    size_t digits = problem.find_first_not_of("0123456789", prefix.size());
    if (problem.compare(0, prefix.size(), prefix) != 0 || digits == std::string::npos || digits == prefix.size() ||
        digits - prefix.size() > 9 || problem.compare(digits, 2, ": ") != 0 || problem.size() <= digits + 2) {
        return "a refusal without its line and reason: " + Shown(problem);
    }
    int line = std::stoi(problem.substr(prefix.size(), digits - prefix.size()));
    if (line < 1 || line > static_cast<int>(lines.size()) || !lines[line - 1]) {
        return "refused at line " + std::to_string(line) + ", which holds nothing to refuse: " + Shown(problem);
    }
    return "";
}
