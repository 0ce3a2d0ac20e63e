// Execution contexts that take turns on one host thread: each simulated
// thread has a stack of its own and is entered and left only by a switch in
// user space, with no system call and no host thread hand-off.
#pragma once

#include <cstddef>

namespace sim {

class Fiber {
  public:
    using Entry = void (*)(void* argument);

    // The host thread's own context, as it runs now.
    Fiber();
    // A context that starts in entry(argument) on a stack of its own, with an
    // inaccessible guard page below it so that an overflow faults. `entry`
    // never returns: it leaves with Exit.
    Fiber(Entry entry, void* argument);
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Saves the running context in `from` and resumes `to`; returns once a
    // switch comes back to `from`.
    static void Switch(Fiber& from, Fiber& to);
    // Leaves `from` for good and resumes `to`; `from` may then be destroyed.
    [[noreturn]] static void Exit(Fiber& from, Fiber& to);

    // Usable bytes of a fiber's own stack.
    static size_t StackSize();

  private:
    // The C++ runtime's per-thread exception state (the caught exceptions
    // and the count of uncaught ones), which each context keeps for itself.
    struct ExceptionState {
        void* caughtExceptions = nullptr;
        unsigned int uncaughtExceptions = 0;
    };

    static void Start(Fiber* self);
    static ExceptionState* CurrentExceptionState();
    static void NoteSwitchedFrom(const void* bottom, size_t bytes);

    void* savedStackPointer_ = nullptr;
    char* mapping_ = nullptr;  // guard page and stack; null for the host thread's context
    size_t mappingBytes_ = 0;
    Entry entry_ = nullptr;
    void* argument_ = nullptr;
    bool ended_ = false;
    ExceptionState exceptions_;
    // AddressSanitizer's view: the stack's bounds and the fake stack saved
    // while the context is switched out.
    const void* stackBottom_ = nullptr;
    size_t stackBytes_ = 0;
    void* fakeStack_ = nullptr;
};

}  // namespace sim
