/*
 * Wraps a 32-bit x86 Unicorn engine so host code can call routines in a loaded image, and the
 * image can call back into host routines. Each host routine is registered as a trap with a 16-byte
 * stub of INT 2E followed by a RET. The interrupt hook maps the stub address back to the routine,
 * runs it through a TrapCall, and puts its result in EAX. Call builds a frame whose return address
 * is trap 0, runs until EIP reaches it, then checks the stack pointer and callee-saved registers
 * against the convention. Failures during emulation are recorded by Fail and raised as
 * EmulationFault only after uc_emu_start returns.
 */
#include "sim/emulator/machine.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>

namespace sim::emulator {

namespace {

// Every stub starts at a multiple of this size from kTrapBase, which is how OnInterrupt and
// TrapName turn an address back into a trap index.
constexpr uint32_t kTrapStubSize = 16;
constexpr uint8_t kTrapInterrupt = 0x2E;
// Values the caller-saved registers hold when the image gets control and
// after every trap.
constexpr uint32_t kClobbered = 0xBAADF00D;
// Values of the callee-saved registers across a call into the image.
constexpr uint32_t kSavedEbx = 0x5EB05EB0, kSavedEsi = 0x5E515E51, kSavedEdi = 0x5ED15ED1, kSavedEbp = 0x5EB95EB9;
// At or above this IRQL, SetIrql and AddPageableRange revoke all access to the pageable ranges.
constexpr uint8_t kDispatchLevel = 2;

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// This rounds up to any unit, not only powers of two: RoundUp(17, 16) is 32 and RoundUp(32, 16)
// stays 32.
uint32_t RoundUp(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

// At trap time ESP points at the return address the image's CALL pushed, so stacked arguments
// start at ESP+4. For stdcall, argument 1 is at ESP+8; for fastcall, arguments 0 and 1 come from
// ECX and EDX and argument 2 is at ESP+4.
uint32_t TrapCall::Arg(size_t i) const {
    if (binding_.convention == Convention::Fastcall && i < 2) {
        return machine_.Register(i == 0 ? UC_X86_REG_ECX : UC_X86_REG_EDX);
    }
    size_t slot = binding_.convention == Convention::Fastcall ? i - 2 : i;
    // The return address is on top of the stack: the trap's INT pushes
    // nothing that the code sees.
    return machine_.Dword(machine_.Register(UC_X86_REG_ESP) + 4 + 4 * uint32_t(slot));
}

// The three regions must be mapped before AddTrap writes a stub. The sentinel is added first so it
// sits at index 0, at kTrapBase itself.
Machine::Machine() {
    Check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "uc_open");
    Map(kStackBase, kStackSize, kRead | kWrite);
    Map(kArenaBase, kArenaSize, kRead | kWrite);
    Map(kTrapBase, kTrapSize, kRead | kExecute);
    // Trap 0 is where every call into the image returns to.
    sentinel_ = AddTrap("(return to the caller)", {Convention::Cdecl, 0}, [](TrapCall&) { return 0u; });
    uc_hook hook;
    // In Unicorn, a begin address greater than the end address applies the hook to every address,
    // so every INT instruction reaches OnInterrupt.
    Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Machine::OnInterrupt), this, 1, 0),
          "uc_hook_add");
}

Machine::~Machine() {
    if (uc_ != nullptr) uc_close(uc_);
}

void Machine::Check(int error, const char* what) {
    // Unicorn errors become EmulationFault with the step named in what.
    if (error != UC_ERR_OK) Throw(std::string(what) + ": " + uc_strerror(uc_err(error)));
}

void Machine::Throw(const std::string& what) { throw EmulationFault(what); }

// Sizes are rounded up to whole pages here, since Unicorn requires page-granular regions;
// addresses must already be page-aligned.
void Machine::Map(uint32_t address, uint32_t size, uint32_t protection) {
    Check(uc_mem_map(uc_, address, RoundUp(size, kPageSize), protection), ("mapping " + Hex(address)).c_str());
}

void Machine::Protect(uint32_t address, uint32_t size, uint32_t protection) {
    Check(uc_mem_protect(uc_, address, RoundUp(size, kPageSize), protection), ("protecting " + Hex(address)).c_str());
}

void Machine::Unmap(uint32_t address, uint32_t size) {
    Check(uc_mem_unmap(uc_, address, RoundUp(size, kPageSize)), ("unmapping " + Hex(address)).c_str());
}

void Machine::Write(uint32_t address, const void* data, size_t size) {
    if (uc_mem_write(uc_, address, data, size) != UC_ERR_OK) {
        // Describe names the trap or image symbol in the message instead of giving only a raw
        // address.
        Throw("writing " + std::to_string(size) + " bytes at " + Describe(address) + ": not mapped");
    }
}

void Machine::Read(uint32_t address, void* data, size_t size) {
    if (uc_mem_read(uc_, address, data, size) != UC_ERR_OK) {
        Throw("reading " + std::to_string(size) + " bytes at " + Describe(address) + ": not mapped");
    }
}

std::vector<uint8_t> Machine::Bytes(uint32_t address, size_t size) {
    std::vector<uint8_t> bytes(size);
    // A zero size returns an empty vector without touching emulated memory, so any address is
    // accepted then.
    if (size != 0) Read(address, bytes.data(), size);
    return bytes;
}

uint8_t Machine::Byte(uint32_t address) {
    uint8_t value;
    Read(address, &value, 1);
    return value;
}

uint16_t Machine::Word(uint32_t address) {
    uint16_t value;
    Read(address, &value, 2);
    return value;
}

uint32_t Machine::Dword(uint32_t address) {
    uint32_t value;
    Read(address, &value, 4);
    return value;
}

void Machine::Fill(uint32_t address, uint8_t value, size_t size) {
    std::vector<uint8_t> bytes(size, value);
    if (size != 0) Write(address, bytes.data(), size);
}

// This is a bump allocator with 16-byte granules. A request for 20 bytes takes 32, and a request
// for 0 still takes 16, so every call returns a distinct address.
uint32_t Machine::Allocate(uint32_t size, uint8_t fill) {
    uint32_t address = arenaNext_;
    uint32_t rounded = RoundUp(size == 0 ? 1 : size, 16);
    // Comparing against the remaining space, rather than computing address + rounded, avoids a
    // 32-bit overflow near the top of the arena.
    if (rounded > kArenaBase + kArenaSize - address) Throw("the arena is exhausted");
    arenaNext_ += rounded;
    // Only the requested bytes receive the fill value; the padding up to the granule keeps what it
    // held.
    Fill(address, fill, size);
    return address;
}

uint32_t Machine::AddTrap(const std::string& name, Binding binding, TrapRoutine routine) {
    uint32_t index = uint32_t(traps_.size());
    // At most kTrapSize / kTrapStubSize traps fit, the sentinel included.
    if ((index + 1) * kTrapStubSize > kTrapSize) Throw("too many traps");
    uint32_t address = kTrapBase + index * kTrapStubSize;
    // INT 2E hands the call to OnInterrupt; the RET that follows pops what
    // the convention makes the callee pop.
    uint32_t stackBytes = binding.argumentBytes;
    // In fastcall, the first 8 argument bytes travel in ECX and EDX, so only the rest is popped:
    // 12 argument bytes give RET 4, and 8 or fewer give a plain RET.
    if (binding.convention == Convention::Fastcall) stackBytes = stackBytes > 8 ? stackBytes - 8 : 0;
    std::vector<uint8_t> stub = {0xCD, kTrapInterrupt};
    if (binding.convention == Convention::Cdecl || stackBytes == 0) {
        stub.push_back(0xC3);
    } else {
        // RET imm16 (C2) takes its pop count little-endian, low byte first.
        stub.insert(stub.end(), {0xC2, uint8_t(stackBytes), uint8_t(stackBytes >> 8)});
    }
    Write(address, stub.data(), stub.size());
    traps_.push_back({name, binding, std::move(routine)});
    return address;
}

// Only the first byte of a stub names a trap; addresses inside a stub or past the last stub return
// an empty string.
std::string Machine::TrapName(uint32_t address) const {
    if (address < kTrapBase || address - kTrapBase >= traps_.size() * kTrapStubSize ||
        (address - kTrapBase) % kTrapStubSize != 0) {
        return "";
    }
    return traps_[(address - kTrapBase) / kTrapStubSize].name;
}

void Machine::Fail(const std::string& why) {
    // Only the first reason is kept; a later Fail just stops the engine again.
    if (failure_.empty()) failure_ = why;
    uc_emu_stop(uc_);
}

std::string Machine::Describe(uint32_t address) const {
    std::string trap = TrapName(address);
    if (!trap.empty()) return trap;
    // The describer is the one LoadedImage installs; without one, addresses print as plain hex.
    if (describe_) return describe_(address);
    return Hex(address);
}

uint32_t Machine::Register(int reg) {
    uint32_t value = 0;
    uc_reg_read(uc_, reg, &value);
    return value;
}

void Machine::SetRegister(int reg, uint32_t value) { uc_reg_write(uc_, reg, &value); }

void Machine::OnInterrupt(uc_struct*, uint32_t number, void* self) {
    Machine& machine = *static_cast<Machine*>(self);
    uint32_t eip = machine.Register(UC_X86_REG_EIP);
    // INT 2E is two bytes long and EIP already points past it. For a stub at kTrapBase+0x10, EIP
    // reads kTrapBase+0x12.
    uint32_t stub = eip - 2;
    if (number == kTrapInterrupt && stub >= kTrapBase && stub - kTrapBase < machine.traps_.size() * kTrapStubSize &&
        (stub - kTrapBase) % kTrapStubSize == 0) {
        machine.RunTrap((stub - kTrapBase) / kTrapStubSize);
        return;
    }
    // Any other interrupt or exception, including an INT 2E outside a stub start, stops the
    // emulation as a failure.
    machine.Fail("processor exception or interrupt " + std::to_string(number) + " near " + machine.Describe(eip));
}

void Machine::RunTrap(uint32_t index) {
    Trap& trap = traps_[index];
    TrapCall call(*this, trap.name, trap.binding);
    uint32_t result = 0;
    // Nothing may unwind through the emulator: a routine's exception ends
    // the emulation as its failure.
    try {
        // The TrapCall reads arguments from the registers and stack as they are at the interrupt,
        // before EAX, ECX and EDX are changed below.
        result = trap.routine(call);
    } catch (const std::exception& e) {
        Fail(trap.name + ": " + e.what());
        return;
    }
    SetRegister(UC_X86_REG_EAX, result);
    // ECX and EDX are caller-saved, so they get a marker value; image code that wrongly expects
    // them to survive a call then sees an obvious value.
    SetRegister(UC_X86_REG_ECX, kClobbered);
    SetRegister(UC_X86_REG_EDX, kClobbered);
}

void Machine::OnInstruction(uc_struct*, uint64_t, uint32_t, void* self) { ++static_cast<Machine*>(self)->instructions_; }

void Machine::CountInstructions(bool on) {
    // A zero countHook_ means no hook is installed, so repeated calls with the same flag do
    // nothing.
    if (on && countHook_ == 0) {
        uc_hook hook;
        Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::OnInstruction), this, 1, 0),
              "uc_hook_add");
        countHook_ = hook;
    } else if (!on && countHook_ != 0) {
        uc_hook_del(uc_, countHook_);
        countHook_ = 0;
    }
}

void Machine::AddPageableRange(uint32_t address, uint32_t size, uint32_t protection) {
    pageable_.push_back({address, size, protection});
    // A range added while the IRQL is already raised loses access at once, matching what SetIrql
    // did to the others.
    if (irql_ >= kDispatchLevel) Protect(address, size, kNoAccess);
}

void Machine::SetIrql(uint8_t irql) {
    bool raised = irql >= kDispatchLevel, wasRaised = irql_ >= kDispatchLevel;
    irql_ = irql;
    // Protections change only when the IRQL crosses DISPATCH_LEVEL: going from 0 to 1 or from 2 to
    // 3 does nothing, going from 1 to 2 revokes access, and going from 3 to 0 restores each
    // range's own protection.
    if (raised == wasRaised) return;
    for (const Range& range : pageable_) Protect(range.address, range.size, raised ? kNoAccess : range.protection);
}

uint32_t Machine::Call(uint32_t routine, Binding binding, const std::vector<uint32_t>& arguments) {
    // Calls do not nest: a trap routine running inside uc_emu_start cannot start another
    // emulation.
    if (running_) Throw("a call into the image from inside a trap");
    if (arguments.size() * 4 != binding.argumentBytes) {
        Throw("calling " + Describe(routine) + " with " + std::to_string(arguments.size() * 4) + " bytes of arguments, " +
              std::to_string(binding.argumentBytes) + " expected");
    }
    // With fewer than two fastcall arguments, the unused register gets the marker value instead.
    size_t inRegisters = binding.convention == Convention::Fastcall ? std::min<size_t>(2, arguments.size()) : 0;
    uint32_t ecx = inRegisters > 0 ? arguments[0] : kClobbered;
    uint32_t edx = inRegisters > 1 ? arguments[1] : kClobbered;
    // Frame: the return address, then the stacked arguments, first on top.
    uint32_t frame[64];
    size_t stacked = arguments.size() - inRegisters;
    // The frame holds the return address plus at most 63 stacked arguments.
    if (stacked + 1 > sizeof frame / sizeof frame[0]) Throw("too many arguments");
    frame[0] = sentinel_;
    for (size_t i = 0; i < stacked; ++i) frame[1 + i] = arguments[inRegisters + i];
    // Arguments end 64 bytes below the top of the stack, leaving a small gap above the frame.
    uint32_t top = kStackBase + kStackSize - 64;
    // For a stdcall routine with 3 arguments, ESP is top-16, holding the sentinel at top-16 and
    // the arguments at top-12, top-8 and top-4.
    uint32_t esp = top - 4 * uint32_t(stacked) - 4;
    Write(esp, frame, (stacked + 1) * 4);

    SetRegister(UC_X86_REG_ESP, esp);
    SetRegister(UC_X86_REG_EAX, kClobbered);
    SetRegister(UC_X86_REG_ECX, ecx);
    SetRegister(UC_X86_REG_EDX, edx);
    SetRegister(UC_X86_REG_EBX, kSavedEbx);
    SetRegister(UC_X86_REG_ESI, kSavedEsi);
    SetRegister(UC_X86_REG_EDI, kSavedEdi);
    SetRegister(UC_X86_REG_EBP, kSavedEbp);
    // The direction flag is clear at every call, as the i386 conventions
    // promise.
    SetRegister(UC_X86_REG_EFLAGS, 0x202);

    failure_.clear();
    running_ = true;
    // Unicorn stops before executing the until address, so a normal return never runs the
    // sentinel's INT. The count caps the run at kInstructionLimit instructions.
    uc_err error = uc_emu_start(uc_, routine, sentinel_, 0, kInstructionLimit);
    running_ = false;
    uint32_t eip = Register(UC_X86_REG_EIP);
    auto where = [&] { return "in " + Describe(routine) + ", at " + Describe(eip); };
    // A recorded trap failure takes precedence over the engine's own error, and both take
    // precedence over the missing-return check.
    if (!failure_.empty()) Throw(failure_ + " (" + where() + ")");
    if (error != UC_ERR_OK) Throw(std::string(uc_strerror(error)) + " " + where());
    // Stopping anywhere other than the sentinel without an error means the instruction count ran
    // out.
    if (eip != sentinel_) Throw("no return after " + std::to_string(kInstructionLimit) + " instructions " + where());

    // A cdecl callee pops only the return address. The others pop their stacked arguments too and
    // land exactly at top: a fastcall with 12 argument bytes starts at top-8 and its RET 4 ends at
    // top.
    uint32_t expected = binding.convention == Convention::Cdecl ? esp + 4 : top;
    uint32_t after = Register(UC_X86_REG_ESP);
    if (after != expected) {
        Throw(Describe(routine) + " returned with the stack pointer " + std::to_string(int32_t(after - expected)) +
              " bytes off its convention");
    }
    // The marker values set before the run must survive in all four callee-saved registers.
    if (Register(UC_X86_REG_EBX) != kSavedEbx || Register(UC_X86_REG_ESI) != kSavedEsi ||
        Register(UC_X86_REG_EDI) != kSavedEdi || Register(UC_X86_REG_EBP) != kSavedEbp) {
        Throw(Describe(routine) + " did not preserve EBX, ESI, EDI and EBP");
    }
    return Register(UC_X86_REG_EAX);
}

}  // namespace sim::emulator
