// What every fuzz target needs: a reader that takes the input apart from
// the front (so seed inputs can be written by hand), a verdict that stops
// the run with a message, and a fresh simulated kernel per input whose
// verifier findings and leaks are failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/kernel.h"

// The input read front to back; past its end every read gives zeros, so
// any input, however short, is a whole run.
class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return offset_ >= size_; }
    size_t Remaining() const { return Empty() ? 0 : size_ - offset_; }

    uint8_t Byte() { return Empty() ? 0 : data_[offset_++]; }
    bool Flag() { return (Byte() & 1) != 0; }
    // Little-endian.
    uint16_t U16() {
        uint16_t low = Byte();
        return static_cast<uint16_t>(low | Byte() << 8);
    }
    uint32_t U32() {
        uint32_t low = U16();
        return low | static_cast<uint32_t>(U16()) << 16;
    }
    // One of `count` choices.
    size_t Choose(size_t count) { return count == 0 ? 0 : Byte() % count; }
    template <typename T, size_t N>
    const T& Pick(const T (&choices)[N]) {
        return choices[Choose(N)];
    }
    // Up to `count` bytes: fewer when the input ends first.
    std::vector<uint8_t> Bytes(size_t count) {
        size_t n = count < Remaining() ? count : Remaining();
        std::vector<uint8_t> bytes(data_ + offset_, data_ + offset_ + n);
        offset_ += n;
        return bytes;
    }
    // A length with most of its weight on the small values a structure
    // check is about, and some on large ones: 0 to 63 as the byte says, or
    // a 16-bit length that follows.
    uint32_t Length() {
        uint8_t b = Byte();
        return b < 0xF0 ? b % 64u : U16();
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

// A finding: says what broke and stops the run, so libFuzzer keeps the input.
[[noreturn]] inline void FuzzFailure(const char* target, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", target, what.c_str());
    std::abort();
}

// A mouse request code: most often one of `known`, else any code of the
// mouse device type, else any value at all.
template <size_t N>
inline ULONG PickMouseCode(FuzzInput& in, const ULONG (&known)[N]) {
    uint8_t selector = in.Byte();
    if (selector < 0xC0) return known[selector % N];
    if (selector < 0xE0) return CTL_CODE(FILE_DEVICE_MOUSE, in.U16() & 0xFFF, selector & 3, FILE_ANY_ACCESS);
    return in.U32();
}

// A harness's check: when `condition` is false, the harness's own
// Fail(message) reports the finding. The message is built only then, so a
// check in an inner loop costs no more than its condition.
#define FUZZ_EXPECT(condition, message)  \
    do {                                 \
        if (!(condition)) Fail(message); \
    } while (false)

// Runs `body(kernel)` on a fresh simulated kernel under seeded preemption.
// The schedule's seed comes from the input, shifted by SIM_SEED - 1, so an
// input replays the same run whenever SIM_SEED is unset or 1, and the test
// suite's other seed runs the same corpus in other interleavings. The body
// deletes what it created; a verifier stop, and anything still allocated,
// registered or open at the end, is a finding.
template <typename Body>
void RunOnFreshKernel(const char* target, uint64_t inputSeed, Body body) {
    sim::KernelOptions options;
    options.seed = inputSeed + sim::SeedFromEnvironment() - 1;
    // The rule is printed as the machine stops, before anything unwinds.
    options.reportToStderr = true;
    std::string verdict;
    {
        sim::Kernel kernel(options);
        try {
            body(kernel);
        } catch (const sim::BugCheck& bugCheck) {
            FuzzFailure(target, std::string("verifier: ") + bugCheck.what());
        }
        verdict = kernel.Shutdown();
    }
    if (!verdict.empty()) FuzzFailure(target, "verifier:\n" + verdict);
}

// "0xC000000D", for messages.
inline std::string StatusText(NTSTATUS status) { return sim::FormatStatus(status); }
