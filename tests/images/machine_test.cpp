// The emulated processor's own checks, on a few bytes of hand-written i386
// code: a call that breaks its convention, a trap's arguments and cleanup by
// convention, and faults named where they happen.
#include <gtest/gtest.h>

#include "sim/emulator/machine.h"

namespace {

using sim::emulator::Binding;
using sim::emulator::Convention;
using sim::emulator::EmulationFault;
using sim::emulator::Machine;
using sim::emulator::TrapCall;

constexpr uint32_t kCode = 0x00400000;

class MachineTest : public ::testing::Test {
  protected:
    void SetUp() override { machine.Map(kCode, Machine::kPageSize, sim::emulator::kRead | sim::emulator::kExecute); }
    uint32_t Code(std::vector<uint8_t> bytes) {
        uint32_t at = kCode + next_;
        machine.Write(at, bytes.data(), bytes.size());
        next_ += 64;
        return at;
    }
    std::string FaultOf(uint32_t routine, Binding binding, std::vector<uint32_t> arguments) {
        try {
            machine.Call(routine, binding, arguments);
        } catch (const EmulationFault& fault) {
            return fault.what();
        }
        return "";
    }

    Machine machine;
    uint32_t next_ = 0;
};

TEST_F(MachineTest, CallsAreCheckedAgainstTheirConvention) {
    // mov eax,[esp+4]; add eax,[esp+8]; ret 8 -- a stdcall routine of two
    // arguments.
    uint32_t add = Code({0x8B, 0x44, 0x24, 0x04, 0x03, 0x44, 0x24, 0x08, 0xC2, 0x08, 0x00});
    EXPECT_EQ(machine.Call(add, {Convention::Stdcall, 8}, {40, 2}), 42u);
    EXPECT_NE(FaultOf(add, {Convention::Cdecl, 8}, {40, 2}).find("stack pointer 8 bytes off"), std::string::npos);
    // mov ebx,1; ret -- clobbers a callee-saved register.
    uint32_t clobber = Code({0xBB, 0x01, 0x00, 0x00, 0x00, 0xC3});
    EXPECT_NE(FaultOf(clobber, {Convention::Cdecl, 0}, {}).find("did not preserve"), std::string::npos);
    // jmp $ -- never returns.
    uint32_t loop = Code({0xEB, 0xFE});
    EXPECT_NE(FaultOf(loop, {Convention::Cdecl, 0}, {}).find("no return"), std::string::npos);
}

TEST_F(MachineTest, TrapsTakeArgumentsAndCleanUpByConvention) {
    std::vector<uint32_t> seen;
    uint32_t fastcall = machine.AddTrap("fast", {Convention::Fastcall, 12}, [&](TrapCall& call) {
        seen = {call.Arg(0), call.Arg(1), call.Arg(2)};
        return 7u;
    });
    // push 3; mov edx,2; mov ecx,1; call [trap]; ret -- a fastcall of three
    // arguments, the third on the stack for the callee to pop.
    uint32_t slot = machine.Allocate(4);
    machine.PutDword(slot, fastcall);
    uint32_t caller = Code({0x6A, 0x03, 0xBA, 0x02, 0x00, 0x00, 0x00, 0xB9, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x15,
                            uint8_t(slot), uint8_t(slot >> 8), uint8_t(slot >> 16), uint8_t(slot >> 24), 0xC3});
    EXPECT_EQ(machine.Call(caller, {Convention::Cdecl, 0}, {}), 7u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(MachineTest, FaultsNameWhatHappened) {
    // mov eax,[0x12345678]; ret
    uint32_t wild = Code({0xA1, 0x78, 0x56, 0x34, 0x12, 0xC3});
    EXPECT_NE(FaultOf(wild, {Convention::Cdecl, 0}, {}).find("UC_ERR_READ_UNMAPPED"), std::string::npos);
    uint32_t failing = machine.AddTrap("refuses", {Convention::Stdcall, 0}, [&](TrapCall& call) {
        call.machine().Fail("no, thanks");
        return 0u;
    });
    EXPECT_NE(FaultOf(failing, {Convention::Stdcall, 0}, {}).find("no, thanks"), std::string::npos);
    // Pageable code is not there at DISPATCH_LEVEL.
    uint32_t ret = Code({0xC3});
    machine.AddPageableRange(kCode, Machine::kPageSize, sim::emulator::kRead | sim::emulator::kExecute);
    machine.SetIrql(2);
    EXPECT_NE(FaultOf(ret, {Convention::Cdecl, 0}, {}).find("UC_ERR_FETCH_PROT"), std::string::npos);
    machine.SetIrql(0);
    EXPECT_EQ(FaultOf(ret, {Convention::Cdecl, 0}, {}), "");
}

}  // namespace
