// The dispatcher's core: simulated threads taking turns on the host thread,
// the virtual clock with its timed events and clock tick, waits on
// dispatcher objects, the processors' DPC queues and the interrupt context.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fiber.h"
#include "sim/kernel.h"

namespace sim {

// Thrown inside a simulated thread that the kernel ends at shutdown; the
// thread's trampoline catches it.
struct ThreadExit {};

class Scheduler;

struct SimThread {
    enum class State { Ready, Running, Waiting, Parked, Done };

    int id = 0;
    std::string name;
    State state = State::Ready;
    KIRQL irql = PASSIVE_LEVEL;
    // A processor's DPC context, or the interrupt context; both run the
    // items of their own queue.
    bool isDpcProcessor = false;
    bool isInterrupt = false;
    std::deque<Routine> queue;
    // The interrupt context's: the IRQL of each routine in its queue.
    std::deque<KIRQL> interruptIrqls;
    DISPATCHER_HEADER queueObject{};
    // DPCs this thread's processor queued while its IRQL was at or above
    // DISPATCH_LEVEL; they run as soon as the IRQL drops below it.
    std::deque<Routine> pendingDpcs;

    // Set at shutdown: the thread ends by unwinding its stack as it resumes.
    bool kill = false;
    // FaultExemption objects the thread holds: its allocations are neither
    // counted nor failed.
    int faultExemptions = 0;

    // What the thread waits on while Waiting.
    DISPATCHER_HEADER* waitObject = nullptr;
    std::string waitDescription;
    bool settling = false;       // waits for the machine to settle
    uint64_t waitGeneration = 0; // stale timeout events carry an older one
    NTSTATUS waitResult = STATUS_SUCCESS;
    Ticks waitingSince = 0;

    std::function<void()> body;
    Scheduler* scheduler = nullptr;
    // Main runs in the host thread's own context; every other thread in a
    // fiber of its own.
    std::unique_ptr<Fiber> fiber;
    const char* stackBase = nullptr;
};

class Scheduler {
  public:
    Scheduler(Kernel& kernel, const KernelOptions& options);
    ~Scheduler();

    Ticks Now() const { return now_; }
    SimThread* Current() const { return current_; }
    SimThread* Main() const { return main_; }

    // A scheduling point: the running thread may be switched out here.
    void Point(const char* name);

    // Threads.
    void CreateThread(const std::string& name, std::function<void()> body);
    void PinSwitch(PinnedSwitch pinned);

    // Blocks the running thread on a dispatcher object until Signal() wakes
    // it or the timeout (absolute time, or -1 for none) passes. Returns the
    // wait's status.
    NTSTATUS WaitOn(DISPATCHER_HEADER* object, Ticks deadline, const std::string& description);
    // Blocks the running thread until the machine settles.
    void WaitUntilSettled();
    // Wakes the threads waiting on the object, as its signal state allows.
    void Signal(DISPATCHER_HEADER* object);

    // Timers on the virtual clock. An event that is not a DPC runs inside
    // the scheduler, between two threads' turns.
    uint64_t AddTimedEvent(Ticks due, Routine fn, bool runAsDpc);
    void CancelTimedEvent(uint64_t handle);

    // A DPC for one of the DPC processors (the one least busy), run there at
    // DISPATCH_LEVEL after what it already holds.
    void QueueDpc(Routine fn);
    // A DPC queued by the running code (KeInsertQueueDpc): on a DPC
    // processor it follows the running DPC; from the interrupt context it
    // goes to a DPC processor; from a thread it runs on the thread's own
    // processor as soon as its IRQL is below DISPATCH_LEVEL, at once if it
    // already is.
    void InsertDpc(Routine fn);
    // Runs the DPCs the running thread's processor holds, if its IRQL is
    // below DISPATCH_LEVEL.
    void DeliverPendingDpcs();
    // Runs `isr` on the interrupt context at `irql`, before the running code
    // goes on.
    void RequestInterrupt(KIRQL irql, Routine isr);

    // The clock: the first clock interrupt at or after `t`, and the time of
    // the last one.
    Ticks TickAtOrAfter(Ticks t) const;
    Ticks LastTick() const;
    Ticks ClockTick() const { return options_.clockTick; }
    // A processor spinning on a held lock lets the others run.
    void Spin(const char* name);

    // Stops the machine: the running thread never continues; main throws.
    [[noreturn]] void Stop(const std::string& rule, const std::string& detail);
    bool Stopped() const { return stopped_; }

    // Ends every simulated thread but main.
    void Shutdown();

    // Deepest host stack (bytes below the thread's base) seen at a
    // scheduling point since the last reset; the reset makes the running
    // thread's current stack its base.
    size_t DeepestStack() const;
    void ResetDeepestStack();
    std::string CurrentThreadName() const;
    // Hand-offs from one simulated thread to another since the start.
    uint64_t Switches() const { return switches_; }

  private:
    // A timed event lives in a slot of its own from the moment it is added
    // until it runs or is cancelled; an event run as a DPC keeps its slot
    // until its DPC runs, so that it can still be cancelled. Its handle is a
    // sequence number, which orders events due at the same time, above the
    // index of its slot: the handle finds the event without a search, and a
    // slot used again does not answer to an old handle.
    struct TimedEvent {
        uint64_t handle = 0;  // 0: the slot is free
        Routine fn;
        bool runAsDpc = false;
    };
    static constexpr unsigned kTimedSlotBits = 24;
    static size_t SlotOf(uint64_t handle) { return handle & ((uint64_t{1} << kTimedSlotBits) - 1); }
    using TimedEntry = std::pair<Ticks, uint64_t>;  // due, handle

    void MakeReady(SimThread* thread);
    SimThread* PickNext();
    void SwitchTo(SimThread* next);
    void BlockCurrent();
    void AfterResume(SimThread* self);
    void FireDueEvents();
    // The event `handle` names, if it has neither run nor been cancelled.
    TimedEvent* FindTimedEvent(uint64_t handle);
    // Takes the event out of its slot, which is free again.
    Routine TakeTimedEvent(uint64_t handle);
    // When the earliest event still pending is due; false if none is.
    bool NextDue(Ticks* due);
    std::string DescribeWaiters() const;
    SimThread* AddThread(const std::string& name, std::function<void()> body);
    static void FiberEntry(void* thread);
    void Trampoline(SimThread* thread);
    // The running thread is done: the next one runs, and this one never
    // again.
    [[noreturn]] void EndCurrentThread();
    void ContextLoop(SimThread* self);
    SimThread* CreateContext(const std::string& name, bool interrupt);
    void WakeContext(SimThread* context);
    bool AnyQueuedWork() const;
    // Switches to `context`, which has work queued, before the running
    // thread goes on.
    void RunOnContextNow(SimThread* context);

    Kernel& kernel_;
    KernelOptions options_;
    std::mt19937_64 rng_;
    std::mt19937_64 costRng_;
    std::vector<std::unique_ptr<SimThread>> threads_;
    std::deque<SimThread*> ready_;
    SimThread* current_ = nullptr;
    SimThread* main_ = nullptr;
    std::vector<SimThread*> dpcProcessors_;
    SimThread* interrupt_ = nullptr;
    std::vector<TimedEvent> timedSlots_;
    std::vector<uint32_t> freeTimedSlots_;
    // Pending events, earliest first (by due time, then by handle). A
    // cancelled event's entry stays until it comes to the top, where its
    // slot no longer answers to its handle.
    std::priority_queue<TimedEntry, std::vector<TimedEntry>, std::greater<TimedEntry>> timedQueue_;
    uint64_t nextEventSequence_ = 1;
    std::vector<PinnedSwitch> pinned_;
    std::map<std::pair<std::string, std::string>, int> pointCounts_;
    Ticks now_ = 0;
    bool stopped_ = false;
    bool stopReported_ = false;
    uint64_t waitSequence_ = 0;
    std::string stopMessage_;
    std::string stopRule_;
    bool shuttingDown_ = false;
    size_t deepestStack_ = 0;
    uint64_t switches_ = 0;
};

}  // namespace sim
