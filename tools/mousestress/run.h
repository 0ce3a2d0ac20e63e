// One run of a scenario family: a fresh simulated kernel under the schedule
// seed, the family's scenario under the scenario seed, optionally with the
// n-th allocation at one fault site failed, then the shutdown and the
// verifier's verdict. Everything one run needs to be replayed is in its
// RunSpec; ReplayCommand prints it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/kernel.h"

namespace stress {

// The fault sites a sweep fails in turn: the kernel's (FaultSiteName) and
// "Port", the requests the serial port driver receives.
const std::vector<std::string>& SweepSites();

struct RunSpec {
    std::string family;
    uint64_t scenario = 1;
    uint64_t schedule = 1;
    // Fail the `nth` attempt at `site`; no fault when nth is 0.
    std::string site;
    int nth = 0;
    // Notes every action of the user too.
    bool detailed = false;
};

struct RunResult {
    bool passed = true;
    // What failed: the check or the verifier's rule first, with detail.
    std::string failure;
    // The scenario's steps, with virtual times.
    std::vector<std::string> notes;
    // The situation the seed explored.
    std::string coverage;
    // With a fault: how the mice were brought back into service at the end
    // ("as they were", "opened again", "found again").
    std::string recovery;
    // Attempts at each sweep site during the run.
    std::map<std::string, uint64_t> reached;
    double cpuSeconds = 0;
    sim::Ticks virtualTime = 0;
};

RunResult RunScenario(const RunSpec& runSpec);

// The schedule seed a campaign pairs with a scenario seed: drawn from it, so
// that the two sequences are not the same numbers.
uint64_t ScheduleSeedFor(uint64_t scenario);

// The command that runs `runSpec` again on its own, with its notes.
std::string ReplayCommand(const RunSpec& runSpec);

}  // namespace stress
