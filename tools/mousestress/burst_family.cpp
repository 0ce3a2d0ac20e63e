// bursts: the bytes of a mouse's packets reach the port in bursts of every
// size and split at every point, not one at the line's pace: several bytes
// wait at the port when a read goes out, so reads complete inside the read
// loop's own call, and a packet's bytes straddle bursts in every way.
//
// The packets come from a second mouse of the same kind on a port of its
// own, which the scenario drives; their bytes are then handed to the PC's
// COM1 in bursts. The PC's own mouse stays idle after its identification.
#include <deque>
#include <memory>

#include "families.h"

namespace stress {

namespace {

const char* const kMouse = "com1";

const sim::MouseButton kButtons[] = {sim::MouseButton::Left, sim::MouseButton::Right, sim::MouseButton::Middle,
                                     sim::MouseButton::Button4, sim::MouseButton::Button5};

// DTR and RTS up, as a port's client raises them: the mouse has power.
void PowerLines(sim::SerialPortModel& port) {
    for (ULONG code : {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_SET_RTS}) {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(code, port.Device(), nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
        if (IoCallDriver(port.Device(), irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
    }
}

void Bursts(Scene& s, const std::string& model) {
    s.PowerOn();
    ExpectInService(s, kMouse, "after power-on");
    ExactWindow(s, kMouse, "after power-on", s.Draw(1, 4));
    int rounds = s.Draw(1, 3);
    for (int round = 0; round < rounds; ++round) {
        std::vector<sim::SerialMouse::SentPacket> packets;
        {
            // The generator is no part of the machine under test: its
            // requests are never the ones a sweep fails.
            sim::FaultExemption generator;
            sim::SerialPortModel port(L"COM9");
            std::unique_ptr<sim::SerialMouse> mouse = sim::SerialMouse::Create(model, port);
            PowerLines(port);
            s.Wait(sim::Milliseconds(300));
            unsigned buttons = s.SerialKind().buttons;
            bool wheel = s.SerialKind().protocol == SerialProtocol::Wheel;
            int actions = s.Draw(4, 24);
            for (int i = 0; i < actions; ++i) {
                int what = s.Draw(0, wheel ? 9 : 7);
                if (what <= 4) {
                    mouse->Move(s.Draw(-30, 30), s.Draw(-30, 30));
                } else if (what <= 7) {
                    int b = s.Draw(0, static_cast<int>(buttons) - 1);
                    ((mouse->Buttons() >> b) & 1) ? mouse->Release(kButtons[b]) : mouse->Press(kButtons[b]);
                } else {
                    mouse->Wheel(s.Draw(1, 3) * (s.Chance(0.5) ? 1 : -1));
                }
                s.Wait(s.DrawTime(sim::Milliseconds(10), sim::Milliseconds(60)));
            }
            for (int b = 0; b < 5; ++b) {
                if ((mouse->Buttons() >> b) & 1) {
                    mouse->Release(kButtons[b]);
                    s.Wait(sim::Milliseconds(50));
                }
            }
            s.Wait(sim::Milliseconds(300));
            packets = mouse->SentPackets();
        }
        std::vector<UCHAR> stream;
        for (const auto& p : packets) stream.insert(stream.end(), p.bytes.begin(), p.bytes.end());

        // How the stream is cut: bursts of random sizes up to a limit, or
        // bursts a packet long that start at a given offset into the packets,
        // or every byte on its own, or the whole stream at once.
        std::vector<std::vector<UCHAR>> bursts;
        int mode = s.Draw(0, 3);
        std::string how;
        if (mode == 0) {
            int limit = s.Draw(1, 16);
            how = "bursts of 1 to " + std::to_string(limit);
            for (size_t at = 0; at < stream.size();) {
                size_t n = std::min<size_t>(stream.size() - at, static_cast<size_t>(s.Draw(1, limit)));
                bursts.emplace_back(stream.begin() + at, stream.begin() + at + n);
                at += n;
            }
        } else if (mode == 1) {
            size_t length = packets.empty() ? 3 : packets.front().bytes.size();
            size_t offset = static_cast<size_t>(s.Draw(0, static_cast<int>(length) - 1));
            how = "packet-long bursts from byte " + std::to_string(offset);
            size_t at = 0;
            if (offset > 0 && offset < stream.size()) {
                bursts.emplace_back(stream.begin(), stream.begin() + offset);
                at = offset;
            }
            while (at < stream.size()) {
                size_t n = std::min(stream.size() - at, length);
                bursts.emplace_back(stream.begin() + at, stream.begin() + at + n);
                at += n;
            }
        } else if (mode == 2) {
            how = "every byte alone";
            for (UCHAR b : stream) bursts.push_back({b});
        } else {
            how = "the whole stream at once";
            bursts.push_back(stream);
        }
        static const sim::Ticks kGaps[] = {0, sim::kTicksPerMillisecond / 10, sim::Milliseconds(1),
                                           sim::Milliseconds(10), sim::Milliseconds(30)};
        sim::Ticks maxGap = kGaps[s.Draw(0, 4)];
        s.Cover(how + (maxGap == 0 ? ", no gaps" : ", gaps up to " + std::to_string(maxGap / 10) + " us"));
        s.Note(std::to_string(stream.size()) + " bytes of " + std::to_string(packets.size()) + " packets as " + how);

        // The line keeps the bytes' order whichever processor runs an
        // arrival: each arrival hands over the oldest burst waiting.
        auto wire = std::make_shared<std::deque<std::vector<UCHAR>>>();
        sim::SerialPortModel* port = &s.SerialPort();
        s.Settle();
        s.Baseline(kMouse);
        sim::Ticks at = s.kernel().Now();
        for (const auto& burst : bursts) {
            at += s.DrawTime(0, maxGap);
            wire->push_back(burst);
            s.kernel().ScheduleAt(at, [wire, port] {
                std::vector<UCHAR> next = std::move(wire->front());
                wire->pop_front();
                port->Receive(next);
            });
        }
        s.Wait(at - s.kernel().Now());
        s.Settle();
        s.CheckExactAgainst(kMouse, packets, how);
    }
}

}  // namespace

void AddBurstFamily(std::vector<Family>* families) {
    families->push_back({"bursts", "packets' bytes arriving in bursts of every size, split at every point",
                         AnySerialMouse, [](Scene& s) { Bursts(s, s.SerialModel()); }});
}

}  // namespace stress
