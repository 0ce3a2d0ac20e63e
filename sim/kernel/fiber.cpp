#include "fiber.h"

#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_FIBER_ASAN 1
#endif
#endif
#ifdef SIM_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__x86_64__)
#error "the simulated kernel switches its threads with an x86-64 context switch"
#endif

// The switch saves what the x86-64 System V calling convention asks a callee
// to preserve (rbx, rbp, r12 to r15, the SSE control and status word and the
// x87 control word) on the running stack, stores the stack pointer in
// *save, loads `load` as the stack pointer and restores the same from there.
// A new context's stack is laid out as if it had been switched out just
// before sim_fiber_start, which calls r12(r13) and is the outermost frame of
// the fiber: it marks its return address undefined for unwinders, and the
// frame pointer chain ends in a zero rbp.
extern "C" void sim_fiber_switch(void** save, void* load);
extern "C" void sim_fiber_start();

asm(R"(
    .text
    .globl sim_fiber_switch
    .hidden sim_fiber_switch
    .type sim_fiber_switch, @function
    .p2align 4
sim_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size sim_fiber_switch, .-sim_fiber_switch

    .globl sim_fiber_start
    .hidden sim_fiber_start
    .type sim_fiber_start, @function
    .p2align 4
sim_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r13, %rdi
    callq *%r12
    ud2
    .cfi_endproc
    .size sim_fiber_start, .-sim_fiber_start
)");

namespace sim {

namespace {

#ifdef SIM_FIBER_ASAN
// AddressSanitizer's frames are several times larger.
constexpr size_t kStackBytes = size_t{4} << 20;
// The context a switch came from, so that the one it lands in can tell the
// sanitizer's view of the host thread's stack to it.
Fiber* g_switchingFrom = nullptr;
#else
constexpr size_t kStackBytes = size_t{1} << 20;
#endif

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "simulated kernel: %s\n", what);
    std::abort();
}

// Stacks of contexts that are gone, kept mapped with their guard pages for
// the next contexts of the same host thread: a machine for every test or
// fuzz input would otherwise map each stack, fault its pages in and unmap it
// again. A reused stack holds what its last context left there. The
// process's end unmaps them.
constexpr size_t kStacksKept = 32;
thread_local char* t_keptStacks[kStacksKept];
thread_local size_t t_keptStackCount = 0;

}  // namespace

Fiber::Fiber() = default;

Fiber::Fiber(Entry entry, void* argument) : entry_(entry), argument_(argument) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mappingBytes_ = page + kStackBytes;
    if (t_keptStackCount > 0) {
        mapping_ = t_keptStacks[--t_keptStackCount];
    } else {
        void* mapping = mmap(nullptr, mappingBytes_, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) Die("no memory for a simulated thread's stack");
        mapping_ = static_cast<char*>(mapping);
        if (mprotect(mapping_, page, PROT_NONE) != 0) Die("cannot protect a simulated thread's guard page");
    }
    stackBottom_ = mapping_ + page;
    stackBytes_ = kStackBytes;

    // The first switch to this context "returns" into sim_fiber_start with
    // the registers below; the stack is 16-byte aligned at its call.
    uint32_t mxcsr = 0;
    uint16_t x87 = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(x87));
    auto* top = reinterpret_cast<uint64_t*>(mapping_ + mappingBytes_);
    uint64_t* sp = top - 10;
    sp[0] = mxcsr | (uint64_t{x87} << 32);
    sp[1] = 0;                                          // r15
    sp[2] = 0;                                          // r14
    sp[3] = reinterpret_cast<uint64_t>(this);           // r13: the argument
    sp[4] = reinterpret_cast<uint64_t>(&Fiber::Start);  // r12: the routine
    sp[5] = 0;                                          // rbx
    sp[6] = 0;                                          // rbp: the end of the frame chain
    sp[7] = reinterpret_cast<uint64_t>(&sim_fiber_start);
    savedStackPointer_ = sp;
}

Fiber::~Fiber() {
    if (mapping_ == nullptr) return;
#ifdef SIM_FIBER_ASAN
    // A context that ended cleared its frames' redzones as it left; one that
    // never ended leaves them behind, and the next context on this stack, or
    // a later mapping here, must not inherit them.
    if (!ended_) __asan_unpoison_memory_region(stackBottom_, stackBytes_);
#endif
    if (t_keptStackCount < kStacksKept) {
        t_keptStacks[t_keptStackCount++] = mapping_;
    } else {
        munmap(mapping_, mappingBytes_);
    }
}

size_t Fiber::StackSize() { return kStackBytes; }

Fiber::ExceptionState* Fiber::CurrentExceptionState() {
    return reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
}

#ifdef SIM_FIBER_ASAN
// The sanitizer learns the host thread's stack from the first switch away
// from it.
void Fiber::NoteSwitchedFrom(const void* bottom, size_t bytes) {
    if (g_switchingFrom->stackBottom_ != nullptr) return;
    g_switchingFrom->stackBottom_ = bottom;
    g_switchingFrom->stackBytes_ = bytes;
}
#endif

void Fiber::Start(Fiber* self) {
#ifdef SIM_FIBER_ASAN
    const void* bottom = nullptr;
    size_t bytes = 0;
    __sanitizer_finish_switch_fiber(nullptr, &bottom, &bytes);
    NoteSwitchedFrom(bottom, bytes);
#endif
    self->entry_(self->argument_);
    Die("a simulated thread's context returned from its entry");
}

void Fiber::Switch(Fiber& from, Fiber& to) {
    // Each context has its own exceptions in flight and caught: a context
    // that switches while it unwinds, or inside a handler, must not make
    // another believe the same.
    ExceptionState* exceptions = CurrentExceptionState();
    from.exceptions_ = *exceptions;
    *exceptions = to.exceptions_;
#ifdef SIM_FIBER_ASAN
    __sanitizer_start_switch_fiber(&from.fakeStack_, to.stackBottom_, to.stackBytes_);
    g_switchingFrom = &from;
#endif
    sim_fiber_switch(&from.savedStackPointer_, to.savedStackPointer_);
#ifdef SIM_FIBER_ASAN
    const void* bottom = nullptr;
    size_t bytes = 0;
    __sanitizer_finish_switch_fiber(from.fakeStack_, &bottom, &bytes);
    NoteSwitchedFrom(bottom, bytes);
#endif
}

void Fiber::Exit(Fiber& from, Fiber& to) {
    from.ended_ = true;
    *CurrentExceptionState() = to.exceptions_;
#ifdef SIM_FIBER_ASAN
    g_switchingFrom = &from;
    // The frames on this stack never return: their redzones are cleared
    // here, after the last instrumented frame has been entered, so that a
    // later stack in the same memory does not inherit them.
    __asan_handle_no_return();
    __sanitizer_start_switch_fiber(nullptr, to.stackBottom_, to.stackBytes_);
#endif
    sim_fiber_switch(&from.savedStackPointer_, to.savedStackPointer_);
    Die("a simulated thread's context ran again after it ended");
}

}  // namespace sim
