// PS/2 byte streams through auxhook's FilterIsrHook and the i8042 port
// model: a modeled mouse of any kind reset by the port driver with auxhook
// above it, and bytes from the mouse's side injected in the middle of
// resets and packets, at any moment or at a chosen reset step, mixed with a
// user's actions, hot plugs, resets the port driver begins on its own and a
// mouse that answers some command wrongly a few times.
//
// Whatever happened, once the mouse is healthy again and the port driver has
// reset it, the port driver, the filter and the mouse must agree on the
// mode (packet size, extended mode and its rewriting), and the mouse's
// buttons and movement must reach the class driver as they were made.
//
// Input: a byte for the schedule's seed, a setup byte (bits 0-1 the mouse
// kind, bit 2 a start the port driver completes only after the reset),
// then actions until the input ends:
//   0 one byte from the mouse side, after a delay in quarter milliseconds
//   1 up to eight bytes at once
//   2 wait a number of milliseconds (waits end on clock ticks)
//   3 up to four bytes the moment the port driver next stands at a reset
//     substate or, for a byte in a packet state, has read a byte there
//   4 a user's action                     5 unplug, plug or a self-reset
//   6 the port driver resets the mouse    7 the mouse answers a command
//                                            wrongly a few times
#include <optional>
#include <set>
#include <vector>

#include "auxhook/auxhook.h"
#include "fuzz/harness/fuzz_support.h"
#include "sim/machine/ps2_machine.h"

namespace {

const char kTarget[] = "PS/2 stream";

[[noreturn]] void Fail(const std::string& what) { FuzzFailure(kTarget, what); }

// Bytes a packet takes in a mode, as the mouse sends and as the port driver
// expects them.
int MousePacketSize(UCHAR id) { return id == 3 || id == 4 || id == 5 ? 4 : 3; }
int PortPacketSize(int id) { return id == 3 || id == 4 ? 4 : 3; }

class Session {
  public:
    Session(FuzzInput& in, sim::Ps2MouseKind kind, bool pendStart)
        : in_(in), kernel_(sim::Kernel::Current()), kind_(kind) {
        sim::Ps2MachineOptions options;
        options.mouse = kind;
        options.filterEntry = DriverEntry;
        options.filterName = L"\\Driver\\auxhook";
        options.port.pendStart = pendStart;
        machine_ = std::make_unique<sim::Ps2Machine>(options);
    }

    void Run() {
        port().OnEvent([this](const sim::PortEvent& event) { Triggered(event); });
        FUZZ_EXPECT(machine_->Start() == STATUS_SUCCESS, "the stack did not start");
        for (int step = 0; step < 48 && !in_.Empty(); ++step) Act();
        Recover();
        Check();
    }

  private:
    sim::I8042PortModel& port() { return machine_->port(); }
    sim::Ps2Mouse& mouse() { return machine_->mouse(); }
    FilterState& filter() { return *static_cast<FilterState*>(machine_->FilterDevice()->DeviceExtension); }

    void Act() {
        switch (in_.Choose(8)) {
            case 0: {
                sim::Ticks delay = in_.Byte() * (sim::kTicksPerMillisecond / 4);
                UCHAR byte = in_.Byte();
                scheduled_.push_back(kernel_.ScheduleAfter(delay, [this, byte] { port().Interrupt(byte); }));
                break;
            }
            case 1:
                for (size_t n = in_.Choose(8) + 1; n > 0; --n) port().Interrupt(in_.Byte());
                break;
            case 2:
                kernel_.RunFor(in_.Byte() * sim::kTicksPerMillisecond);
                break;
            case 3: {
                uint8_t where = in_.Byte();
                Trigger trigger;
                trigger.resetStep = where < 0xC0;
                trigger.state = trigger.resetStep ? MouseResetting : static_cast<MOUSE_STATE>(where % 5);
                trigger.substate = static_cast<MOUSE_RESET_SUBSTATE>(where % 36);
                for (size_t n = in_.Choose(4) + 1; n > 0; --n) trigger.bytes.push_back(in_.Byte());
                trigger_ = trigger;
                break;
            }
            case 4: {
                uint8_t what = in_.Byte();
                int button = what % 5;
                switch ((what >> 3) % 4) {
                    case 0:
                        mouse().Press(button);
                        break;
                    case 1:
                        mouse().Release(button);
                        break;
                    case 2: {
                        int dx = static_cast<int8_t>(in_.Byte()) * 3;
                        mouse().Move(dx, static_cast<int8_t>(in_.Byte()));
                        break;
                    }
                    default:
                        mouse().Wheel(static_cast<int8_t>(in_.Byte()) % 9);
                        break;
                }
                break;
            }
            case 5:
                switch (in_.Choose(3)) {
                    case 0:
                        mouse().Unplug();
                        unplugged_ = true;
                        break;
                    case 1:
                        mouse().Plug();
                        unplugged_ = false;
                        break;
                    default:
                        if (!unplugged_) mouse().SelfReset();
                        break;
                }
                break;
            case 6:
                port().StartReset();
                break;
            default: {
                static const UCHAR kCommands[] = {0xFF, 0xF2, 0xF3, 200, 100, 80, 60, 0xE8, 0xE9, 0xF4, 0xE6};
                static const UCHAR kAnswers[] = {0xFE, 0xFC, 0xFA, 0xAA, 0x00, 0x03};
                UCHAR command = in_.Pick(kCommands);
                int times = static_cast<int>(in_.Choose(4)) + 1;
                mouse().FailCommand(command, times, in_.Pick(kAnswers));
                failing_.insert(command);
                break;
            }
        }
    }

    // Bytes waiting for a step arrive once the port driver is there.
    void Triggered(const sim::PortEvent& event) {
        if (!trigger_) return;
        bool there = trigger_->resetStep ? event.state == MouseResetting && event.substate == trigger_->substate
                                         : event.kind == sim::PortEvent::Kind::Read && event.state == trigger_->state;
        if (!there) return;
        std::vector<UCHAR> bytes = trigger_->bytes;
        trigger_.reset();
        for (UCHAR byte : bytes) port().Interrupt(byte);
    }

    // The mouse healthy again: nothing more injected, plugged, its buttons
    // up, answering every command; then whatever reset is under way ends.
    void Recover() {
        trigger_.reset();
        for (uint64_t event : scheduled_) kernel_.CancelEvent(event);
        for (UCHAR command : failing_) mouse().FailCommand(command, 0, 0);
        if (unplugged_) mouse().Plug();
        for (int button = 0; button < 5; ++button) mouse().Release(button);
        sim::Ticks end = kernel_.Now() + sim::Milliseconds(5000);
        while (!port().ResetDone() && kernel_.Now() < end) kernel_.RunFor(sim::Milliseconds(1));
        kernel_.RunFor(sim::Milliseconds(100));
    }

    // A reset of the port driver's own; an extended mouse whose activation
    // the filter has given up on gets it again at the next such reset.
    void ResetByThePortDriver() {
        int resets = port().Resets();
        port().StartReset();
        FUZZ_EXPECT(machine_->WaitForNewReset(resets), "a reset of a healthy mouse did not end");
        kernel_.RunFor(sim::Milliseconds(100));
    }

    void Check() {
        ResetByThePortDriver();
        if (kind_ == sim::Ps2MouseKind::Extended && port().DeviceId() != 4) {
            FUZZ_EXPECT(filter().FailedActivations >= FILTER_ACTIVATION_LIMIT,
                        "an extended mouse settled as ID " + std::to_string(port().DeviceId()) +
                            " though the filter had not given up");
            ResetByThePortDriver();
        }
        static const int kPortIds[] = {0, 3, 4, 4};
        static const UCHAR kMouseIds[] = {0, 3, 4, 5};
        int kind = static_cast<int>(kind_);
        std::string state = "port ID " + std::to_string(port().DeviceId()) + ", mouse ID " +
                            std::to_string(mouse().Id()) + ", filter ID " + std::to_string(filter().DeviceId);
        FUZZ_EXPECT(port().DeviceId() == kPortIds[kind] && mouse().Id() == kMouseIds[kind],
                    "after a reset of a healthy mouse: " + state);
        FUZZ_EXPECT(MousePacketSize(mouse().Id()) == PortPacketSize(port().DeviceId()), "packets disagree: " + state);
        FUZZ_EXPECT((filter().DeviceId == EXTENDED_MODE_ID) == (mouse().Id() == 5),
                    "rewriting is off the mode: " + state);

        // What the user does arrives as done.
        const auto& records = machine_->mouseClass().Records();
        size_t before = records.size();
        bool fiveButtons = port().DeviceId() == 4;
        mouse().Press(0);
        mouse().Move(3, -2);
        mouse().Press(3);
        mouse().Release(3);
        mouse().Release(0);
        kernel_.RunFor(sim::Milliseconds(60));
        FUZZ_EXPECT(records.size() == before + 5,
                    std::to_string(records.size() - before) + " records for 5 actions; " + state);
        const MOUSE_INPUT_DATA* r[5];
        for (int i = 0; i < 5; ++i) r[i] = &records[before + i].data;
        FUZZ_EXPECT(r[0]->ButtonFlags == MOUSE_LEFT_BUTTON_DOWN && r[1]->ButtonFlags == 0 && r[1]->LastX == 3 &&
                        r[1]->LastY == -2 && r[2]->ButtonFlags == (fiveButtons ? MOUSE_BUTTON_4_DOWN : 0) &&
                        r[3]->ButtonFlags == (fiveButtons ? MOUSE_BUTTON_4_UP : 0) &&
                        r[4]->ButtonFlags == MOUSE_LEFT_BUTTON_UP,
                    "the records differ from what the user did; " + state);
    }

    FuzzInput& in_;
    sim::Kernel& kernel_;
    sim::Ps2MouseKind kind_;
    std::unique_ptr<sim::Ps2Machine> machine_;
    std::set<UCHAR> failing_;
    bool unplugged_ = false;
    struct Trigger {
        bool resetStep;
        MOUSE_STATE state;
        MOUSE_RESET_SUBSTATE substate;
        std::vector<UCHAR> bytes;
    };
    std::optional<Trigger> trigger_;
    std::vector<uint64_t> scheduled_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint64_t seed = in.Byte();
    uint8_t setup = in.Byte();
    auto kind = static_cast<sim::Ps2MouseKind>(setup & 3);
    RunOnFreshKernel(kTarget, seed, [&](sim::Kernel&) { Session(in, kind, (setup & 4) != 0).Run(); });
    return 0;
}
