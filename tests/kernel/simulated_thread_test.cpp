// Simulated threads as contexts of their own on the host thread: each ends
// at shutdown by unwinding its own stack, keeps its own exceptions while
// others run, and has a stack deep enough to use, measured by DeepestStack,
// with a guard below it that turns an overflow into a fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/kernel.h"
#include "sim/kernel/fiber.h"

namespace {

sim::KernelOptions Quiet() {
    sim::KernelOptions options;
    options.reportToStderr = false;
    return options;
}

// Records its own destruction: the thread's stack was unwound.
struct UnwindMark {
    std::vector<std::string>* log;
    ~UnwindMark() { log->push_back("unwound"); }
};

// A thread waits on an event that nobody sets; the kernel then goes away,
// either by a plain shutdown or while main unwinds an exception with the
// kernel in its scope.
struct ShutdownCase {
    const char* name;
    bool mainUnwinding;
};

class ShutdownTest : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(ShutdownTest, AWaitingThreadEndsByUnwindingItsStackAndRunsNoFurther) {
    std::vector<std::string> log;
    KEVENT never;
    try {
        sim::Kernel kernel(Quiet());
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        kernel.CreateThread("waiter", [&] {
            UnwindMark mark{&log};
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
            log.push_back("woke");
        });
        kernel.Settle();
        log.push_back("waiting");
        if (GetParam().mainUnwinding) throw std::runtime_error("main gives up");
        EXPECT_EQ(kernel.Shutdown(), "");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(log, (std::vector<std::string>{"waiting", "unwound"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, ShutdownTest,
                         ::testing::Values(ShutdownCase{"Shutdown", false}, ShutdownCase{"WhileMainUnwinds", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatedThreadTest, AThreadSwitchedOutInsideItsHandlerLeavesMainItsOwnException) {
    sim::Kernel kernel(Quiet());
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    std::string threadRethrew;
    kernel.CreateThread("handler", [&] {
        try {
            throw std::runtime_error("the thread's");
        } catch (const std::runtime_error&) {
            // Other threads run while this one is inside its handler.
            KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
            try {
                throw;
            } catch (const std::runtime_error& e) {
                threadRethrew = e.what();
            }
        }
    });
    std::string mainRethrew;
    try {
        throw std::logic_error("main's");
    } catch (const std::logic_error&) {
        kernel.Settle();  // the thread is inside its handler now
        EXPECT_EQ(std::uncaught_exceptions(), 0);
        try {
            throw;
        } catch (const std::exception& e) {
            mainRethrew = e.what();
        }
    }
    EXPECT_EQ(mainRethrew, "main's");
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    kernel.Settle();
    EXPECT_EQ(threadRethrew, "the thread's");
    EXPECT_EQ(kernel.Shutdown(), "");
}

// Uses `frames` frames of about 4 KiB each, with a kernel call at the bottom.
size_t Recurse(int frames) {
    volatile char block[4096];
    block[0] = static_cast<char>(frames);
    if (frames > 1) return Recurse(frames - 1) + block[0];
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    return block[0];
}

TEST(SimulatedThreadTest, AThreadHasAStackOfAtLeastHalfAMegabyteAndDeepestStackMeasuresIt) {
    sim::Kernel kernel(Quiet());
    kernel.ResetDeepestStack();
    kernel.CreateThread("deep", [] { Recurse(128); });
    kernel.Settle();
    EXPECT_GE(kernel.DeepestStack(), size_t{128} * 4096);
    EXPECT_EQ(kernel.Shutdown(), "");
}

// Uses `frames` frames of a little more than 4 KiB each.
size_t Descend(size_t frames) {
    volatile char block[4096];
    block[0] = static_cast<char>(frames);
    if (frames > 1) return Descend(frames - 1) + block[0];
    return block[0];
}

// AddressSanitizer names the fault; without it the process dies of it.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kOverflowReport = "stack-overflow";
#else
constexpr const char* kOverflowReport = "";
#endif

TEST(SimulatedThreadDeathTest, AStackOverflowFaultsOnTheGuardPageInsteadOfWritingBelow) {
    EXPECT_DEATH(
        {
            sim::Kernel kernel(Quiet());
            // The stack of the thread created next usually lies right below:
            // an overflow by a few pages would land in it unnoticed.
            kernel.CreateThread("overflow", [] { Descend(sim::Fiber::StackSize() / 4096 + 16); });
            kernel.CreateThread("below", [] {});
            kernel.Settle();
            std::fprintf(stderr, "the overflow went unnoticed\n");
        },
        kOverflowReport);
}

}  // namespace
