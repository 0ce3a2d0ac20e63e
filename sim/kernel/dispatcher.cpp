// The dispatcher's routines: IRQL, interlocked operations, spin locks,
// events, timers, DPCs and waits, on the virtual clock.
#include <set>
#include <sstream>

#include "kernel_internal.h"

using sim::Kernel;
using sim::SimThread;

namespace {

// Every routine here works on the scheduler of the kernel that is current at the call.
sim::Scheduler& Sched() {
    return Kernel::Current().scheduler();
}

std::string Describe(const void* object, const char* kind) {
    std::ostringstream out;
    // This produces the kind followed by the object's address, used as the name of what a thread
    // waits on.
    out << kind << " " << object;
    return out.str();
}

// A timer's pending expiry, by timer address.
std::map<const KTIMER*, uint64_t>& TimerEvents() {
    // The stored value is the handle AddTimedEvent returned, which KeCancelTimer passes back to
    // cancel. An entry exists only from KeSetTimer until expiry or cancellation.
    static std::map<const KTIMER*, uint64_t> events;
    return events;
}

// DPCs queued and not yet run, by address.
std::set<const KDPC*>& QueuedDpcs() {
    // A DPC is in this set from the moment it is queued until just before its routine runs.
    static std::set<const KDPC*> dpcs;
    return dpcs;
}

// Returns the first tracked object whose bytes overlap [begin, begin + bytes), even partly. Both
// containers are ordered by address, so the lowest overlapping object is found first.
template <typename T, typename Container>
const T* FirstIn(const Container& objects, const void* begin, size_t bytes) {
    auto* first = static_cast<const unsigned char*>(begin);
    for (const auto& entry : objects) {
        const T* object = entry;
        auto* p = reinterpret_cast<const unsigned char*>(object);
        // A KTIMER at 0x100 overlaps a range starting at 0x120 whenever sizeof(KTIMER) exceeds
        // 0x20, even though the range begins inside it.
        if (p + sizeof(T) > first && p < first + bytes) return object;
    }
    return nullptr;
}

}  // namespace

namespace sim {

// This clears only this file's bookkeeping; it touches neither the scheduler's events nor the
// objects themselves.
void ResetDispatcherState() {
    TimerEvents().clear();
    QueuedDpcs().clear();
}

const KTIMER* SetTimerIn(const void* begin, size_t bytes) {
    // SetTimers copies the map's keys in address order, so FirstIn sees timers ascending.
    std::vector<const KTIMER*> timers = SetTimers();
    return FirstIn<KTIMER>(timers, begin, bytes);
}

const KDPC* QueuedDpcIn(const void* begin, size_t bytes) {
    return FirstIn<KDPC>(QueuedDpcs(), begin, bytes);
}

std::vector<const KTIMER*> SetTimers() {
    std::vector<const KTIMER*> timers;
    for (auto& [timer, handle] : TimerEvents()) timers.push_back(timer);
    return timers;
}

}  // namespace sim

extern "C" {

// ---------------------------------------------------------------- IRQL

KIRQL NTAPI KeGetCurrentIrql(VOID) {
    // The IRQL is kept per simulated thread, so each thread reports its own.
    return Sched().Current()->irql;
}

KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql) {
    // The scheduling point comes before the IRQL changes, so another thread may run first.
    sim::Point("KfRaiseIrql");
    SimThread* self = Sched().Current();
    KIRQL old = self->irql;
    // Raising to the current IRQL is allowed; only a lower target fails.
    if (NewIrql < old) {
        Kernel::Current().Fail(sim::rule::kIrqlNotLess,
                               "KfRaiseIrql to " + std::to_string(NewIrql) + " from higher IRQL " + std::to_string(old));
    }
    self->irql = NewIrql;
    return old;
}

VOID FASTCALL KfLowerIrql(KIRQL NewIrql) {
    SimThread* self = Sched().Current();
    // Lowering to the current IRQL is allowed; only a higher target fails.
    if (NewIrql > self->irql) {
        Kernel::Current().Fail(sim::rule::kIrqlNotLess,
                               "KfLowerIrql to " + std::to_string(NewIrql) + " from lower IRQL " + std::to_string(self->irql));
    }
    self->irql = NewIrql;
    // The processor's DPCs run as soon as its IRQL drops below
    // DISPATCH_LEVEL, as a software interrupt does.
    Sched().DeliverPendingDpcs();
    // The scheduling point comes after DPC delivery, so pending DPCs run before any other thread
    // gets a turn.
    sim::Point("KfLowerIrql");
}

// ---------------------------------------------------------------- interlocked operations
// Only one simulated thread runs at a time, so each operation is atomic; the
// scheduling point before it is where another processor may slip in.

LONG FASTCALL InterlockedIncrement(LONG volatile* Addend) {
    sim::Point("InterlockedIncrement");
    // This returns the new value, as InterlockedDecrement does below.
    return ++*Addend;
}

LONG FASTCALL InterlockedDecrement(LONG volatile* Addend) {
    sim::Point("InterlockedDecrement");
    return --*Addend;
}

LONG FASTCALL InterlockedExchange(LONG volatile* Target, LONG Value) {
    sim::Point("InterlockedExchange");
    LONG old = *Target;
    *Target = Value;
    return old;
}

// The old value is always returned, and the store happens only on a match: with Destination 5,
// Comparand 5 and Exchange 9, Destination becomes 9 and 5 is returned.
LONG FASTCALL InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    sim::Point("InterlockedCompareExchange");
    LONG old = *Destination;
    if (old == Comparand) *Destination = Exchange;
    return old;
}

PVOID FASTCALL InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    sim::Point("InterlockedExchangePointer");
    PVOID old = *Target;
    *Target = Value;
    return old;
}

// ---------------------------------------------------------------- spin locks
// A spin lock holds the address of its holder's thread record. A processor
// that finds it held spins: it lets the other processors run until it is
// free.

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
}

VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    sim::CheckIrql("KeAcquireSpinLock", DISPATCH_LEVEL);
    *OldIrql = KfRaiseIrql(DISPATCH_LEVEL);
    SimThread* self = Sched().Current();
    while (*SpinLock != 0) {
        // A lock holding this thread's own record can never become free while it spins, so a
        // second acquisition is reported as a deadlock.
        if (*SpinLock == reinterpret_cast<ULONG_PTR>(self)) {
            Kernel::Current().Fail(sim::rule::kDeadlock, "spin lock acquired twice by thread '" + self->name + "'");
        }
        // Spinning yields to the other threads, which is the only way the holder can run and
        // release the lock.
        Sched().Spin("KeAcquireSpinLock");
    }
    *SpinLock = reinterpret_cast<ULONG_PTR>(self);
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    SimThread* self = Sched().Current();
    // The lock must hold exactly this thread's record; a free lock or one held by another thread
    // fails.
    if (*SpinLock != reinterpret_cast<ULONG_PTR>(self)) {
        Kernel::Current().Fail(sim::rule::kSpinLockNotHeld, "KeReleaseSpinLock by a thread that does not hold it");
    }
    // A spin lock is held at DISPATCH_LEVEL and released to the IRQL its
    // acquisition returned, never above DISPATCH_LEVEL.
    if (self->irql != DISPATCH_LEVEL || NewIrql > DISPATCH_LEVEL) {
        Kernel::Current().Fail(sim::rule::kSpinLockReleaseIrql,
                               "KeReleaseSpinLock at IRQL " + std::to_string(self->irql) + " to IRQL " +
                                   std::to_string(NewIrql) + " (held at DISPATCH_LEVEL, released to it or below)");
    }
    *SpinLock = 0;
    // The lock is cleared before the IRQL drops, so any DPC that KfLowerIrql delivers can take it.
    KfLowerIrql(NewIrql);
}

// ---------------------------------------------------------------- events

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    sim::Point("KeInitializeEvent");
    Event->Header.Type = Type == NotificationEvent ? SIM_OBJECT_EVENT_NOTIFICATION : SIM_OBJECT_EVENT_SYNCHRONIZATION;
    // The size is counted in LONGs, and an empty wait list is a list head pointing to itself in
    // both directions.
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.SignalState = State ? 1 : 0;
    Event->Header.WaitListHead.Flink = Event->Header.WaitListHead.Blink = &Event->Header.WaitListHead;
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    sim::Point("KeSetEvent");
    sim::CheckIrql("KeSetEvent", DISPATCH_LEVEL);
    // The previous signal state is returned; setting an already signalled event still signals the
    // scheduler.
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    Sched().Signal(&Event->Header);
    return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event) {
    sim::Point("KeClearEvent");
    sim::CheckIrql("KeClearEvent", DISPATCH_LEVEL);
    Event->Header.SignalState = 0;
}

// This differs from KeClearEvent only in returning the previous state.
LONG NTAPI KeResetEvent(PRKEVENT Event) {
    sim::Point("KeResetEvent");
    sim::CheckIrql("KeResetEvent", DISPATCH_LEVEL);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
    sim::Point("KeReadStateEvent");
    return Event->Header.SignalState;
}

// ---------------------------------------------------------------- DPCs

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    // Zeroing also clears Number, which marks the DPC as not queued.
    std::memset(Dpc, 0, sizeof(*Dpc));
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    sim::Point("KeInsertQueueDpc");
    // Number serves as the queued flag. A second insert while queued returns FALSE and leaves the
    // earlier system arguments in place.
    if (Dpc->Number != 0) return FALSE;  // already queued
    Dpc->Number = 1;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    QueuedDpcs().insert(Dpc);
    // The flag and the set entry are cleared before the routine runs, so the routine may queue its
    // own DPC again.
    Sched().InsertDpc([Dpc] {
        QueuedDpcs().erase(Dpc);
        Dpc->Number = 0;
        Dpc->DeferredRoutine(Dpc, Dpc->DeferredContext, Dpc->SystemArgument1, Dpc->SystemArgument2);
    });
    return TRUE;
}

// ---------------------------------------------------------------- timers

VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    sim::Point("KeInitializeTimerEx");
    std::memset(Timer, 0, sizeof(*Timer));
    Timer->Header.Type = Type == NotificationTimer ? SIM_OBJECT_TIMER_NOTIFICATION : SIM_OBJECT_TIMER_SYNCHRONIZATION;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    // The timer is dropped from the set-timer bookkeeping, so SetTimerIn and SetTimers no longer
    // report it.
    TimerEvents().erase(Timer);
}

VOID NTAPI KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
    sim::Point("KeCancelTimer");
    sim::CheckIrql("KeCancelTimer", DISPATCH_LEVEL);
    auto it = TimerEvents().find(Timer);
    // TRUE only when the timer was set and had not yet expired; afterwards the timer is no longer
    // inserted.
    if (it == TimerEvents().end()) return FALSE;
    Sched().CancelTimedEvent(it->second);
    TimerEvents().erase(it);
    Timer->Header.Inserted = FALSE;
    return TRUE;
}

BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    sim::CheckIrql("KeSetTimer", DISPATCH_LEVEL);
    // Cancelling first keeps at most one pending expiry per timer, and its result becomes this
    // call's return value.
    BOOLEAN wasSet = KeCancelTimer(Timer);
    sim::Point("KeSetTimer");
    sim::Scheduler& sched = Sched();
    // Negative: relative to now. Positive: absolute on the virtual clock.
    // Either way it expires at the first clock tick at or after that time.
    sim::Ticks due = sched.TickAtOrAfter(DueTime.QuadPart < 0 ? sched.Now() - DueTime.QuadPart : DueTime.QuadPart);
    Timer->Header.SignalState = 0;
    Timer->Header.Inserted = TRUE;
    Timer->DueTime.QuadPart = due;
    Timer->Dpc = Dpc;
    uint64_t handle = sched.AddTimedEvent(due, [Timer, &sched] {
        // Runs inside the scheduler, between two threads' turns.
        TimerEvents().erase(Timer);
        Timer->Header.Inserted = FALSE;
        // The signal state is set before waiters are signalled, so a woken waiter finds the timer
        // signalled.
        Timer->Header.SignalState = 1;
        sched.Signal(&Timer->Header);
        // A DPC still queued is not queued twice.
        if (Timer->Dpc != nullptr && Timer->Dpc->Number == 0) {
            PKDPC dpc = Timer->Dpc;
            dpc->Number = 1;
            QueuedDpcs().insert(dpc);
            // The timer's DPC runs with whatever system arguments its KDPC already holds; this
            // path does not set them.
            sched.QueueDpc([dpc] {
                QueuedDpcs().erase(dpc);
                dpc->Number = 0;
                dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
            });
        }
    }, false);
    TimerEvents()[Timer] = handle;
    return wasSet;
}

BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) {
    sim::Point("KeReadStateTimer");
    return Timer->Header.SignalState != 0;
}

// ---------------------------------------------------------------- waits

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                     BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    sim::Point("KeWaitForSingleObject");
    sim::Scheduler& sched = Sched();
    auto* header = static_cast<DISPATCHER_HEADER*>(Object);
    // A zero timeout only polls, so it is the one kind of wait allowed above APC_LEVEL.
    bool zeroTimeout = Timeout != nullptr && Timeout->QuadPart == 0;
    if (!zeroTimeout && sched.Current()->irql > APC_LEVEL) {
        Kernel::Current().Fail(sim::rule::kWaitAboveApcLevel,
                               "KeWaitForSingleObject with a timeout other than zero at IRQL " +
                                   std::to_string(sched.Current()->irql) + " in thread '" + sched.Current()->name + "'");
    }
    if (header->SignalState > 0) {
        // Synchronization events and timers consume their signal when a wait succeeds, so each
        // signal satisfies one wait; notification objects stay signalled.
        if (header->Type == SIM_OBJECT_EVENT_SYNCHRONIZATION || header->Type == SIM_OBJECT_TIMER_SYNCHRONIZATION) {
            header->SignalState = 0;
        }
        return STATUS_SUCCESS;
    }
    if (zeroTimeout) return STATUS_TIMEOUT;
    // A deadline of -1 means the wait has no timeout.
    sim::Ticks deadline = -1;
    if (Timeout != nullptr) {
        // The timeout follows the same rules as KeSetTimer: negative is relative to now, positive
        // is absolute; a deadline already reached is not rounded.
        deadline = Timeout->QuadPart < 0 ? sched.Now() - Timeout->QuadPart : Timeout->QuadPart;
        // A timeout ends on a clock tick.
        if (deadline > sched.Now()) deadline = sched.TickAtOrAfter(deadline);
    }
    const char* kind = header->Type >= SIM_OBJECT_TIMER_NOTIFICATION ? "timer" : "event";
    // The wait's status comes from the scheduler.
    return sched.WaitOn(header, deadline, Describe(Object, kind));
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    sim::Point("KeDelayExecutionThread");
    sim::Scheduler& sched = Sched();
    if (sched.Current()->irql > APC_LEVEL) {
        Kernel::Current().Fail(sim::rule::kWaitAboveApcLevel, "KeDelayExecutionThread above APC_LEVEL");
    }
    // With Now at 1000, an Interval of -300 gives 1300, which is then moved to the next clock
    // tick.
    sim::Ticks deadline = Interval->QuadPart < 0 ? sched.Now() - Interval->QuadPart : Interval->QuadPart;
    // A delay lasts at least until the clock tick at or after its end.
    if (deadline > sched.Now()) deadline = sched.TickAtOrAfter(deadline);
    // There is no object to wait on, so only the deadline can end the wait, and its timeout counts
    // as success.
    NTSTATUS status = sched.WaitOn(nullptr, deadline, "a delay");
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

// Interrupt time, system time and the tick count are kept by the clock
// interrupt: they move once per clock tick.

ULONGLONG NTAPI KeQueryInterruptTime(VOID) {
    // The value changes only at clock ticks, so two reads between ticks return the same time.
    return static_cast<ULONGLONG>(Sched().LastTick());
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    // System time is the boot time plus the clock at the last tick.
    CurrentTime->QuadPart = sim::kSystemTimeAtBoot + Sched().LastTick();
}

VOID NTAPI KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    sim::Scheduler& sched = Sched();
    // This counts whole ticks: a last tick at 468750 with a clock tick of 156250 gives 3. With a
    // zero clock tick, the current clock value is returned instead.
    CurrentCount->QuadPart = sched.ClockTick() > 0 ? sched.LastTick() / sched.ClockTick() : sched.Now();
}

ULONG NTAPI KeQueryTimeIncrement(VOID) {
    // The increment is the scheduler's clock tick, the same unit KeQueryTickCount divides by.
    return static_cast<ULONG>(Sched().ClockTick());
}

}  // extern "C"
