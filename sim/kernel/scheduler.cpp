/*
 * Runs a set of simulated kernel threads one at a time on the host thread: each non-main thread
 * has its own fiber, and control passes only through SwitchTo or EndCurrentThread. PickNext
 * decides who runs next from the ready deque, due timed events, threads waiting for the machine to
 * settle, and finally a deadlock stop. Waits, signals, DPC queues and interrupts all work by
 * changing a thread's state, its waitObject and its membership in ready_, then blocking or
 * switching. A stop always ends with main throwing BugCheck, and Shutdown resumes every other
 * thread once so that it unwinds and ends.
 */
#include "scheduler.h"
#include "verifier.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>

namespace sim {

namespace {

// Gives an approximate position of the current stack, used as a thread's base and subtracted from
// that base to measure stack depth.
const char* StackPointer() {
    return static_cast<const char*>(__builtin_frame_address(0));
}

}  // namespace

Scheduler::Scheduler(Kernel& kernel, const KernelOptions& options)
    : kernel_(kernel), options_(options), rng_(options.seed), costRng_(options.seed ^ 0x9E3779B97F4A7C15ull) {
    // Main wraps the host context with a Fiber that has no entry and is Running, so it is never
    // put in ready_. As the first thread it gets id 0.
    auto main = std::make_unique<SimThread>();
    main->id = 0;
    main->name = "main";
    main->state = SimThread::State::Running;
    main->scheduler = this;
    main->fiber = std::make_unique<Fiber>();
    main->stackBase = StackPointer();
    main_ = main.get();
    current_ = main_;
    threads_.push_back(std::move(main));
    // At least one DPC processor always exists; Point indexes dpcProcessors_[0] without a check.
    int processors = std::max(1, options.dpcProcessors);
    for (int i = 0; i < processors; ++i) dpcProcessors_.push_back(CreateContext("dpc" + std::to_string(i), false));
    interrupt_ = CreateContext("interrupt", true);
}

Scheduler::~Scheduler() {
    // Killed threads unwind here, before their fibers are destroyed with threads_.
    Shutdown();
}

// ---------------------------------------------------------------- threads

void Scheduler::CreateThread(const std::string& name, std::function<void()> body) {
    SimThread* t = AddThread(name, std::move(body));
    t->irql = PASSIVE_LEVEL;
}

SimThread* Scheduler::CreateContext(const std::string& name, bool interrupt) {
    // The body is set only after AddThread, because the loop needs the thread's own pointer.
    SimThread* t = AddThread(name, nullptr);
    t->isDpcProcessor = !interrupt;
    t->isInterrupt = interrupt;
    t->irql = DISPATCH_LEVEL;
    // An idle context waits on its own queueObject; WakeContext and DescribeWaiters recognise
    // idleness by that pointer.
    t->queueObject.Type = SIM_OBJECT_EVENT_SYNCHRONIZATION;
    t->body = [this, t] { ContextLoop(t); };
    return t;
}

SimThread* Scheduler::AddThread(const std::string& name, std::function<void()> body) {
    auto thread = std::make_unique<SimThread>();
    SimThread* t = thread.get();
    // A thread's id is its index in threads_.
    t->id = static_cast<int>(threads_.size());
    t->name = name;
    t->body = std::move(body);
    t->scheduler = this;
    t->fiber = std::make_unique<Fiber>(&Scheduler::FiberEntry, t);
    t->state = SimThread::State::Ready;
    threads_.push_back(std::move(thread));
    ready_.push_back(t);
    return t;
}

void Scheduler::FiberEntry(void* thread) {
    auto* t = static_cast<SimThread*>(thread);
    t->scheduler->Trampoline(t);
}

void Scheduler::Trampoline(SimThread* t) {
    // The base is taken at the fiber's first run, so stack depth counts from the trampoline.
    t->stackBase = StackPointer();
    // No exception leaves the thread's own stack.
    if (!t->kill) {
        try {
            t->body();
        } catch (const ThreadExit&) {
        } catch (const std::exception& e) {
            std::fprintf(stderr, "simulated thread '%s' ended by exception: %s\n", t->name.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "simulated thread '%s' ended by an exception\n", t->name.c_str());
        }
    }
    EndCurrentThread();
}

void Scheduler::EndCurrentThread() {
    SimThread* self = current_;
    self->state = SimThread::State::Done;
    // During shutdown the ending thread always returns to main, which is resuming each thread in
    // turn.
    SimThread* next = shuttingDown_ ? main_ : PickNext();
    ++switches_;
    next->state = SimThread::State::Running;
    current_ = next;
    // Exit leaves self's fiber for good; Done keeps it out of every later choice.
    Fiber::Exit(*self->fiber, *next->fiber);
}

void Scheduler::MakeReady(SimThread* thread) {
    // Appends at the back, so without preemption threads run in the order they became ready.
    thread->state = SimThread::State::Ready;
    ready_.push_back(thread);
}

// Keeps trying, in this order: stopped machine, ready threads, events due now, a settling waiter,
// the next future event, and otherwise a deadlock stop.
SimThread* Scheduler::PickNext() {
    for (;;) {
        if (stopped_ && !shuttingDown_) {
            // The machine has stopped: only main goes on, to report it.
            ready_.erase(std::remove(ready_.begin(), ready_.end(), main_), ready_.end());
            return main_;
        }
        if (!ready_.empty()) {
            size_t index = 0;
            // With preemption on, any ready thread may go next. For example, with 3 ready threads
            // the index is drawn from 0 to 2; otherwise the front always goes.
            if (options_.preemption > 0.0 && ready_.size() > 1) {
                index = std::uniform_int_distribution<size_t>(0, ready_.size() - 1)(rng_);
            }
            SimThread* next = ready_[index];
            ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(index));
            return next;
        }
        Ticks due = 0;
        bool anyDue = NextDue(&due);
        if (anyDue && due <= now_) {
            FireDueEvents();
            continue;
        }
        // Nothing can run at this instant: a thread waiting for the machine
        // to settle goes on before the clock moves.
        SimThread* settler = nullptr;
        // Of the settling waiters, the one with the lowest waitGeneration (the earliest to start
        // waiting) is released first.
        for (auto& t : threads_) {
            if (t->state == SimThread::State::Waiting && t->settling &&
                (settler == nullptr || t->waitGeneration < settler->waitGeneration)) {
                settler = t.get();
            }
        }
        if (settler != nullptr) {
            settler->settling = false;
            settler->waitResult = STATUS_SUCCESS;
            MakeReady(settler);
            continue;
        }
        if (anyDue) {
            // The clock jumps straight to the next event. max keeps it from moving backwards.
            now_ = std::max(now_, due);
            FireDueEvents();
            continue;
        }
        // Every thread waits and nothing is scheduled.
        stopped_ = true;
        stopRule_ = rule::kDeadlock;
        stopMessage_ = "every thread waits and nothing is scheduled:" + DescribeWaiters();
        if (options_.reportToStderr) std::fprintf(stderr, "VERIFIER %s: %s\n", stopRule_.c_str(), stopMessage_.c_str());
        kernel_.verifier().Record(stopRule_, stopMessage_);
        // Returning main makes it resume, and its AfterResume throws the BugCheck.
        return main_;
    }
}

std::string Scheduler::DescribeWaiters() const {
    std::ostringstream out;
    for (auto& t : threads_) {
        if (t->state != SimThread::State::Waiting) continue;
        // Idle DPC and interrupt contexts are not reported as waiters.
        if (t->waitObject == &t->queueObject) continue;
        out << " thread '" << t->name << "' waits on " << t->waitDescription << " since t="
            << (t->waitingSince / kTicksPerMillisecond) << "ms;";
    }
    return out.str();
}

void Scheduler::FireDueEvents() {
    Ticks due = 0;
    // Events added by a routine that runs here with a due time not past now_ fire in the same
    // call, in order of due time and then handle.
    while (NextDue(&due) && due <= now_) {
        uint64_t handle = timedQueue_.top().second;
        timedQueue_.pop();
        // NextDue has dropped stale entries, so the top handle always still names a live event.
        if (FindTimedEvent(handle)->runAsDpc) {
            // Until its DPC runs, the event can still be cancelled: a model
            // that cancels its events before it goes away must never be
            // called back.
            QueueDpc([this, handle] {
                if (FindTimedEvent(handle) != nullptr) TakeTimedEvent(handle)();
            });
        } else {
            // A non-DPC event runs right here, on the stack of whichever thread called into the
            // scheduler.
            TakeTimedEvent(handle)();
        }
    }
}

Scheduler::TimedEvent* Scheduler::FindTimedEvent(uint64_t handle) {
    size_t slot = SlotOf(handle);
    // Handle 0 never matches, because sequences start at 1 and every real handle is at least 1 <<
    // kTimedSlotBits.
    if (handle == 0 || slot >= timedSlots_.size() || timedSlots_[slot].handle != handle) return nullptr;
    return &timedSlots_[slot];
}

Routine Scheduler::TakeTimedEvent(uint64_t handle) {
    size_t slot = SlotOf(handle);
    // The slot is freed before the caller runs the routine, so the routine may add events that
    // take this same slot.
    Routine fn = std::move(timedSlots_[slot].fn);
    timedSlots_[slot].fn = nullptr;
    timedSlots_[slot].handle = 0;
    freeTimedSlots_.push_back(static_cast<uint32_t>(slot));
    return fn;
}

bool Scheduler::NextDue(Ticks* due) {
    // Cancelled or already-run entries are dropped lazily, only once they reach the top.
    while (!timedQueue_.empty()) {
        const TimedEntry& next = timedQueue_.top();
        if (FindTimedEvent(next.second) != nullptr) {
            *due = next.first;
            return true;
        }
        timedQueue_.pop();
    }
    return false;
}

void Scheduler::SwitchTo(SimThread* next) {
    SimThread* self = current_;
    // next can equal self when a preempted thread is picked again. Then no switch is counted and
    // the thread simply goes on.
    if (next != self) {
        ++switches_;
        next->state = SimThread::State::Running;
        current_ = next;
        Fiber::Switch(*self->fiber, *next->fiber);
    } else {
        self->state = SimThread::State::Running;
    }
    // Runs on self's stack once some later switch resumes it.
    AfterResume(self);
}

void Scheduler::AfterResume(SimThread* self) {
    // No ThreadExit is thrown while the thread is already unwinding, since a second exception in
    // flight would terminate the program.
    if (self->kill && std::uncaught_exceptions() == 0) throw ThreadExit{};
    if (stopped_ && self == main_ && !shuttingDown_ && !stopReported_) {
        stopReported_ = true;
        throw BugCheck(stopRule_, stopMessage_);
    }
}

void Scheduler::BlockCurrent() {
    // The caller must already have set a non-Ready state and kept the thread out of ready_, or it
    // could be picked again at once.
    SwitchTo(PickNext());
}

// ---------------------------------------------------------------- scheduling points

void Scheduler::Point(const char* name) {
    SimThread* self = current_;
    // A killed thread that is unwinding runs cleanup code without being switched or charged time.
    if (self->kill) return;
    if (self == main_ && stopped_ && !stopReported_ && !shuttingDown_) {
        stopReported_ = true;
        throw BugCheck(stopRule_, stopMessage_);
    }
    if (self->stackBase != nullptr) {
        // Stack grows down, so depth is base minus current. A current position above the base
        // wraps to a huge size_t, which the 64 MiB limit filters out along with any foreign stack.
        size_t depth = static_cast<size_t>(self->stackBase - StackPointer());
        if (depth < (64u << 20)) deepestStack_ = std::max(deepestStack_, depth);
    }
    // Running code costs time: a timer or a hardware event may come due
    // between any two kernel calls.
    if (options_.pointCost > 0) {
        // The cost is drawn from 0 to pointCost inclusive.
        now_ += std::uniform_int_distribution<Ticks>(0, options_.pointCost)(costRng_);
        Ticks due = 0;
        if (NextDue(&due) && due <= now_) FireDueEvents();
    }
    if (!pinned_.empty()) {
        for (size_t i = 0; i < pinned_.size(); ++i) {
            PinnedSwitch& p = pinned_[i];
            // A pin matches by point name and thread name, and fires on the occurrence-th hit
            // counted since PinSwitch. For example, with occurrence 3 the third match fires and
            // the pin is removed.
            if (p.point != name || p.thread != self->name) continue;
            int count = ++pointCounts_[{p.point, p.thread}];
            if (count < p.occurrence) continue;
            auto action = std::move(p.action);
            pinned_.erase(pinned_.begin() + static_cast<std::ptrdiff_t>(i));
            // The action runs on another processor before this thread goes on.
            SimThread* other = dpcProcessors_[self == dpcProcessors_[0] && dpcProcessors_.size() > 1 ? 1 : 0];
            // push_front puts the action ahead of anything already queued there.
            other->queue.push_front(std::move(action));
            if (self == other) return;  // the processor runs it right after the current item
            RunOnContextNow(other);
            return;
        }
    }
    if (options_.preemption > 0.0 && !ready_.empty()) {
        if (std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < options_.preemption) {
            // The preempted thread goes to the back of ready_ before the pick, so it may well be
            // picked again.
            MakeReady(self);
            SwitchTo(PickNext());
        }
    }
}

void Scheduler::Spin(const char* name) {
    SimThread* self = current_;
    Ticks due = 0;
    // The spinner can only hope for a release if something else could run: a ready thread, a
    // pending event, or queued work.
    if (ready_.empty() && !NextDue(&due) && !AnyQueuedWork()) {
        kernel_.Fail(rule::kDeadlock, std::string(name) + ": spinning on a lock whose holder cannot run");
    }
    MakeReady(self);
    SwitchTo(PickNext());
}

void Scheduler::PinSwitch(PinnedSwitch pinned) {
    // Pins for the same point and thread share one counter, and each new pin restarts it.
    pointCounts_[{pinned.point, pinned.thread}] = 0;
    pinned_.push_back(std::move(pinned));
}

// ---------------------------------------------------------------- waits

NTSTATUS Scheduler::WaitOn(DISPATCHER_HEADER* object, Ticks deadline, const std::string& description) {
    SimThread* self = current_;
    if (self->kill) throw ThreadExit{};
    self->waitObject = object;
    self->waitDescription = description;
    self->waitGeneration = ++waitSequence_;
    self->waitResult = STATUS_SUCCESS;
    self->waitingSince = now_;
    self->state = SimThread::State::Waiting;
    // The timeout event is not cancelled when the wait ends some other way. Instead the generation
    // check makes a stale timeout do nothing.
    if (deadline >= 0) {
        uint64_t generation = self->waitGeneration;
        AddTimedEvent(deadline, [this, self, generation] {
            if (self->state == SimThread::State::Waiting && self->waitGeneration == generation) {
                self->waitObject = nullptr;
                self->settling = false;
                self->waitResult = STATUS_TIMEOUT;
                MakeReady(self);
            }
        }, false);
    }
    BlockCurrent();
    // Read after resumption: it holds STATUS_SUCCESS from Signal or a settle, or STATUS_TIMEOUT
    // from the timeout event.
    return self->waitResult;
}

void Scheduler::WaitUntilSettled() {
    SimThread* self = current_;
    if (self->kill) throw ThreadExit{};
    // With no waitObject, Signal never wakes this thread; only PickNext's settling path or Stop
    // releases it.
    self->waitObject = nullptr;
    self->settling = true;
    self->waitDescription = "the machine to settle";
    self->waitGeneration = ++waitSequence_;
    self->waitingSince = now_;
    self->state = SimThread::State::Waiting;
    BlockCurrent();
}

void Scheduler::Signal(DISPATCHER_HEADER* object) {
    std::vector<SimThread*> waiters;
    for (auto& t : threads_) {
        if (t->state == SimThread::State::Waiting && t->waitObject == object) waiters.push_back(t.get());
    }
    // Waiters are woken in the order they began waiting.
    std::sort(waiters.begin(), waiters.end(),
              [](SimThread* a, SimThread* b) { return a->waitGeneration < b->waitGeneration; });
    bool synchronization = object->Type == SIM_OBJECT_EVENT_SYNCHRONIZATION ||
                           object->Type == SIM_OBJECT_TIMER_SYNCHRONIZATION;
    for (SimThread* t : waiters) {
        if (object->SignalState <= 0) break;
        // A synchronization object is reset by its first waiter, so only the oldest wakes; a
        // notification object with a positive SignalState wakes all of them. Signal only queues
        // them and never switches.
        if (synchronization) object->SignalState = 0;
        t->waitObject = nullptr;
        t->waitResult = STATUS_SUCCESS;
        MakeReady(t);
    }
}

// ---------------------------------------------------------------- timed events and DPCs

uint64_t Scheduler::AddTimedEvent(Ticks due, Routine fn, bool runAsDpc) {
    size_t slot = timedSlots_.size();
    if (!freeTimedSlots_.empty()) {
        slot = freeTimedSlots_.back();
        freeTimedSlots_.pop_back();
    } else {
        // A new slot index must fit in kTimedSlotBits; slot 2^24 would overflow into the sequence
        // bits.
        if (slot >> kTimedSlotBits != 0) {
            std::fprintf(stderr, "simulated kernel: more than %zu timed events pending\n", slot);
            std::abort();
        }
        timedSlots_.emplace_back();
    }
    // For example, sequence 5 and slot 2 give the handle 5·2^24 + 2. Ties in due time therefore
    // fall in order of creation.
    uint64_t handle = (nextEventSequence_++ << kTimedSlotBits) | slot;
    TimedEvent& event = timedSlots_[slot];
    event.handle = handle;
    event.fn = std::move(fn);
    event.runAsDpc = runAsDpc;
    // A due time in the past is clamped to now, so it fires at the next check.
    timedQueue_.emplace(std::max(due, now_), handle);
    return handle;
}

void Scheduler::CancelTimedEvent(uint64_t handle) {
    // What the event holds goes only once its slot is free again.
    if (FindTimedEvent(handle) != nullptr) TakeTimedEvent(handle);
}

void Scheduler::QueueDpc(Routine fn) {
    // An idle processor takes it (which one is the seed's choice); else the
    // one with the shortest queue.
    auto isIdle = [](const SimThread* p) { return p->queue.empty() && p->state == SimThread::State::Waiting; };
    size_t idle = static_cast<size_t>(std::count_if(dpcProcessors_.begin(), dpcProcessors_.end(), isIdle));
    SimThread* target = nullptr;
    if (idle != 0) {
        size_t index = 0;
        if (options_.preemption > 0.0 && idle > 1) {
            index = std::uniform_int_distribution<size_t>(0, idle - 1)(rng_);
        }
        for (SimThread* p : dpcProcessors_) {
            // Counts down through the idle processors only, choosing the index-th one; with no
            // preemption that is the first idle one.
            if (isIdle(p) && index-- == 0) {
                target = p;
                break;
            }
        }
    } else {
        for (SimThread* p : dpcProcessors_) {
            // Strict < keeps the earliest processor on ties.
            if (target == nullptr || p->queue.size() < target->queue.size()) target = p;
        }
    }
    target->queue.push_back(std::move(fn));
    WakeContext(target);
}

void Scheduler::WakeContext(SimThread* context) {
    // A context that is running or already ready picks the new item up by itself.
    if (context->state == SimThread::State::Waiting && context->waitObject == &context->queueObject) {
        context->waitObject = nullptr;
        MakeReady(context);
    }
}

bool Scheduler::AnyQueuedWork() const {
    for (const auto& t : threads_) {
        if (!t->queue.empty()) return true;
    }
    return false;
}

void Scheduler::InsertDpc(Routine fn) {
    SimThread* self = current_;
    if (self->isDpcProcessor) {
        self->queue.push_back(std::move(fn));
        return;
    }
    if (self->isInterrupt) {
        QueueDpc(std::move(fn));
        return;
    }
    // Thread-context DPCs run on the thread's own stack, at once if its IRQL is already below
    // DISPATCH_LEVEL.
    self->pendingDpcs.push_back(std::move(fn));
    DeliverPendingDpcs();
}

void Scheduler::DeliverPendingDpcs() {
    // Only the running thread touches its own pending DPCs.
    SimThread* self = current_;
    if (self->isDpcProcessor || self->isInterrupt) return;
    // A DPC that inserts another DPC runs at DISPATCH_LEVEL, so the new one joins pendingDpcs and
    // this loop runs it next.
    while (self->irql < DISPATCH_LEVEL && !self->pendingDpcs.empty()) {
        KIRQL before = self->irql;
        Routine dpc = std::move(self->pendingDpcs.front());
        self->pendingDpcs.pop_front();
        self->irql = DISPATCH_LEVEL;
        dpc();
        if (self->irql != DISPATCH_LEVEL) {
            kernel_.Fail(rule::kIrqlChangedByCompletion,
                         "a DPC returned at IRQL " + std::to_string(self->irql) + " instead of DISPATCH_LEVEL");
        }
        // The thread's IRQL is restored even after a reported change.
        self->irql = before;
    }
}

void Scheduler::RequestInterrupt(KIRQL irql, Routine isr) {
    interrupt_->queue.push_back(std::move(isr));
    // interruptIrqls runs in step with queue, one IRQL per routine.
    interrupt_->interruptIrqls.push_back(irql);
    if (current_ == interrupt_) return;  // after the routine that runs now
    RunOnContextNow(interrupt_);
}

void Scheduler::RunOnContextNow(SimThread* context) {
    SimThread* self = current_;
    // A finished or parked context, or a stopped machine, makes this a no-op and the caller simply
    // goes on.
    if (context->state == SimThread::State::Done || context->state == SimThread::State::Parked || stopped_) {
        return;
    }
    if (context->state == SimThread::State::Ready) {
        ready_.erase(std::remove(ready_.begin(), ready_.end(), context), ready_.end());
    }
    // The context may have been idle on its queueObject; clearing the pointer ends that wait.
    context->waitObject = nullptr;
    self->state = SimThread::State::Ready;
    // At the front, the caller is the first to resume once the context blocks again, unless
    // preemption picks another.
    ready_.push_front(self);
    SwitchTo(context);
}

void Scheduler::ContextLoop(SimThread* self) {
    for (;;) {
        // Each time the queue runs dry the context waits with a fresh generation; WakeContext
        // readies it again.
        while (self->queue.empty()) {
            self->waitObject = &self->queueObject;
            self->waitDescription = self->isInterrupt ? "interrupts" : "the DPC queue";
            self->waitGeneration = ++waitSequence_;
            self->waitingSince = now_;
            self->state = SimThread::State::Waiting;
            BlockCurrent();
        }
        Routine item = std::move(self->queue.front());
        self->queue.pop_front();
        if (self->isInterrupt) {
            KIRQL irql = self->interruptIrqls.front();
            self->interruptIrqls.pop_front();
            self->irql = irql;
            // The routine runs at the IRQL it was requested with, and must return at that same
            // level.
            item();
            if (self->irql != irql) {
                kernel_.Fail(rule::kIrqlChangedByCompletion, "an interrupt service routine entered at IRQL " +
                                                                 std::to_string(irql) + " returned at " +
                                                                 std::to_string(self->irql));
            }
            continue;
        }
        self->irql = DISPATCH_LEVEL;
        item();
        if (self->irql != DISPATCH_LEVEL) {
            kernel_.Fail(rule::kIrqlChangedByCompletion,
                         "a DPC returned at IRQL " + std::to_string(self->irql) + " instead of DISPATCH_LEVEL");
        }
    }
}

Ticks Scheduler::TickAtOrAfter(Ticks t) const {
    Ticks tick = options_.clockTick;
    if (tick <= 0 || t <= 0) return t;
    // Rounds up to a multiple of the tick. With tick 10, t = 23 gives 30 and t = 20 gives 20; t ≤
    // 0 or no tick returns t unchanged.
    return (t + tick - 1) / tick * tick;
}

Ticks Scheduler::LastTick() const {
    Ticks tick = options_.clockTick;
    if (tick <= 0) return now_;
    // Rounds now down to a multiple of the tick, so with tick 10 and now 23 it gives 20.
    return now_ / tick * tick;
}

// ---------------------------------------------------------------- stopping

void Scheduler::Stop(const std::string& rule, const std::string& detail) {
    SimThread* self = current_;
    // Only the first stop's rule and message are kept.
    if (!stopped_) {
        stopped_ = true;
        stopRule_ = rule;
        stopMessage_ = detail;
    }
    if (self == main_) {
        stopReported_ = true;
        throw BugCheck(rule, detail);
    }
    // This thread never goes on; main reports the stop.
    self->state = SimThread::State::Parked;
    // Main may be ready or waiting. It is pulled from ready_ and its wait cleared, so the switch
    // below is its only way to resume, where AfterResume throws the BugCheck.
    ready_.erase(std::remove(ready_.begin(), ready_.end(), main_), ready_.end());
    main_->waitObject = nullptr;
    main_->settling = false;
    SwitchTo(main_);
    // Only a kill at shutdown resumes a parked thread, and that throws above,
    // unless the thread was unwinding already: it ends where it stands.
    EndCurrentThread();
}

void Scheduler::Shutdown() {
    if (shuttingDown_) return;
    shuttingDown_ = true;
    // Threads are ended in creation order, one by one. Each resumes where it last stopped, throws
    // ThreadExit from AfterResume (or skips its body if it never ran), and returns here through
    // EndCurrentThread.
    for (auto& t : threads_) {
        SimThread* thread = t.get();
        if (thread == main_ || thread->state == SimThread::State::Done) continue;
        thread->kill = true;
        ready_.erase(std::remove(ready_.begin(), ready_.end(), thread), ready_.end());
        main_->state = SimThread::State::Ready;
        SwitchTo(thread);
    }
}

size_t Scheduler::DeepestStack() const {
    return deepestStack_;
}

void Scheduler::ResetDeepestStack() {
    deepestStack_ = 0;
    // The running thread's current position becomes its new base, so later depths count from here.
    current_->stackBase = StackPointer();
}

std::string Scheduler::CurrentThreadName() const {
    return current_->name;
}

}  // namespace sim
