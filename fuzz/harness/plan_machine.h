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
