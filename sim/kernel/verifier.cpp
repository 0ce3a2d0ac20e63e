/*
 * Records broken verifier rules, decides which allocations fail on purpose, and checks IRQL and
 * freed-memory rules, sending each breach to the current kernel's Fail. Record keeps every failure
 * as "rule: detail" and can echo it to stderr. FaultInjector holds one plan per site, set by
 * FailNth and FailRandomly and read by ShouldFail, and counts how often each site is reached. A
 * live FaultExemption makes ShouldFail answer false on the thread that created it.
 */
#include "verifier.h"

#include <cstdio>
#include <string>

#include "kernel_internal.h"

namespace sim {

void Verifier::Record(const std::string& rule, const std::string& detail) {
    failures_.push_back(rule + ": " + detail);
    if (reportToStderr_) std::fprintf(stderr, "VERIFIER %s: %s\n", rule.c_str(), detail.c_str());
}

bool FaultInjector::ShouldFail(FaultSite site) {
    const SimThread* thread = Kernel::Current().scheduler().Current();
    // An exempt thread returns before the site is counted, so its allocations never show up in
    // Reached.
    if (thread != nullptr && thread->faultExemptions > 0) return false;
    ++reached_[site];
    auto it = plans_.find(site);
    if (it == plans_.end()) return false;
    Plan& plan = it->second;
    // The countdown is checked before the probability, so the nth call fails whatever the
    // probability is. With FailNth(site, 3), the first two calls take it to 2 and 1 and the third
    // takes it to 0 and fails. After that it stays 0 and only the probability applies.
    if (plan.countdown > 0 && --plan.countdown == 0) return true;
    if (plan.probability > 0.0) {
        // Each draw advances the plan's own generator, so the same seed gives the same run of
        // failures.
        return std::uniform_real_distribution<double>(0.0, 1.0)(plan.rng) < plan.probability;
    }
    return false;
}

void FaultInjector::FailNth(FaultSite site, int nth) {
    // operator[] creates the plan when missing and keeps any probability already set; nth of 0
    // sets no countdown.
    plans_[site].countdown = nth;
}

void FaultInjector::FailRandomly(FaultSite site, double probability, uint64_t seed) {
    Plan& plan = plans_[site];
    plan.probability = probability;
    plan.rng.seed(seed);
}

void FaultInjector::Clear() {
    // Only the plans go; the reached counts survive.
    plans_.clear();
}

uint64_t FaultInjector::Reached(FaultSite site) const {
    auto it = reached_.find(site);
    return it == reached_.end() ? 0 : it->second;
}

// The exemption belongs to the thread that made it, which may be switched
// out at any scheduling point while it holds one.
FaultExemption::FaultExemption() : thread_(Kernel::Current().scheduler().Current()) {
    // The counter is per thread, so nested exemptions stack and each destructor undoes one.
    ++static_cast<SimThread*>(thread_)->faultExemptions;
}

FaultExemption::~FaultExemption() { --static_cast<SimThread*>(thread_)->faultExemptions; }

const char* FaultSiteName(FaultSite site) {
    switch (site) {
        case FaultSite::Pool: return "Pool";
        case FaultSite::Irp: return "Irp";
        case FaultSite::WorkItem: return "WorkItem";
        case FaultSite::ErrorLogEntry: return "ErrorLogEntry";
        case FaultSite::Attach: return "Attach";
        case FaultSite::DeviceObject: return "DeviceObject";
        case FaultSite::DriverExtension: return "DriverExtension";
        case FaultSite::RegistryOpen: return "RegistryOpen";
        case FaultSite::RegistryQuery: return "RegistryQuery";
    }
    return "?";
}

void CheckIrql(const char* routine, KIRQL maximum) {
    // After a stop only the teardown runs, possibly at the IRQL where the
    // machine stopped.
    if (Kernel::Current().scheduler().Stopped()) return;
    KIRQL irql = KeGetCurrentIrql();
    if (irql > maximum) {
        Kernel::Current().Fail(rule::kIrqlNotLess, std::string(routine) + " called at IRQL " + std::to_string(irql) +
                                                       "; its maximum is " + std::to_string(maximum));
    }
}

void CheckFreedMemory(const void* begin, size_t bytes, const char* routine) {
    Kernel& kernel = Kernel::Current();
    if (SetTimerIn(begin, bytes) != nullptr) {
        kernel.Fail(rule::kFreedLiveTimer, std::string(routine) + " of memory that holds a timer still set");
    }
    if (QueuedDpcIn(begin, bytes) != nullptr) {
        kernel.Fail(rule::kFreedQueuedDpc, std::string(routine) + " of memory that holds a DPC still queued");
    }
    auto* first = static_cast<const unsigned char*>(begin);
    for (auto& [item, record] : kernel.io().WorkItems()) {
        auto* p = static_cast<const unsigned char*>(item);
        // Every queued item whose address lies in [begin, begin + bytes) is reported on its own.
        if (record.queued && p >= first && p < first + bytes) {
            kernel.Fail(rule::kFreedQueuedWorkItem, std::string(routine) + " of a work item still queued");
        }
    }
}

}  // namespace sim

// PAGED_CODE(): pageable code must never run above APC_LEVEL.
extern "C" VOID NTAPI SimCheckPageableCode(PCSTR Routine) {
    KIRQL irql = KeGetCurrentIrql();
    // APC_LEVEL itself is allowed. Unlike CheckIrql, this check still runs after the scheduler has
    // stopped.
    if (irql > APC_LEVEL) {
        sim::Kernel::Current().Fail(sim::rule::kPageableAboveApcLevel,
                                    std::string("pageable routine ") + Routine + " entered at IRQL " +
                                        std::to_string(irql));
    }
}
