// The shipped i386 code on the emulated processor: bytes a second through a
// serial decoder and through FilterIsrHook, each call a full call into the
// image (frame, registers, emulation, checks), the launcher's command-line
// handling on a long line, and the emulated instructions a second each
// gives. The instructions per call are counted once, before
// the timed loop, with a hook on every instruction that the timed loop does
// not have.
//
// The images come from the Windows build (PACKAGE_IMAGE_DIR, by default the
// Windows preset's output folder).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/emulator/emulated_image.h"

namespace {

using sim::emulator::Binding;
using sim::emulator::Convention;
using sim::emulator::EmulatedImage;

std::string ImageDirectory() {
    const char* dir = std::getenv("PACKAGE_IMAGE_DIR");
    return dir != nullptr && *dir != 0 ? dir : PACKAGE_IMAGE_DIR;
}

std::unique_ptr<EmulatedImage> Open(benchmark::State& state, const std::string& file) {
    std::string missing = EmulatedImage::Missing(ImageDirectory(), file);
    if (!missing.empty()) {
        state.SkipWithError((missing + " is missing: build the Windows preset first").c_str());
        return nullptr;
    }
    return std::make_unique<EmulatedImage>(ImageDirectory(), file,
                                          std::string(PACKAGE_SOURCE_DIR) + "/windows/win2000_exports.txt",
                                          0xF8A40000);
}

// Runs CALL once per iteration; reports bytes and emulated instructions a
// second.
template <typename Call>
void Measure(benchmark::State& state, sim::emulator::Machine& machine, Call call) {
    const int kCounted = 4096;
    machine.CountInstructions(true);
    for (int i = 0; i < kCounted; ++i) call(i);
    double perCall = double(machine.instructions()) / kCounted;
    machine.CountInstructions(false);
    int i = 0;
    for (auto _ : state) call(i++);
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["instructions_per_call"] = perCall;
    state.counters["emulated_instructions_per_second"] =
        benchmark::Counter(perCall * double(state.iterations()), benchmark::Counter::kIsRate);
}

void WheelDecoder(benchmark::State& state) {
    auto emulated = Open(state, "serwheel.sys");
    if (!emulated) return;
    sim::emulator::Machine& m = emulated->machine;
    const auto& layout = emulated->layout;
    uint32_t decoder = emulated->image.Address("DecodeWheel");
    uint32_t device = m.Allocate(layout.Size("DeviceState"));
    m.PutWord(device + layout.Offset("DeviceState.Attributes.NumberOfButtons"), 3);
    uint32_t report = device + layout.Offset("DeviceState.Report");
    uint32_t decoderState = device + layout.Offset("DeviceState.DecoderState");
    // Four-byte wheel packets with random movement.
    std::mt19937 random(1);
    std::vector<uint8_t> bytes;
    while (bytes.size() < 4096) {
        bytes.insert(bytes.end(), {uint8_t(0x40 | (random() & 0x3F)), uint8_t(random() & 0x3F),
                                   uint8_t(random() & 0x3F), uint8_t(random() & 0x1F)});
    }
    m.SetIrql(2);
    Measure(state, m, [&](int i) {
        benchmark::DoNotOptimize(
            m.Call(decoder, {Convention::Cdecl, 16}, {device, report, decoderState, bytes[size_t(i) & 4095]}));
    });
}
BENCHMARK(WheelDecoder);

void IsrHookPacketBytes(benchmark::State& state) {
    auto emulated = Open(state, "auxhook.sys");
    if (!emulated) return;
    sim::emulator::Machine& m = emulated->machine;
    const auto& layout = emulated->layout;
    // A filter device in extended mode, as the image's own DriverEntry and
    // AddDevice create it.
    uint32_t driver = emulated->kernel.CreateDriverObject();
    m.Call(emulated->image.Address("DriverEntry"), {Convention::Stdcall, 8}, {driver, 0});
    m.Call(emulated->image.Address("FilterAddDevice"), {Convention::Stdcall, 8},
           {driver, emulated->kernel.CreatePhysicalDevice(1)});
    uint32_t device = emulated->kernel.creations.back().device;
    uint32_t extension = m.Dword(device + layout.Offset("DEVICE_OBJECT.DeviceExtension"));
    m.PutByte(extension + layout.Offset("FilterState.DeviceId"), 5);
    uint32_t hook = emulated->image.Address("FilterIsrHook");
    uint32_t locals = m.Allocate(256);
    uint32_t byte = locals, proceed = locals + 4, mouseState = locals + 8, substate = locals + 12;
    const uint8_t packet[4] = {0xC9, 0x05, 0xFB, 0x0F};
    m.SetIrql(5);
    Measure(state, m, [&](int i) {
        m.PutByte(byte, packet[i & 3]);
        m.PutDword(mouseState, uint32_t(i & 3));
        benchmark::DoNotOptimize(m.Call(hook, {Convention::Stdcall, 32},
                                        {device, locals + 64, locals + 128, 0, byte, proceed, mouseState, substate}));
    });
}
BENCHMARK(IsrHookPacketBytes);

// A longer routine, where the emulation itself outweighs the call:
// BuildSetupCommand on a quoted 230-character path followed by arguments.
void LauncherCommandLine(benchmark::State& state) {
    auto emulated = Open(state, "launcher.exe");
    if (!emulated) return;
    sim::emulator::Machine& m = emulated->machine;
    std::string line = "\"D:\\" + std::string(200, 'a') + "\\Drivers\\launcher.exe\" /s " + std::string(400, 'x');
    uint32_t text = m.Allocate(uint32_t(line.size() + 1));
    m.Write(text, line.c_str(), line.size() + 1);
    uint32_t command = m.Allocate(260), directory = m.Allocate(260);
    uint32_t routine = emulated->image.Address("BuildSetupCommand");
    Measure(state, m, [&](int) {
        benchmark::DoNotOptimize(m.Call(routine, {Convention::Cdecl, 12}, {text, command, directory}));
    });
}
BENCHMARK(LauncherCommandLine);

}  // namespace
