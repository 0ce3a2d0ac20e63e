// How fast the whole simulated PC runs: virtual seconds simulated per real
// second (the counter virtual_s_per_s) for mousesim run's default session
// and for a long session, an hour of virtual time in which both mice of the
// default PC are moved every 50 ms. Each iteration builds the machine,
// loads the drivers, plays the script and shuts down; nothing is printed.
#include <benchmark/benchmark.h>

#include <string>

#include "run_plan.h"
#include "run_session.h"

namespace {

mousesim::RunPlan DefaultPlan(const std::string& script) {
    mousesim::RunPlan plan;
    mousesim::PlanMachine(mousesim::DefaultMachine(), &plan);
    mousesim::ParseScript(script, &plan);
    return plan;
}

// Each action at a mouse takes a hand's step of virtual time, so an hour of
// movement is an hour's worth of steps, the two mice taking turns.
std::string HourOfMovement() {
    std::string script;
    const long steps = 3600L * 1000 / (mousesim::kHandStep / sim::kTicksPerMillisecond);
    for (long i = 0; i < steps; ++i) {
        script += i % 2 == 0 ? "com1: move 3 -1\n" : "ps2: move -2 1\n";
    }
    return script;
}

void RunPlan(benchmark::State& state, const mousesim::RunPlan& plan) {
    mousesim::RunSettings settings;
    settings.keepRecords = false;
    double virtualSeconds = 0;
    size_t records = 0;
    for (auto _ : state) {
        settings.seed = 1;
        mousesim::RunOutcome outcome = mousesim::RunSession(plan, settings, [&](const mousesim::RunEvent& e) {
            records += e.event == "record";
        });
        if (outcome.exitStatus != 0) state.SkipWithError(("the verifier reported " + outcome.verdict).c_str());
        virtualSeconds += static_cast<double>(outcome.virtualTime) / sim::kTicksPerSecond;
    }
    state.counters["virtual_s_per_s"] = benchmark::Counter(virtualSeconds, benchmark::Counter::kIsRate);
    state.counters["virtual_s"] = virtualSeconds / static_cast<double>(state.iterations());
    state.counters["records"] = static_cast<double>(records) / static_cast<double>(state.iterations());
}

void DefaultSession(benchmark::State& state) { RunPlan(state, DefaultPlan(mousesim::kDefaultScript)); }

void HourLongSession(benchmark::State& state) {
    static const mousesim::RunPlan plan = DefaultPlan(HourOfMovement());
    RunPlan(state, plan);
}

}  // namespace

BENCHMARK(DefaultSession)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HourLongSession)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
