// What one seed of a serial mouse's whole life costs on the simulated
// machine, from a fresh kernel to its teardown, and what one hand-off
// between two simulated threads costs. A reliability campaign runs thousands
// of seeds of every scenario, so the CPU time of a seed is what bounds it.
//
// The lifecycle: a fresh kernel under preemption 0.25; a three-button mouse
// on a COM port with the serial enumerator's device; the Plug and Play
// manager loads serwheel from its image, adds the device with the mouse
// class driver above it and starts it (the mouse is identified); the class
// driver connects and opens (identified again, reading starts); a hundred
// packets of movement arrive; the system goes to standby and resumes (the
// mouse powered down, then identified and read again); the mouse is
// unplugged, the removal monitor asks for the device's removal, Plug and
// Play removes the device and unloads the driver; the kernel shuts down
// with its leak checks.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "sim/devices/mouse_class.h"
#include "sim/devices/serial_enumerator.h"
#include "sim/devices/serial_port.h"
#include "sim/driver_image.h"
#include "sim/kernel.h"
#include "sim/mice/serial_mouse.h"
#include "sim/pnp.h"

namespace {

constexpr int kPackets = 100;

// One seed's lifecycle; "" when it went as it should, else what went wrong.
std::string RunLifecycle(uint64_t seed, uint64_t* switches) {
    sim::KernelOptions options;
    options.seed = seed;
    options.preemption = 0.25;
    options.reportToStderr = false;
    sim::Kernel kernel(options);
    std::string failure;
    try {
        sim::PnpManager& pnp = kernel.pnp();
        pnp.InstallDriverImage(L"serwheel", sim::DriverImage::PathOf("serwheel"));
        sim::SerialPortModel port;
        sim::SerialEnumeratorModel enumerator(port);
        std::unique_ptr<sim::SerialMouse> mouse = sim::SerialMouse::Create("three-button", port);
        sim::MouseClassModel mouseClass;
        sim::MouseClassModel* cls = &mouseClass;
        PDEVICE_OBJECT pdo = enumerator.PhysicalDevice();
        if (pnp.ReportDevice(pdo, L"serwheel", {[cls](PDEVICE_OBJECT p) { return cls->AttachTo(p); }}) !=
            sim::DeviceNodeState::Started) {
            return "the device did not start";
        }
        if (!NT_SUCCESS(mouseClass.Connect())) return "connect failed";
        if (!NT_SUCCESS(mouseClass.Open())) return "open failed";
        for (int i = 0; i < kPackets; ++i) {
            mouse->Move(3, -2);
            kernel.RunFor(sim::Milliseconds(30));
        }
        kernel.RunFor(sim::Milliseconds(100));  // the last packet crosses the line
        if (mouseClass.Records().size() != kPackets) {
            failure = std::to_string(mouseClass.Records().size()) + " records instead of " + std::to_string(kPackets);
        }
        pnp.Sleep();
        pnp.Resume();
        mouse->Move(1, 1);
        kernel.RunFor(sim::Milliseconds(100));
        if (mouseClass.Records().size() != kPackets + 1) failure = "no record after the resume";
        mouse->Unplug();
        kernel.RunFor(sim::Milliseconds(100));
        pnp.WaitIdle();
        if (pnp.State(pdo) != sim::DeviceNodeState::Removed || pnp.LoadedDriver(L"serwheel") != nullptr) {
            failure = "the unplugged mouse's device was not removed";
        }
        mouse.reset();
    } catch (const sim::BugCheck& bugCheck) {
        failure = bugCheck.what();
    }
    *switches = kernel.ContextSwitches();
    std::string report = kernel.Shutdown();
    return failure.empty() ? report : failure;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Each iteration is the next seed, as a campaign runs them.
void BM_SerialLifecycleSeed(benchmark::State& state) {
    uint64_t seed = 1;
    uint64_t switches = 0;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (auto _ : state) {
        uint64_t sessionSwitches = 0;
        std::string failure = RunLifecycle(seed++, &sessionSwitches);
        if (!failure.empty()) {
            state.SkipWithError(("seed " + std::to_string(seed - 1) + ": " + failure).c_str());
            break;
        }
        switches += sessionSwitches;
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    double seeds = static_cast<double>(state.iterations());
    state.counters["switches_per_seed"] = static_cast<double>(switches) / seeds;
    state.counters["user_ms_per_seed"] = (Seconds(after.ru_utime) - Seconds(before.ru_utime)) * 1e3 / seeds;
    state.counters["system_ms_per_seed"] = (Seconds(after.ru_stime) - Seconds(before.ru_stime)) * 1e3 / seeds;
}
BENCHMARK(BM_SerialLifecycleSeed)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Two simulated threads handing the processor to each other through two
// synchronization events, without preemption: every wait is a hand-off, and
// its cost includes the KeSetEvent and KeWaitForSingleObject around it.
void BM_HandOff(benchmark::State& state) {
    sim::KernelOptions options;
    options.preemption = 0.0;
    sim::Kernel kernel(options);
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    bool done = false;
    kernel.CreateThread("partner", [&] {
        for (;;) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            if (done) return;
            KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
        }
    });
    uint64_t before = kernel.ContextSwitches();
    for (auto _ : state) {
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    }
    uint64_t switches = kernel.ContextSwitches() - before;
    done = true;
    KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
    kernel.Settle();
    kernel.Shutdown();
    state.counters["switches"] = static_cast<double>(switches);
    state.counters["ns_per_switch"] =
        benchmark::Counter(static_cast<double>(switches), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HandOff)->MeasureProcessCPUTime();

}  // namespace
