// ps2-reset: the i8042 port driver's reset of the PS/2 mouse, with auxhook
// taking part in it, cut off at every step: the mouse is unplugged, resets
// itself, answers RESEND or ERROR, loses an answer or falls silent, at a
// moment the scenario seed draws after a reset began (at start, at the
// return to D0, after the mouse announced itself). Whatever the reset went
// through, the port driver must come out with the mouse in the mode it has
// after a clean reset (extended mode for an extended mouse), or give it up
// until the next reset, and the mouse's reports must then arrive exactly.
#include <memory>

#include "families.h"

namespace stress {

namespace {

const char* const kMouse = "ps2";

// Commands and rate values of the reset sequences (the port driver's and
// auxhook's): a disruption keyed by one of them hits its next reception.
const UCHAR kSequenceBytes[] = {0xFF, 0xF2, 0xF3, 0xE8, 0xF4, 0xE6, 0xC8, 0x64, 0x50, 0x3C, 0x03};

// Waits until the port driver's reset has ended and the wire has been quiet
// a while, as the reset sequence's restarts and the mouse's disruptions
// play out.
void WaitForQuietReset(Scene& s) {
    sim::I8042PortModel* port = s.pc().I8042();
    for (int i = 0; i < 30; ++i) {
        size_t before = port->Events().size();
        s.Wait(sim::Milliseconds(400));
        if (port->ResetDone() && port->Events().size() == before) return;
    }
}

void Ps2Reset(Scene& s) {
    s.PowerOn();
    ExpectInService(s, kMouse, "after power-on");
    sim::I8042PortModel* port = s.pc().I8042();
    int expectedId = port->DeviceId();
    if (s.Ps2Model() == "extended") {
        s.Expect(expectedId == 4, "an extended mouse in its extended mode after a clean reset (device ID 4), got " +
                                      std::to_string(expectedId));
    }
    s.SyncPs2();
    ExactWindow(s, kMouse, "after power-on", s.Draw(2, 8));

    int rounds = s.Draw(1, 2);
    for (int round = 0; round < rounds; ++round) {
        // What the reset is cut off with, and when.
        int kind = s.Draw(0, 5);
        UCHAR byte = kSequenceBytes[s.Draw(0, static_cast<int>(std::size(kSequenceBytes)) - 1)];
        int times = s.Draw(1, 5);
        sim::Ticks delay = s.DrawTime(0, sim::Milliseconds(90));
        sim::Ticks outage = s.DrawTime(0, sim::Milliseconds(300));
        sim::Ps2Mouse* mouse = &s.Ps2Mouse();
        auto where = std::make_shared<std::string>();
        static const char* const kKinds[] = {"unplug", "self-reset", "RESEND", "ERROR", "lost answer", "silence"};
        auto interrupt = [=] {
            *where = port->State() == MouseResetting ? sim::SubStateName(port->SubState())
                                                     : sim::MouseStateName(port->State());
            switch (kind) {
                case 0:
                    mouse->Unplug();
                    sim::Kernel::Current().ScheduleAfter(outage, [mouse] { mouse->Plug(); });
                    break;
                case 1:
                    mouse->SelfReset();
                    break;
                case 2:
                    mouse->FailCommand(byte, times, 0xFE);
                    break;
                case 3:
                    mouse->FailCommand(byte, 1, 0xFC);
                    break;
                case 4:
                    mouse->LoseAnswer(byte, 1);
                    break;
                default:
                    mouse->SilenceAfter(byte, outage);
                    break;
            }
        };

        s.Baseline(kMouse);
        int trigger = s.Draw(0, 2);
        if (trigger == 0) {
            s.Note("the mouse announces itself");
            s.kernel().ScheduleAfter(delay, interrupt);
            mouse->SelfReset();
            s.Wait(delay + sim::Milliseconds(1));
        } else if (trigger == 1) {
            s.Note("standby and resume");
            s.pc().Sleep();
            s.kernel().ScheduleAfter(delay, interrupt);
            s.pc().Resume();
        } else {
            s.Note("stop and start");
            s.pc().Stop(kMouse);
            s.kernel().ScheduleAfter(delay, interrupt);
            s.pc().Start(kMouse);
        }
        WaitForQuietReset(s);
        s.Cover(std::string(kKinds[kind]) + " at " + *where);
        s.Note(std::string(kKinds[kind]) + " at " + *where + "; the port driver settled on " +
               std::to_string(port->DeviceId()));
        s.CheckLossy(kMouse, "across the interrupted reset");
        if (port->DeviceId() == -1) {
            // The port driver gave the mouse up after its restarts: the next
            // reset (the mouse announcing itself) brings it back.
            s.Note("given up; plug in again");
            s.pc().Plug(kMouse);
            WaitForQuietReset(s);
        }
        s.Expect(port->DeviceId() == expectedId, "after a reset cut off by " + std::string(kKinds[kind]) + " at " +
                                                     *where + ", the port driver settles on device ID " +
                                                     std::to_string(expectedId) + ", got " +
                                                     std::to_string(port->DeviceId()));
        ExpectInService(s, kMouse, "after the reset");
        s.SyncPs2();
        ExactWindow(s, kMouse, "after the interrupted reset", s.Draw(2, 8));
    }
}

}  // namespace

void AddPs2Family(std::vector<Family>* families) {
    auto machine = [](std::mt19937_64& draw) {
        static const char* const kModels[] = {"extended", "extended", "five-button", "wheel", "standard"};
        SceneOptions options;
        options.ps2Model = kModels[std::uniform_int_distribution<size_t>(0, std::size(kModels) - 1)(draw)];
        return options;
    };
    families->push_back({"ps2-reset", "the PS/2 reset sequence, auxhook's part in it included, cut off at every step",
                         machine, Ps2Reset});
}

}  // namespace stress
