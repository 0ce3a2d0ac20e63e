#include "run.h"

#include <time.h>

#include <memory>
#include <random>

#include "families.h"
#include "sim/error_log.h"
#include "sim/pnp.h"

namespace stress {

namespace {

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool KernelSite(const std::string& name, sim::FaultSite* site) {
    for (sim::FaultSite s : sim::kFaultSites) {
        if (name == sim::FaultSiteName(s)) {
            *site = s;
            return true;
        }
    }
    return false;
}

// Each failed identification writes one entry, and nothing else is logged:
// an entry the serial drivers write holds the failure status as ErrorCode and
// FinalStatus, in a packet with no strings and no further dump data.
void CheckErrorLog(Scene& scene) {
    for (const sim::ErrorLogEntry& entry : scene.kernel().errorLog().Entries()) {
        const IO_ERROR_LOG_PACKET& p = entry.Packet();
        scene.Require(entry.packet.size() == sizeof(IO_ERROR_LOG_PACKET) && NT_ERROR(p.ErrorCode) &&
                          p.FinalStatus == p.ErrorCode && p.DumpDataSize == 0 && p.NumberOfStrings == 0,
                      "an error-log entry of the packet's size with the failure status as ErrorCode and FinalStatus, "
                      "got ErrorCode " +
                          sim::FormatStatus(p.ErrorCode) + ", FinalStatus " + sim::FormatStatus(p.FinalStatus) + ", " +
                          std::to_string(entry.packet.size()) + " bytes");
    }
}

// A driver's AddDevice fails with the status of what it could not get: a
// device object, the read request (STATUS_INSUFFICIENT_RESOURCES), or a
// place in the stack (STATUS_DEVICE_NOT_CONNECTED).
void CheckAddDeviceFailures(Scene& scene) {
    for (const sim::PnpEvent& e : scene.kernel().pnp().Events()) {
        if (e.kind != sim::PnpEvent::Kind::AddDeviceFailed || e.service.empty()) continue;
        scene.Require(
            e.status == STATUS_INSUFFICIENT_RESOURCES || e.status == STATUS_DEVICE_NOT_CONNECTED,
            "AddDevice fails for want of resources or of a stack to join, got " + sim::FormatStatus(e.status));
    }
}

// After allocations failed: every mouse is brought back into service the way
// its user would (open it, unplug and plug it), and its reports then arrive
// exactly. Returns how far it had to go.
std::string BringBackAndCheck(Scene& scene) {
    scene.SetLenient(false);
    std::string recovery = "as they were";
    for (const std::string& mouse : scene.pc().Mice()) {
        bool serial = scene.pc().IsSerial(mouse);
        auto probe = [&](const std::string& when) {
            if (!serial) scene.SyncPs2();
            ExpectInService(scene, mouse, when);
            ExactWindow(scene, mouse, when, 6);
        };
        try {
            scene.BringBack(mouse);
            probe("at the end");
            continue;
        } catch (const CheckFailure& first) {
            scene.Note("not in service as it was: " + std::string(first.what()));
        }
        try {
            // Opened again, the mouse is identified and read anew.
            scene.Note("close and open " + mouse);
            scene.pc().Close(mouse);
            scene.BringBack(mouse);
            probe("at the end, opened again");
            recovery = "opened again";
            continue;
        } catch (const CheckFailure& second) {
            scene.Note("not in service opened again: " + std::string(second.what()));
        }
        // Removed and found again: a device of its own from scratch.
        scene.Note("remove and find " + mouse + " again");
        scene.pc().Remove(mouse);
        scene.pc().Plug(mouse);
        scene.BringBack(mouse);
        probe("at the end, found again");
        recovery = "found again";
    }
    return recovery;
}

}  // namespace

const std::vector<std::string>& SweepSites() {
    static const std::vector<std::string> sites = [] {
        std::vector<std::string> all;
        for (sim::FaultSite site : sim::kFaultSites) all.push_back(sim::FaultSiteName(site));
        all.push_back("Port");
        return all;
    }();
    return sites;
}

uint64_t ScheduleSeedFor(uint64_t scenario) {
    // splitmix64: neighbouring scenario seeds get unrelated schedules.
    uint64_t z = scenario + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (z ^ (z >> 31)) % 1000000007ull + 1;
}

std::string ReplayCommand(const RunSpec& runSpec) {
    std::string command = "build/bin/mousestress --family " + runSpec.family + " --scenario " +
                          std::to_string(runSpec.scenario) + " --schedule " + std::to_string(runSpec.schedule);
    if (runSpec.nth > 0) command += " --fail " + runSpec.site + ":" + std::to_string(runSpec.nth);
    return command;
}

RunResult RunScenario(const RunSpec& runSpec) {
    RunResult result;
    double cpuStart = CpuSeconds();
    const Family* family = FindFamily(runSpec.family);
    if (family == nullptr) {
        result.passed = false;
        result.failure = "no family " + runSpec.family;
        return result;
    }
    sim::KernelOptions options;
    options.seed = runSpec.schedule;
    options.reportToStderr = false;
    sim::Kernel kernel(options);
    sim::FaultSite kernelSite{};
    bool faulted = runSpec.nth > 0;
    if (faulted && KernelSite(runSpec.site, &kernelSite)) kernel.FailNth(kernelSite, runSpec.nth);

    std::unique_ptr<Scene> scene;
    std::string stopped, check;
    try {
        // The machine is drawn apart from the scenario's own draws.
        std::mt19937_64 machineDraw(runSpec.scenario ^ 0x6D6F757365ull);
        scene = std::make_unique<Scene>(family->machine(machineDraw), runSpec.scenario);
        scene->SetLenient(faulted);
        scene->SetDetailed(runSpec.detailed);
        if (faulted && runSpec.site == "Port" && scene->HasSerial()) scene->SerialPort().FailNthRequest(runSpec.nth);
        family->run(*scene);
        if (faulted) {
            kernel.ClearFaults();
            if (scene->HasSerial()) scene->SerialPort().FailNthRequest(0);
            result.recovery = BringBackAndCheck(*scene);
        }
        scene->CheckWellFormed();
        CheckErrorLog(*scene);
        CheckAddDeviceFailures(*scene);
        scene->ShutDown();
    } catch (const sim::BugCheck& bugCheck) {
        stopped = bugCheck.what();
    } catch (const CheckFailure& failure) {
        check = failure.what();
    } catch (const std::exception& e) {
        check = std::string("unexpected: ") + e.what();
    }

    for (sim::FaultSite site : sim::kFaultSites)
        result.reached[sim::FaultSiteName(site)] = kernel.FaultSiteReached(site);
    result.reached["Port"] = scene && scene->HasSerial() ? scene->SerialPort().FallibleRequests() : 0;
    if (scene) {
        result.notes = scene->Notes();
        result.coverage = scene->Coverage();
    }
    result.virtualTime = kernel.Now();
    // A machine that stopped mid-way: its threads end before the models go.
    if (!stopped.empty() || !check.empty()) kernel.Shutdown();
    scene.reset();
    std::string report = kernel.Shutdown();

    if (!stopped.empty()) {
        result.failure = "verifier: " + stopped;
    } else if (!check.empty()) {
        result.failure = check;
    } else if (!report.empty()) {
        result.failure = "verifier at the end: " + report;
    }
    while (!result.failure.empty() && result.failure.back() == '\n') result.failure.pop_back();
    result.passed = result.failure.empty();
    result.cpuSeconds = CpuSeconds() - cpuStart;
    return result;
}

}  // namespace stress
