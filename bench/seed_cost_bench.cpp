// What one seed of a serial mouse's session costs on the simulated machine,
// from a fresh kernel to its teardown, and what one hand-off between two
// simulated threads costs. A reliability campaign runs thousands of seeds of
// every scenario, so the CPU time of a seed is what bounds it.
//
// The session: a fresh kernel under preemption 0.25, a three-button mouse on
// a COM port with the serial enumerator's device, the serial driver's device
// and the mouse class driver above it; the class driver connects and opens
// (the mouse is identified and reading starts), a hundred packets of
// movement arrive, the mouse is unplugged and the removal monitor asks for
// the device's removal, the class driver closes, and the device is removed
// and the kernel shut down with its leak checks.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "serial_core/device_frame.h"
#include "serial_core/device_state.h"
#include "sim/devices/mouse_class.h"
#include "sim/devices/serial_enumerator.h"
#include "sim/devices/serial_port.h"
#include "sim/kernel.h"
#include "sim/mice/serial_mouse.h"
#include "sim/registry.h"

namespace {

constexpr int kPackets = 100;

// Driver entry as far as the device frame needs it: the service key path in
// the driver object extension, and the frame's dispatch routines.
NTSTATUS NTAPI SessionDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    PVOID extension = nullptr;
    NTSTATUS status =
        IoAllocateDriverObjectExtension(driver, SERVICE_KEY_PATH_CLIENT_ID, sizeof(UNICODE_STRING), &extension);
    if (!NT_SUCCESS(status)) return status;
    auto* path = static_cast<PUNICODE_STRING>(extension);
    path->MaximumLength = static_cast<USHORT>(registryPath->Length + sizeof(WCHAR));
    path->Length = registryPath->Length;
    path->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, path->MaximumLength, SERIAL_MOUSE_POOL_TAG));
    if (path->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(path->Buffer, path->MaximumLength);
    RtlCopyMemory(path->Buffer, registryPath->Buffer, path->Length);
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalIoctl;
    driver->DriverUnload = [](PDRIVER_OBJECT d) {
        auto* keyPath = static_cast<PUNICODE_STRING>(IoGetDriverObjectExtension(d, SERVICE_KEY_PATH_CLIENT_ID));
        ExFreePool(keyPath->Buffer);
    };
    return STATUS_SUCCESS;
}

// One seed's session; "" when it went as it should, else what went wrong.
std::string RunSession(uint64_t seed, uint64_t* switches) {
    sim::KernelOptions options;
    options.seed = seed;
    options.preemption = 0.25;
    options.reportToStderr = false;
    sim::Kernel kernel(options);
    std::string failure;
    try {
        sim::SerialPortModel port;
        sim::SerialEnumeratorModel enumerator(port);
        std::unique_ptr<sim::SerialMouse> mouse = sim::SerialMouse::Create("three-button", port);
        PDRIVER_OBJECT driver =
            kernel.LoadDriver(L"\\Driver\\serwheel", SessionDriverEntry, sim::Registry::ServiceKeyPath(L"serwheel"));
        if (driver == nullptr) return "driver entry failed";

        // The device as AddMouseDevice leaves it.
        PDEVICE_OBJECT self = nullptr;
        IoCreateDevice(driver, sizeof(DeviceState), nullptr, FILE_DEVICE_SERIAL_MOUSE_PORT, 0, FALSE, &self);
        auto* state = static_cast<DeviceState*>(self->DeviceExtension);
        RtlZeroMemory(state, sizeof(DeviceState));
        state->LowerDevice = IoAttachDeviceToDeviceStack(self, enumerator.PhysicalDevice());
        state->PhysicalDevice = enumerator.PhysicalDevice();
        state->Self = self;
        state->PowerState = PowerDeviceD0;
        IoInitializeRemoveLockEx(&state->RemoveLock, SERIAL_MOUSE_POOL_TAG, 0, 10, sizeof(IO_REMOVE_LOCK));
        state->ReadRequest = IoAllocateIrp(self->StackSize, FALSE);
        KeInitializeTimer(&state->DelayTimer);
        self->Flags &= ~DO_DEVICE_INITIALIZING;
        self->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
        auto mouseClass = std::make_unique<sim::MouseClassModel>();
        mouseClass->AttachTo(enumerator.PhysicalDevice());

        if (!NT_SUCCESS(mouseClass->Connect())) return "connect failed";
        if (!NT_SUCCESS(mouseClass->Open())) return "open failed";
        for (int i = 0; i < kPackets; ++i) {
            mouse->Move(3, -2);
            kernel.RunFor(sim::Milliseconds(30));
        }
        kernel.RunFor(sim::Milliseconds(100));  // the last packet crosses the line
        if (mouseClass->Records().size() != kPackets) {
            failure = std::to_string(mouseClass->Records().size()) + " records instead of " + std::to_string(kPackets);
        }
        mouse->Unplug();
        kernel.RunFor(sim::Milliseconds(50));
        if (!state->MouseLost || !enumerator.ReportedMissing()) failure = "the unplugged mouse was not noticed";
        mouseClass->Close();

        // Removal: reading and monitoring cancelled, the remove lock
        // drained, both requests freed, the device detached and deleted.
        mouseClass.reset();
        state->RemovePending = TRUE;
        state->Halted = TRUE;
        IoCancelIrp(state->ReadRequest);
        if (state->WaitMaskRequest != nullptr) IoCancelIrp(state->WaitMaskRequest);
        int tag = 0;
        IoAcquireRemoveLockEx(&state->RemoveLock, &tag, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
        IoReleaseRemoveLockAndWaitEx(&state->RemoveLock, &tag, sizeof(IO_REMOVE_LOCK));
        IoFreeIrp(state->ReadRequest);
        if (state->WaitMaskRequest != nullptr) IoFreeIrp(state->WaitMaskRequest);
        IoDetachDevice(state->LowerDevice);
        IoDeleteDevice(self);
        kernel.Settle();
        mouse.reset();
        kernel.UnloadDriver(driver);
    } catch (const sim::BugCheck& bugCheck) {
        failure = bugCheck.what();
    }
    *switches = kernel.ContextSwitches();
    std::string report = kernel.Shutdown();
    return failure.empty() ? report : failure;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Each iteration is the next seed, as a campaign runs them. The CPU time is
// the process's, every host thread included.
void BM_SerialSessionSeed(benchmark::State& state) {
    uint64_t seed = 1;
    uint64_t switches = 0;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (auto _ : state) {
        uint64_t sessionSwitches = 0;
        std::string failure = RunSession(seed++, &sessionSwitches);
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
BENCHMARK(BM_SerialSessionSeed)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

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
