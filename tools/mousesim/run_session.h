// Runs a plan on the simulated PC (sim/machine/pc.h) under a seed: builds
// the machine, sets the registry values, powers it on (the drivers load and
// start, the input thread opens every mouse), plays the script, shuts the
// machine down and ends with the verifier's verdict. Everything that
// happens reaches the caller as events, in the order it happened; the same
// plan and seed always give the same events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "run_plan.h"
#include "sim/kernel.h"

namespace mousesim {

// One thing that happened, as mousesim shows it.
struct RunEvent {
    std::string event;  // "pnp", "record", "identify", ...
    sim::Ticks time = 0;
    std::string device;  // "com1"; "" where no mouse applies
    // The event's own fields in order, each value written as JSON.
    std::vector<std::pair<std::string, std::string>> fields;
    // The same for a person, on one line.
    std::string text;
};

struct RunSettings {
    uint64_t seed = 1;
    // Also an "irp" event for every request crossing a layer boundary.
    bool trace = false;
    // Keep every record the class driver received, for the plot.
    bool keepRecords = true;
};

struct TimedRecord {
    sim::Ticks time;
    MOUSE_INPUT_DATA data;
};

struct RunOutcome {
    // 0 clean, 1 when the verifier stopped the machine or found a leak.
    int exitStatus = 0;
    std::string verdict = "clean";  // or the first rule broken
    std::vector<std::string> failures;  // "RULE: detail", every one
    std::vector<std::string> leaks;     // those found at teardown
    std::map<std::string, std::vector<TimedRecord>> records;  // by mouse
    sim::Ticks virtualTime = 0;
};

// A hand needs about this long between two actions at a mouse: a serial
// mouse reports at most every 25 ms (40 ms for five-byte mice), so a press
// and its release come in two reports.
constexpr sim::Ticks kHandStep = sim::Milliseconds(50);
// After the script the machine runs this long before it shuts down, so the
// last reports reach the class driver.
constexpr sim::Ticks kSettleTime = sim::Milliseconds(200);

RunOutcome RunSession(const RunPlan& plan, const RunSettings& settings,
                      const std::function<void(const RunEvent&)>& sink);

}  // namespace mousesim
