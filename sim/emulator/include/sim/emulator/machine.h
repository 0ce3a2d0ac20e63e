// An i386 processor (Unicorn) with the memory an image runs in: a stack, an
// arena for the records the platform hands to the image, and traps: code
// addresses that, when the image calls them, run a C++ routine in place of
// the platform's. Routines of the image are called with arguments by the
// calling convention they are declared with, and the call is checked as the
// convention demands: the stack pointer where it must be afterwards and the
// callee-saved registers preserved. The caller-saved ones hold garbage when
// the image gets control and after every trap, so code that relies on them
// surviving a call is caught.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

struct uc_struct;

namespace sim::emulator {

enum class Convention { Cdecl, Stdcall, Fastcall };

// How a routine takes its arguments: the convention and the bytes of
// arguments (all of them, registers included for fastcall).
struct Binding {
    Convention convention = Convention::Stdcall;
    uint32_t argumentBytes = 0;
};

// A fault of the emulated code or of a trap: an access to memory that is not
// there or not allowed, an exception, a broken calling convention, a trap's
// complaint. The message says where.
class EmulationFault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Memory protections, as Unicorn numbers them.
enum Protection : uint32_t { kNoAccess = 0, kRead = 1, kWrite = 2, kExecute = 4 };

class Machine;

// What a trap's routine sees of the call.
class TrapCall {
  public:
    TrapCall(Machine& machine, const std::string& name, Binding binding) : machine_(machine), name_(name), binding_(binding) {}
    Machine& machine() const { return machine_; }
    const std::string& name() const { return name_; }
    // The I-th 32-bit argument (0 first).
    uint32_t Arg(size_t i) const;

  private:
    Machine& machine_;
    std::string name_;
    Binding binding_;
};

// A trap's routine returns the value for EAX.
using TrapRoutine = std::function<uint32_t(TrapCall&)>;

class Machine {
  public:
    static constexpr uint32_t kPageSize = 0x1000;
    static constexpr uint32_t kTrapBase = 0x7FFE0000;
    static constexpr uint32_t kTrapSize = 0x4000;
    static constexpr uint32_t kStackBase = 0x0FF00000;
    static constexpr uint32_t kStackSize = 0x00100000;
    static constexpr uint32_t kArenaBase = 0x20000000;
    static constexpr uint32_t kArenaSize = 0x01000000;
    // A call that runs longer than this has lost its way.
    static constexpr uint64_t kInstructionLimit = 10000000;

    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Memory. Addresses and sizes are whole pages for Map, Protect, Unmap.
    void Map(uint32_t address, uint32_t size, uint32_t protection);
    void Protect(uint32_t address, uint32_t size, uint32_t protection);
    void Unmap(uint32_t address, uint32_t size);
    void Write(uint32_t address, const void* data, size_t size);
    void Read(uint32_t address, void* data, size_t size);
    std::vector<uint8_t> Bytes(uint32_t address, size_t size);
    uint8_t Byte(uint32_t address);
    uint16_t Word(uint32_t address);
    uint32_t Dword(uint32_t address);
    void PutByte(uint32_t address, uint8_t value) { Write(address, &value, 1); }
    void PutWord(uint32_t address, uint16_t value) { Write(address, &value, 2); }
    void PutDword(uint32_t address, uint32_t value) { Write(address, &value, 4); }
    void Fill(uint32_t address, uint8_t value, size_t size);
    // A block of the arena, 16-byte aligned, filled with FILL. Blocks are
    // never reused.
    uint32_t Allocate(uint32_t size, uint8_t fill = 0);

    // A trap: an address the image may call with BINDING; ROUTINE answers.
    uint32_t AddTrap(const std::string& name, Binding binding, TrapRoutine routine);
    // The name of the trap at an address, "" when there is none.
    std::string TrapName(uint32_t address) const;
    // From a trap's routine: ends the emulation; the call into the image
    // then throws an EmulationFault with WHY.
    void Fail(const std::string& why);

    // Calls ROUTINE with ARGUMENTS by BINDING, at the current IRQL, and
    // returns EAX. Throws EmulationFault when the code faults, a trap fails,
    // the call does not return or breaks its convention.
    uint32_t Call(uint32_t routine, Binding binding, const std::vector<uint32_t>& arguments);

    // Code that may be paged out: at DISPATCH_LEVEL and above it is not
    // there, so running it or reading it faults.
    void AddPageableRange(uint32_t address, uint32_t size, uint32_t protection);
    void SetIrql(uint8_t irql);
    uint8_t irql() const { return irql_; }

    // Names an address for messages (a symbol of a loaded image).
    void SetDescriber(std::function<std::string(uint32_t)> describe) { describe_ = std::move(describe); }
    std::string Describe(uint32_t address) const;

    // Counting executed instructions costs a hook on every instruction.
    void CountInstructions(bool on);
    uint64_t instructions() const { return instructions_; }

    uint32_t Register(int reg);
    void SetRegister(int reg, uint32_t value);

  private:
    struct Trap {
        std::string name;
        Binding binding;
        TrapRoutine routine;
    };
    struct Range {
        uint32_t address, size, protection;
    };

    static void OnInterrupt(uc_struct* uc, uint32_t number, void* self);
    static void OnInstruction(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    void RunTrap(uint32_t index);
    [[noreturn]] void Throw(const std::string& what);
    void Check(int error, const char* what);

    uc_struct* uc_ = nullptr;
    std::vector<Trap> traps_;
    std::vector<Range> pageable_;
    uint32_t arenaNext_ = kArenaBase;
    uint32_t sentinel_ = 0;
    uint8_t irql_ = 0;
    bool running_ = false;
    std::string failure_;
    std::function<std::string(uint32_t)> describe_;
    size_t countHook_ = 0;
    uint64_t instructions_ = 0;
};

}  // namespace sim::emulator
