/*
 * Builds a simulated PC from the scene options and runs one scenario against it, drawing every
 * random choice from the scenario seed. An observer installed in the constructor stores each
 * mouse's input records and notes Plug and Play, power, open, close and device-ID events. The
 * user's actions go to the serial or PS/2 mouse model. Baseline marks a window of records and sent
 * packets. The checks then replay the packets sent since then through the expected decoding,
 * compare the result with what arrived, and set a new baseline when they pass. Client threads
 * share a Client object with the scene, and the removal observer stops and waits for them.
 */
#include "scene.h"

#include <cstdio>
#include <sstream>

#include "serial_core/device_state.h"

namespace stress {

namespace {

// Index b matches bit b of the serial model's Buttons(): Left, Right, Middle, Button4, Button5, so
// a drawn index and a held-button bit pick the same button.
const sim::MouseButton kSerialButtons[] = {sim::MouseButton::Left, sim::MouseButton::Right, sim::MouseButton::Middle,
                                           sim::MouseButton::Button4, sim::MouseButton::Button5};

std::string Milliseconds(sim::Ticks t) {
    char text[32];
    // Divides by kTicksPerMillisecond and keeps four decimals, so tick-level gaps between notes
    // stay visible.
    std::snprintf(text, sizeof(text), "%.4f ms", static_cast<double>(t) / sim::kTicksPerMillisecond);
    return text;
}

// A request sent to the top of a mouse's stack from a client thread, and
// waited for.
NTSTATUS SendToStack(PDEVICE_OBJECT top, UCHAR major, ULONG code = 0, PVOID output = nullptr, ULONG outputLength = 0) {
    // The event and status block live on this thread's stack, which is sound only because the
    // function waits for the request whenever it pends.
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Internal device controls go out as internal IOCTLs (the TRUE argument) with the caller's
    // output buffer; every other major, create, flush or close, is a synchronous request with no
    // buffer.
    PIRP irp = major == IRP_MJ_INTERNAL_DEVICE_CONTROL
                   ? IoBuildDeviceIoControlRequest(code, top, nullptr, 0, output, outputLength, TRUE, &event, &iosb)
                   : IoBuildSynchronousFsdRequest(major, top, nullptr, 0, nullptr, &event, &iosb);
    // A request that cannot be built reports the same status an allocation failure would, so an
    // injected fault reaches the client's counts like any other failure.
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

void Pause(sim::Ticks duration) {
    LARGE_INTEGER interval;
    // A negative interval makes KeDelayExecutionThread wait relative to now rather than until an
    // absolute time.
    interval.QuadPart = -duration;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace

std::string RecordText(const MOUSE_INPUT_DATA& r) { return Describe(r); }

// A client of the mouse's device: opens it, sends a few requests, closes it
// again, a few times over, with pauses. Lives as long as its thread (the
// kernel ends the thread at shutdown, possibly after the scene).
struct Scene::Client {
    // The mouse's physical device, fixed when the client starts; CloseClientsOf picks a removed
    // mouse's clients by comparing against it.
    PDEVICE_OBJECT physicalDevice = nullptr;
    ClientPlan plan;
    std::mt19937_64 rng;
    // Set by the scene's destructor, JoinClients and CloseClientsOf, and read only between steps,
    // so a request already sent is always waited for before the client stops.
    bool stop = false;
    // Set once Run returns; JoinClients and CloseClientsOf poll it to know the client holds no
    // handle or reference.
    bool done = false;
    // True only while a request is outstanding; ClientsInRequest counts clients in this state.
    bool inRequest = false;
    // Count of each status seen, opens and other requests alike; a round that found no stack
    // counts as STATUS_NO_SUCH_DEVICE without sending anything.
    std::map<NTSTATUS, int> statuses;

    void Run() {
        for (int round = 0; round < plan.rounds && !stop; ++round) {
            Pause(Draw(plan.maxPause));
            if (stop) break;
            // The handle holds a reference to the device it was opened on,
            // which outlives a removal until the handle is closed.
            PDEVICE_OBJECT top = IoGetAttachedDeviceReference(physicalDevice);
            if (top == physicalDevice) {
                // No stack above the physical device: nothing to open.
                ObDereferenceObject(top);
                statuses[STATUS_NO_SUCH_DEVICE]++;
                continue;
            }
            inRequest = true;
            NTSTATUS opened = SendToStack(top, IRP_MJ_CREATE);
            inRequest = false;
            statuses[opened]++;
            // Only a successful open leads to requests and a close; a failed open just counts its
            // status and drops the reference.
            if (NT_SUCCESS(opened)) {
                for (int i = 0; i < plan.requestsPerOpen && !stop; ++i) {
                    Pause(Draw(plan.maxPause));
                    inRequest = true;
                    // Each request is drawn evenly between a flush and an attributes query, so
                    // both the plain IRP and the internal IOCTL paths are exercised.
                    if (std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
                        statuses[SendToStack(top, IRP_MJ_FLUSH_BUFFERS)]++;
                    } else {
                        MOUSE_ATTRIBUTES attributes{};
                        statuses[SendToStack(top, IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_MOUSE_QUERY_ATTRIBUTES,
                                             &attributes, sizeof(attributes))]++;
                    }
                    inRequest = false;
                }
                Pause(Draw(plan.maxPause));
                // A close never fails for want of a request.
                sim::FaultExemption reserved;
                inRequest = true;
                SendToStack(top, IRP_MJ_CLOSE);
                inRequest = false;
            }
            // Releases the reference that IoGetAttachedDeviceReference took. This is done every
            // round that got past the no-stack check, including rounds whose open failed.
            ObDereferenceObject(top);
        }
        done = true;
    }

    // Inclusive of both ends: a maxPause of 0 means no pause at all.
    sim::Ticks Draw(sim::Ticks max) { return std::uniform_int_distribution<sim::Ticks>(0, max)(rng); }
};

// kernel_ binds to the current kernel, so a Scene must be built while a Kernel exists and must not
// outlive it. An unknown serial model throws before any PC is built.
Scene::Scene(const SceneOptions& options, uint64_t scenarioSeed)
    : kernel_(sim::Kernel::Current()), options_(options), rng_(scenarioSeed) {
    sim::PcOptions pcOptions;
    if (HasSerial()) {
        if (!SerialKindOf(options_.serialModel, &serialKind_)) {
            throw std::invalid_argument("no serial mouse kind for model " + options_.serialModel);
        }
        // Widens the service name one char at a time, which keeps ASCII names intact.
        std::wstring service(serialKind_.service.begin(), serialKind_.service.end());
        pcOptions.serial.push_back({"com1", options_.serialModel, service});
    }
    if (!options_.ps2Model.empty()) {
        pcOptions.ps2 = true;
        sim::ParsePs2MouseKind(options_.ps2Model, &pcOptions.ps2Mouse);
    }
    pc_ = std::make_unique<sim::Pc>(pcOptions);
    if (HasSerial()) Note("com1: a " + options_.serialModel + " mouse for " + serialKind_.service);
    if (!options_.ps2Model.empty()) Note("ps2: a " + options_.ps2Model + " mouse below i8042prt and auxhook");
    // Every record for a device is appended to records_ under that device's name, and these
    // vectors are what the checks compare against the replayed packets.
    pc_->Observe([this](const sim::PcEvent& e) {
        switch (e.kind) {
            case sim::PcEvent::Kind::Record:
                records_[e.device].push_back(e.record);
                break;
            case sim::PcEvent::Kind::Pnp:
                if (e.pnp.kind == sim::PnpEvent::Kind::Request) {
                    Note(e.device + " " + sim::PnpMinorName(e.pnp.minorFunction) + ": " +
                         sim::FormatStatus(e.pnp.status));
                    // A surprise removal, or a query-remove that succeeded, ends the device's
                    // clients right here on the notifying thread, before the removal goes on.
                    bool goingAway = e.pnp.minorFunction == IRP_MN_SURPRISE_REMOVAL ||
                                     (e.pnp.minorFunction == IRP_MN_QUERY_REMOVE_DEVICE && NT_SUCCESS(e.pnp.status));
                    if (goingAway) CloseClientsOf(e.pnp.physicalDevice);
                } else if (e.pnp.kind == sim::PnpEvent::Kind::Power) {
                    // DeviceState minus one gives the state's number, because PowerDeviceD0 and
                    // PowerSystemWorking are both 1 in their enums. A system state is read through
                    // the same union member.
                    Note(e.device + " power " + std::to_string(e.pnp.minorFunction) + " to " +
                         (e.pnp.powerType == DevicePowerState ? "D" : "S") +
                         std::to_string(static_cast<int>(e.pnp.powerState.DeviceState) - 1) + ": " +
                         sim::FormatStatus(e.pnp.status));
                } else if (e.pnp.kind == sim::PnpEvent::Kind::Removed) {
                    Note(e.device + " removed");
                }
                break;
            case sim::PcEvent::Kind::Open:
            case sim::PcEvent::Kind::Close:
                Note(e.device + (e.kind == sim::PcEvent::Kind::Open ? " opened: " : " closed: ") +
                     sim::FormatStatus(e.status) + (e.nothingSent ? " (nothing sent)" : ""));
                break;
            case sim::PcEvent::Kind::DeviceId:
                Note("ps2 device ID " + std::to_string(e.deviceId));
                break;
        }
    });
}

Scene::~Scene() {
    // Threads still running (a failed join) find their scene gone: they only
    // touch their own Client, which they share.
    for (auto& client : clients_) client->stop = true;
}

// Inclusive of both bounds, as are DrawTime and Client::Draw. Every draw advances the one scenario
// generator, so adding or reordering draws changes all later choices for a seed.
int Scene::Draw(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

bool Scene::Chance(double probability) { return std::uniform_real_distribution<double>(0, 1)(rng_) < probability; }

sim::Ticks Scene::DrawTime(sim::Ticks lo, sim::Ticks hi) {
    return std::uniform_int_distribution<sim::Ticks>(lo, hi)(rng_);
}

std::string Scene::Time() const { return Milliseconds(kernel_.Now()); }

// Each note is prefixed with the virtual time when it was made, so a replay's notes line up with
// its events.
void Scene::Note(const std::string& text) { notes_.push_back(Time() + "  " + text); }

void Scene::PowerOn() {
    Note("power on");
    pc_->PowerOn();
}

// Uses Require, not Expect: even in a lenient run a mouse still present or a driver still loaded
// after shutdown fails the run.
void Scene::ShutDown() {
    Note("shut down");
    pc_->ShutDown();
    for (const std::string& mouse : pc_->Mice()) {
        Require(!pc_->Present(mouse), mouse + "'s device is gone after the shutdown");
    }
    Require(kernel_.pnp().LoadedDriver(L"serwheel") == nullptr && kernel_.pnp().LoadedDriver(L"serfive") == nullptr &&
                kernel_.pnp().LoadedDriver(L"auxhook") == nullptr,
            "every driver is unloaded after the shutdown");
}

// A fixed 300 ms of virtual time for pending work to play out.
void Scene::Settle() { pc_->Wait(sim::Milliseconds(300)); }

// Draws each action from 0 to 9 with a wheel, else 0 to 7: 0 to 4 move, 5 to 7 toggle a button, 8
// and 9 turn the wheel. Without a wheel this gives 5/8 moves and 3/8 button toggles. A PS/2 mouse
// is always treated as five buttons with a wheel.
void Scene::Activity(const std::string& mouse, int actions, bool releaseAll) {
    bool serial = pc_->IsSerial(mouse);
    unsigned buttons = serial ? serialKind_.buttons : 5;
    bool wheel = serial ? serialKind_.protocol == SerialProtocol::Wheel : true;
    for (int i = 0; i < actions; ++i) {
        int what = Draw(0, wheel ? 9 : 7);
        if (what <= 4) {
            // Movement small enough that a packet never carries a byte its
            // protocol cannot tell from a sync byte, however reports merge.
            int dx = Draw(-30, 30), dy = Draw(-30, 30);
            // A PS/2 packet 0xAA 0x00 in the extended mode is the bytes of a
            // mouse announcing itself: the port driver resets the mouse.
            if (!serial && dx == 0) dx = 1;
            if (detailed_) Note(mouse + ": move " + std::to_string(dx) + " " + std::to_string(dy));
            if (serial) {
                SerialMouse().Move(dx, dy);
            } else {
                Ps2Mouse().Move(dx, dy);
            }
        } else if (what <= 7) {
            int button = Draw(0, static_cast<int>(buttons) - 1);
            unsigned held = serial ? SerialMouse().Buttons() : Ps2Mouse().Buttons();
            // Toggles the drawn button: one that is held is released, any other is pressed, so a
            // button never gets two presses in a row.
            bool down = (held >> button) & 1;
            if (detailed_) Note(mouse + (down ? ": release " : ": press ") + std::to_string(button));
            if (serial) {
                down ? SerialMouse().Release(kSerialButtons[button]) : SerialMouse().Press(kSerialButtons[button]);
            } else {
                down ? Ps2Mouse().Release(button) : Ps2Mouse().Press(button);
            }
        } else {
            // One to three wheel steps, each direction equally likely.
            int steps = Draw(1, 3) * (Chance(0.5) ? 1 : -1);
            if (detailed_) Note(mouse + ": wheel " + std::to_string(steps));
            if (serial) {
                SerialMouse().Wheel(steps);
            } else {
                Ps2Mouse().Wheel(steps);
            }
        }
        // Waits 10 to 60 ms between actions, so each action is sent as a packet of its own before
        // the next one.
        pc_->Wait(DrawTime(sim::Milliseconds(10), sim::Milliseconds(60)));
    }
    if (releaseAll) ReleaseAll(mouse);
}

// Releases held buttons one at a time, waiting 50 ms after each serial release and 10 ms after
// each PS/2 release.
void Scene::ReleaseAll(const std::string& mouse) {
    if (pc_->IsSerial(mouse)) {
        for (int b = 0; b < 5; ++b) {
            if ((SerialMouse().Buttons() >> b) & 1) {
                SerialMouse().Release(kSerialButtons[b]);
                pc_->Wait(sim::Milliseconds(50));
            }
        }
        return;
    }
    for (int b = 0; b < 5; ++b) {
        if ((Ps2Mouse().Buttons() >> b) & 1) {
            Ps2Mouse().Release(b);
            pc_->Wait(sim::Milliseconds(10));
        }
    }
}

// A zero move makes the mouse send a packet with its current buttons, so the port driver's last
// decoded buttons match the mouse before a baseline; 20 ms lets the packet arrive.
void Scene::SyncPs2() {
    Ps2Mouse().Move(0, 0);
    pc_->Wait(sim::Milliseconds(20));
}

// ---- checks

DecodingState Scene::DriverDecodingState(const std::string& mouse) {
    // The button state the driver decoded last is the base of the next
    // packet's transitions; a device that is not there starts from none.
    DecodingState state;
    // Reads the serial driver's device extension; Baseline calls this only for serial mice. A
    // mouse that is gone yields an empty state, with no buttons held and no byte due.
    PDEVICE_OBJECT device = pc_->Present(mouse) ? pc_->FunctionDevice(mouse) : nullptr;
    if (device == nullptr) return state;
    const DeviceState* driver = static_cast<const DeviceState*>(device->DeviceExtension);
    const DecoderState& decoder = driver->DecoderState;
    state.previousButtons = decoder.PreviousButtons;
    // A three-byte mouse at byte index 3 may still send a middle-button byte for the previous
    // packet, and the replay has to allow for it.
    state.middleByteDue = serialKind_.protocol == SerialProtocol::ThreeByte && decoder.ByteIndex == 3;
    state.reportMiddle = driver->Report.RawButtons & 4;
    return state;
}

LONG Scene::DriverOpenCount(const std::string& mouse) {
    PDEVICE_OBJECT device = pc_->Present(mouse) ? pc_->FunctionDevice(mouse) : nullptr;
    if (device == nullptr) return 0;
    // Zero when the device is absent; otherwise the count the serial driver keeps in its own
    // extension.
    return static_cast<const DeviceState*>(device->DeviceExtension)->OpenCount;
}

// Starts a window at the current record and packet counts; anything sent or arrived before it is
// never checked again.
void Scene::Baseline(const std::string& mouse) {
    Window window;
    window.records = records_[mouse].size();
    if (pc_->IsSerial(mouse)) {
        window.packets = SerialMouse().SentPackets().size();
        window.decoding = DriverDecodingState(mouse);
    } else {
        const auto& packets = Ps2Mouse().SentPackets();
        window.packets = packets.size();
        // SyncPs2 before a baseline makes the port driver hold the buttons
        // of the mouse's last report.
        int id = pc_->I8042()->DeviceId();
        // Masks to five buttons (0x1F) for device ID 4 and to three (0x07) otherwise. For example,
        // a last packet holding 0x18 counts as no buttons at ID 0.
        window.decoding.previousButtons = packets.empty() ? 0 : packets.back().buttons & (id == 4 ? 0x1Fu : 0x07u);
    }
    windows_[mouse] = window;
}

// Replays the window's packets through a copy of the window's decoding state. For PS/2 the device
// ID read at check time applies to every packet in the window.
std::vector<ExpectedRecord> Scene::ExpectedSince(const std::string& mouse, const Window& window) {
    std::vector<ExpectedRecord> expected;
    DecodingState decoding = window.decoding;
    if (pc_->IsSerial(mouse)) {
        const auto& packets = SerialMouse().SentPackets();
        for (size_t i = window.packets; i < packets.size(); ++i) {
            for (const ExpectedRecord& r : SerialRecordsOf(serialKind_, packets[i], &decoding)) expected.push_back(r);
        }
    } else {
        const auto& packets = Ps2Mouse().SentPackets();
        int id = pc_->I8042()->DeviceId();
        for (size_t i = window.packets; i < packets.size(); ++i) {
            expected.push_back(Ps2RecordOf(id, packets[i], &decoding.previousButtons));
        }
    }
    return expected;
}

void Scene::CheckExact(const std::string& mouse, const std::string& what) {
    // A lenient run, the case when a fault was injected, downgrades every exact check to the lossy
    // one.
    if (lenient_) return CheckLossy(mouse, what);
    Compare(mouse, ExpectedSince(mouse, windows_[mouse]), what);
}

// Replays the given serial packets instead of the mouse's own list, starting from the window's
// decoding state.
void Scene::CheckExactAgainst(const std::string& mouse, const std::vector<sim::SerialMouse::SentPacket>& packets,
                              const std::string& what) {
    std::vector<ExpectedRecord> expected;
    DecodingState decoding = windows_[mouse].decoding;
    for (const auto& packet : packets) {
        for (const ExpectedRecord& r : SerialRecordsOf(serialKind_, packet, &decoding)) expected.push_back(r);
    }
    if (lenient_) return CheckLossyAgainst(mouse, expected, what);
    Compare(mouse, expected, what);
}

void Scene::Compare(const std::string& mouse, const std::vector<ExpectedRecord>& expected, const std::string& what) {
    const Window& window = windows_[mouse];
    const std::vector<MOUSE_INPUT_DATA>& all = records_[mouse];
    size_t arrived = all.size() - window.records;
    // Walks the longer of the two lists, so a missing or extra record also fails. With 3 expected
    // and 2 arrived, index 2 has no record and the check throws "got none".
    size_t count = std::max(expected.size(), arrived);
    for (size_t i = 0; i < count; ++i) {
        bool have = i < arrived;
        bool want = i < expected.size();
        if (have && want && SameRecord(expected[i], all[window.records + i])) continue;
        // On the first mismatch, every record pair of the window, the starting buttons and, for
        // serial, each packet's bytes go to the notes before the throw.
        for (size_t j = 0; j < count; ++j) {
            Note("  record " + std::to_string(j + 1) + ": expected " +
                 (j < expected.size() ? Describe(expected[j]) : std::string("none")) + ", got " +
                 (j < arrived ? Describe(all[window.records + j]) : std::string("none")));
        }
        Note("  the window began with the driver's buttons at " + std::to_string(window.decoding.previousButtons) +
             (window.decoding.middleByteDue ? ", a middle-button byte due" : ""));
        if (pc_->IsSerial(mouse)) {
            const auto& packets = SerialMouse().SentPackets();
            for (size_t j = window.packets; j < packets.size(); ++j) {
                std::string bytes;
                char hex[8];
                for (UCHAR b : packets[j].bytes) {
                    std::snprintf(hex, sizeof(hex), " %02X", b);
                    bytes += hex;
                }
                Note("  packet " + std::to_string(j - window.packets + 1) + " at " + Milliseconds(packets[j].time) +
                     ":" + bytes);
            }
        }
        std::ostringstream out;
        out << mouse << ", " << what << ": " << expected.size() << " record(s) expected from the mouse's packets, "
            << arrived << " arrived; record " << i + 1 << ": expected "
            << (want ? Describe(expected[i]) : std::string("none")) << ", got "
            << (have ? Describe(all[window.records + i]) : std::string("none"));
        throw CheckFailure(out.str());
    }
    Note(mouse + " " + what + ": " + std::to_string(arrived) + " record(s) as the mouse sent them");
    // A pass starts a new window, so the next check covers only what follows.
    Baseline(mouse);
}

void Scene::CheckLossy(const std::string& mouse, const std::string& what) {
    CheckLossyAgainst(mouse, ExpectedSince(mouse, windows_[mouse]), what);
}

void Scene::CheckLossyAgainst(const std::string& mouse, const std::vector<ExpectedRecord>& expected,
                              const std::string& what) {
    const Window& window = windows_[mouse];
    const std::vector<MOUSE_INPUT_DATA>& all = records_[mouse];
    size_t next = 0;
    for (size_t i = window.records; i < all.size(); ++i) {
        const MOUSE_INPUT_DATA& r = all[i];
        // Matches on x, y and button data only, skipping expected records that never arrived.
        // Records may be lost but never made up or reordered: expected A B C with A C arriving
        // passes, while C A fails at A.
        while (next < expected.size() && !(expected[next].x == r.LastX && expected[next].y == r.LastY &&
                                           expected[next].buttonData == r.ButtonData)) {
            ++next;
        }
        if (next == expected.size()) {
            throw CheckFailure(mouse + ", " + what + ": record " + std::to_string(i - window.records + 1) + " " +
                               Describe(r) + " is none the mouse's packets give, in their order (" +
                               std::to_string(expected.size()) + " possible)");
        }
        ++next;
    }
    Note(mouse + " " + what + ": " + std::to_string(all.size() - window.records) + " of at most " +
         std::to_string(expected.size()) + " record(s), none made up");
    Baseline(mouse);
}

// Checks every record of the run, not just a window, against the mouse's button count and wheel.
void Scene::CheckWellFormed() {
    for (const auto& [mouse, records] : records_) {
        bool serial = pc_->IsSerial(mouse);
        unsigned buttons = serial ? serialKind_.buttons : 5;
        bool wheel = serial ? serialKind_.protocol == SerialProtocol::Wheel : true;
        for (size_t i = 0; i < records.size(); ++i) {
            std::string wrong = MalformedRecord(records[i], buttons, wheel);
            if (!wrong.empty()) {
                throw CheckFailure(mouse + " record " + std::to_string(i + 1) + " " + Describe(records[i]) + ": " +
                                   wrong);
            }
        }
    }
}

void Scene::Expect(bool condition, const std::string& what) {
    if (condition) return;
    // When lenient, an unmet expectation is only noted, because a failed allocation may
    // legitimately leave things otherwise.
    if (lenient_) {
        Note("not so after the failed allocation: " + what);
        return;
    }
    throw CheckFailure("expected: " + what);
}

void Scene::Require(bool condition, const std::string& what) {
    if (!condition) throw CheckFailure("expected: " + what);
}

sim::DeviceNodeState Scene::NodeState(const std::string& mouse) {
    return kernel_.pnp().State(pc_->PhysicalDevice(mouse));
}

// Starts a stopped device and plugs in a mouse that is absent. A PS/2 mouse is always plugged in
// again, which resets it. A mouse that is present but closed is then opened.
void Scene::BringBack(const std::string& mouse) {
    sim::DeviceNodeState state = NodeState(mouse);
    if (state == sim::DeviceNodeState::Stopped) {
        Note("start " + mouse);
        pc_->Start(mouse);
    }
    if (!pc_->Present(mouse) || !pc_->IsSerial(mouse)) {
        Note("plug " + mouse);
        pc_->Plug(mouse);
    }
    if (pc_->Present(mouse) && !pc_->IsOpen(mouse)) {
        Note("open " + mouse);
        pc_->Open(mouse);
    }
}

// ---- clients

void Scene::StartClients(const std::string& mouse, int count, const ClientPlan& plan) {
    for (int i = 0; i < count; ++i) {
        // A shared_ptr lets the thread keep its Client alive after the scene is gone. The seed
        // comes from DrawSeed, so client timing follows the scenario seed.
        auto client = std::make_shared<Client>();
        client->physicalDevice = pc_->PhysicalDevice(mouse);
        client->plan = plan;
        client->rng.seed(DrawSeed());
        clients_.push_back(client);
        kernel_.CreateThread("client " + std::to_string(clients_.size()), [client] { client->Run(); });
    }
    Note(std::to_string(count) + " client(s) at " + mouse);
}

bool Scene::JoinClients(sim::Ticks limit) {
    // Stops every client first, then polls every 5 ms until all are done or the limit passes. The
    // list is cleared only when all are done, so the destructor can still stop any that are left.
    for (auto& client : clients_) client->stop = true;
    sim::Ticks end = kernel_.Now() + limit;
    auto allDone = [this] {
        for (auto& client : clients_) {
            if (!client->done) return false;
        }
        return true;
    };
    while (!allDone() && kernel_.Now() < end) pc_->Wait(sim::Milliseconds(5));
    Note("clients joined: " + ClientSummary());
    bool done = allDone();
    if (done) clients_.clear();
    return done;
}

// The removal notification reaches the clients as it reaches the input
// thread: each ends the request it is in, closes its handle and starts no
// other, and the removal waits until they have (on the Plug and Play
// manager's thread, which sends the removal next).
void Scene::CloseClientsOf(PDEVICE_OBJECT physicalDevice) {
    bool any = false;
    for (auto& client : clients_) {
        if (client->physicalDevice != physicalDevice) continue;
        client->stop = true;
        any = true;
    }
    if (!any) return;
    // Waits at most 4000 pauses of 5 ms, that is 20 s of virtual time, on the notifying thread.
    // Return stays the same if clients are still running, and the removal then goes on regardless.
    for (int waited = 0; waited < 4000; ++waited) {
        bool open = false;
        for (auto& client : clients_) open = open || (client->physicalDevice == physicalDevice && !client->done);
        if (!open) return;
        Pause(sim::Milliseconds(5));
    }
}

int Scene::ClientsInRequest() const {
    int n = 0;
    for (const auto& client : clients_) n += client->inRequest ? 1 : 0;
    return n;
}

// Sums each status over all clients, in the order of their status values; with no requests
// recorded the text is "no requests".
std::string Scene::ClientSummary() const {
    std::map<NTSTATUS, int> total;
    for (const auto& client : clients_) {
        for (auto [status, n] : client->statuses) total[status] += n;
    }
    std::string text;
    for (auto [status, n] : total)
        text += (text.empty() ? "" : ", ") + sim::FormatStatus(status) + " x" + std::to_string(n);
    return text.empty() ? "no requests" : text;
}

}  // namespace stress
