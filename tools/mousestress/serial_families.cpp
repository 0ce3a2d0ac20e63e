// The serial mouse families: a serial mouse on COM1 with the driver of its
// kind, put through the life of a device (start, open, reading, standby,
// stop, unplugging, removal) with the disruption of each family landing
// where the scenario seed puts it.
#include <memory>

#include "families.h"

namespace stress {

namespace {

const char* const kMouse = "com1";

std::wstring ServiceOf(const Scene& scene) {
    const std::string& s = scene.SerialKind().service;
    return std::wstring(s.begin(), s.end());
}

bool DriverLoaded(Scene& scene) { return scene.kernel().pnp().LoadedDriver(ServiceOf(scene)) != nullptr; }

// Milliseconds rounded down to a bucket, for coverage keys.
std::string Bucket(sim::Ticks t, int bucketMs) {
    long ms = static_cast<long>(t / sim::kTicksPerMillisecond);
    return std::to_string(ms / bucketMs * bucketMs) + " ms";
}

// The unplugged mouse's device goes: the removal monitor sees its lines
// drop and has the enumerator drop the device.
void ExpectRemovedAfterUnplug(Scene& scene, const std::string& when) {
    scene.Wait(sim::Milliseconds(50));
    scene.pc().WaitIdle();
    scene.Expect(scene.NodeState(kMouse) == sim::DeviceNodeState::Removed,
                 "the device is removed " + when + " (the removal monitor saw the lines drop)");
    scene.Expect(!DriverLoaded(scene), "the driver is unloaded with its last device " + when);
}

// ---- lifecycle: what one seed of a serial mouse's whole life costs.
void Lifecycle(Scene& s) {
    s.PowerOn();
    ExpectInService(s, kMouse, "after power-on");
    s.Baseline(kMouse);
    for (int i = 0; i < 100; ++i) {
        s.SerialMouse().Move(3, -2);
        s.Wait(sim::Milliseconds(30));
    }
    s.Settle();
    s.CheckExact(kMouse, "a hundred packets");
    s.Note("sleep");
    s.pc().Sleep();
    s.Note("resume");
    s.pc().Resume();
    ExpectInService(s, kMouse, "after resume");
    s.CheckLossy(kMouse, "across standby");
    ExactWindow(s, kMouse, "after resume", 6);
    s.Note("unplug");
    s.SerialMouse().Unplug();
    ExpectRemovedAfterUnplug(s, "after the unplug");
    s.CheckLossy(kMouse, "across the unplug");
}

// ---- unplug: unplugging and contact glitches while the mouse reports.
void Unplug(Scene& s) {
    s.PowerOn();
    ExpectInService(s, kMouse, "after power-on");
    ExactWindow(s, kMouse, "after power-on", s.Draw(2, 8));
    int rounds = s.Draw(1, 3);
    for (int round = 0; round < rounds; ++round) {
        s.Baseline(kMouse);
        s.Activity(kMouse, s.Draw(1, 6), s.Chance(0.5));
        // Lands anywhere in the packet on the line.
        s.Wait(s.DrawTime(0, sim::Milliseconds(30)));
        if (s.Chance(0.7)) {
            s.Cover("unplug during reports");
            s.Note("unplug");
            s.SerialMouse().Unplug();
            if (s.Chance(0.5)) s.Activity(kMouse, s.Draw(1, 4), false);
            ExpectRemovedAfterUnplug(s, "after the unplug");
            s.CheckLossy(kMouse, "across the unplug");
            s.Wait(s.DrawTime(0, sim::Milliseconds(500)));
            s.Note("plug");
            s.pc().Plug(kMouse);
            ExpectInService(s, kMouse, "after plugging in again");
            ExactWindow(s, kMouse, "after plugging in again", s.Draw(2, 8));
            continue;
        }
        // A contact glitch: the lines drop and come back, the mouse keeps
        // its power. Back at once, the monitor finds the lines as they were
        // and goes on watching; a longer outage may be taken for an unplug.
        sim::Ticks outage = s.Chance(0.5) ? 0 : s.DrawTime(sim::Milliseconds(1), sim::Milliseconds(20));
        s.Note("contact glitch of " + Bucket(outage, 1));
        s.SerialMouse().Bounce(outage);
        s.Activity(kMouse, s.Draw(0, 4), true);
        s.Wait(outage + sim::Milliseconds(50));
        s.pc().WaitIdle();
        if (outage == 0) {
            s.Cover("glitch, lines back at once");
            ExpectInService(s, kMouse, "after a contact glitch with the lines back at once");
            s.Settle();
            s.CheckExact(kMouse, "across a contact glitch");
        } else if (s.pc().Present(kMouse)) {
            s.Cover("glitch, device kept");
            ExpectInService(s, kMouse, "after a contact glitch that kept the device");
            s.Settle();
            s.CheckExact(kMouse, "across a contact glitch");
        } else {
            s.Cover("glitch, device removed");
            s.CheckLossy(kMouse, "across a contact glitch taken for an unplug");
            s.BringBack(kMouse);
            ExactWindow(s, kMouse, "after the glitch's removal", s.Draw(2, 6));
        }
    }
}

// ---- open-close: clients open and close the device on threads of their
// own while the mouse reports.
void OpenClose(Scene& s) {
    s.PowerOn();
    ExpectInService(s, kMouse, "after power-on");
    ExactWindow(s, kMouse, "after power-on", s.Draw(2, 6));
    // Without the input thread's handle the clients' opens and closes are
    // the first and last ones.
    bool inputClosed = s.Chance(0.4);
    if (inputClosed) s.pc().Close(kMouse);
    int clients = s.Draw(2, 4);
    Scene::ClientPlan plan;
    plan.rounds = s.Draw(1, 4);
    plan.requestsPerOpen = s.Draw(0, 3);
    plan.maxPause = s.DrawTime(sim::Milliseconds(1), sim::Milliseconds(400));
    s.Cover(std::string(inputClosed ? "clients alone" : "clients beside the input thread") + ", " +
            std::to_string(clients) + " clients");
    s.StartClients(kMouse, clients, plan);
    s.Baseline(kMouse);
    s.Activity(kMouse, s.Draw(5, 15), true);
    s.Require(s.JoinClients(), "every client's requests completed (" + s.ClientSummary() + ")");
    s.CheckLossy(kMouse, "while clients opened and closed");
    if (inputClosed) {
        s.Expect(!s.SerialPort().ReadPending() && !s.SerialPort().Dtr(),
                 "no read outstanding and the port closed once every handle is closed");
        s.pc().Open(kMouse);
    }
    ExpectInService(s, kMouse, "after the clients");
    ExactWindow(s, kMouse, "after the clients", s.Draw(2, 8));
}

// The opening of a standby or stop cycle: the input thread's handle kept
// (with `chanceOpen`) or closed, a window begun, and the user busy up to the
// disruption. Returns whether the device stays open.
bool BeginCycle(Scene& s, double chanceOpen, const std::string& disruption) {
    bool withClient = s.Chance(chanceOpen);
    if (!withClient && s.pc().IsOpen(kMouse)) s.pc().Close(kMouse);
    s.Cover(disruption + (withClient ? " with the device open" : " with no client"));
    s.Baseline(kMouse);
    s.Activity(kMouse, s.Draw(0, 5), s.Chance(0.5));
    return withClient;
}

// ---- sleep-resume: standby and back, with the device open or not.
void SleepResume(Scene& s) {
    s.PowerOn();
    ExpectInService(s, kMouse, "after power-on");
    ExactWindow(s, kMouse, "after power-on", s.Draw(2, 6));
    int cycles = s.Draw(1, 3);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        bool withClient = BeginCycle(s, 0.6, "standby");
        s.Note("sleep");
        s.pc().Sleep();
        if (s.Chance(0.5)) s.Activity(kMouse, s.Draw(1, 4), false);
        s.Wait(s.DrawTime(0, sim::Milliseconds(2000)));
        s.Note("resume");
        s.pc().Resume();
        s.CheckLossy(kMouse, "across standby");
        if (withClient) {
            ExpectInService(s, kMouse, "after resume with the device open");
        } else {
            // Back in D0 the mouse is identified, but with no client the
            // reading cannot start: the driver has the enumerator drop the
            // device.
            s.Expect(s.NodeState(kMouse) == sim::DeviceNodeState::Removed,
                     "a device no client had open is removed at resume");
            s.BringBack(kMouse);
        }
        ExactWindow(s, kMouse, "after resume", s.Draw(2, 6));
    }
}

// ---- stop-start: a rebalance, the device left stopped a while.
void StopStart(Scene& s) {
    s.PowerOn();
    ExpectInService(s, kMouse, "after power-on");
    ExactWindow(s, kMouse, "after power-on", s.Draw(2, 6));
    int cycles = s.Draw(1, 3);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        bool withClient = BeginCycle(s, 0.7, "stop");
        s.Note("stop");
        NTSTATUS stopped = s.pc().Stop(kMouse);
        s.Expect(NT_SUCCESS(stopped), "the stop succeeds, got " + sim::FormatStatus(stopped));
        // Bytes the mouse sends now wait at the port, and are dropped when
        // the start identifies the mouse again.
        if (s.Chance(0.5)) s.Activity(kMouse, s.Draw(1, 4), false);
        s.Wait(s.DrawTime(0, sim::Milliseconds(1000)));
        s.Note("start");
        NTSTATUS started = s.pc().Start(kMouse);
        s.Expect(NT_SUCCESS(started), "the start after a stop succeeds, got " + sim::FormatStatus(started));
        s.CheckLossy(kMouse, "across stop and start");
        if (!withClient) s.pc().Open(kMouse);
        ExpectInService(s, kMouse, "after the restart");
        ExactWindow(s, kMouse, "after the restart", s.Draw(2, 6));
    }
}

// ---- identify-removal: the mouse is unplugged while the driver
// identifies it (at the start, the first open, the return to D0, the start
// after a stop).
void IdentifyRemoval(Scene& s) {
    bool cseries = s.SerialKind().protocol == SerialProtocol::CSeries;
    sim::Ticks span = sim::Milliseconds(cseries ? 4000 : 1300);
    sim::Ticks delay = s.DrawTime(0, span);
    int trigger = s.Draw(0, 3);
    static const char* const kTriggers[] = {"the start", "the first open", "the return to D0", "the restart"};
    s.Cover(std::string("unplug during ") + kTriggers[trigger] + " at " + Bucket(delay, 100));
    sim::SerialMouse* mouse = &s.SerialMouse();
    auto fired = std::make_shared<bool>(false);
    auto unplugSoon = [&] {
        s.Note("unplug in " + Bucket(delay, 1));
        s.kernel().ScheduleAfter(delay, [mouse, fired] {
            mouse->Unplug();
            *fired = true;
        });
    };
    if (trigger == 0) {
        unplugSoon();
        s.PowerOn();
    } else {
        s.PowerOn();
        ExpectInService(s, kMouse, "after power-on");
        ExactWindow(s, kMouse, "after power-on", s.Draw(1, 4));
        if (trigger == 1) {
            s.pc().Close(kMouse);
            unplugSoon();
            s.pc().Open(kMouse);
        } else if (trigger == 2) {
            s.pc().Sleep();
            s.Wait(sim::Milliseconds(100));
            unplugSoon();
            s.pc().Resume();
        } else {
            s.pc().Stop(kMouse);
            unplugSoon();
            s.pc().Start(kMouse);
        }
    }
    while (!*fired) s.Wait(sim::Milliseconds(10));
    s.Wait(sim::Milliseconds(100));
    s.pc().WaitIdle();
    s.Note("unplugged; the device " + std::string(s.pc().Present(kMouse) ? "is there" : "is gone"));
    s.CheckLossy(kMouse, "across the unplug");
    s.Wait(s.DrawTime(0, sim::Milliseconds(300)));
    s.Note("plug");
    s.pc().Plug(kMouse);
    // A device that kept running through the unplug (the mouse went before
    // the monitor was armed) read the mouse's power-up answer as it came
    // back: a first open identifies it again.
    if (s.pc().Present(kMouse) && s.pc().IsOpen(kMouse)) {
        s.pc().Close(kMouse);
        s.pc().Open(kMouse);
    }
    s.BringBack(kMouse);
    ExpectInService(s, kMouse, "after plugging in again");
    ExactWindow(s, kMouse, "after plugging in again", s.Draw(2, 6));
}

// ---- remove-in-flight: the device is removed while clients' requests,
// the read loop's read and the monitor's wait are under way.
void RemoveInFlight(Scene& s) {
    s.PowerOn();
    ExpectInService(s, kMouse, "after power-on");
    ExactWindow(s, kMouse, "after power-on", s.Draw(1, 4));
    if (s.Chance(0.4)) s.pc().Close(kMouse);
    Scene::ClientPlan plan;
    plan.rounds = s.Draw(1, 4);
    plan.requestsPerOpen = s.Draw(0, 3);
    plan.maxPause = s.DrawTime(sim::Milliseconds(1), sim::Milliseconds(300));
    s.StartClients(kMouse, s.Draw(1, 3), plan);
    s.Baseline(kMouse);
    s.Activity(kMouse, s.Draw(0, 6), s.Chance(0.5));
    s.Wait(s.DrawTime(0, sim::Milliseconds(1500)));
    int kind = s.Draw(0, 2);
    static const char* const kKinds[] = {"an orderly removal", "an unplug", "a surprise removal"};
    s.Cover(std::string(kKinds[kind]) + " with " + std::to_string(s.ClientsInRequest()) +
            " client request(s) in flight");
    s.Note(kKinds[kind]);
    if (kind == 0) {
        s.pc().Remove(kMouse);
    } else if (kind == 1) {
        s.SerialMouse().Unplug();
    } else {
        s.kernel().pnp().SurpriseRemoveDevice(s.pc().PhysicalDevice(kMouse));
    }
    s.Wait(sim::Milliseconds(50));
    s.pc().WaitIdle();
    s.Require(s.JoinClients(), "every client's requests completed (" + s.ClientSummary() + ")");
    if (kind == 1 && s.pc().Present(kMouse)) {
        // Nothing watches the lines of a mouse nobody has open (the monitor
        // runs from an open until the last close): its unplug goes unseen.
        s.Expect(s.DriverOpenCount(kMouse) == 0 && !s.pc().IsOpen(kMouse),
                 "an unplugged mouse's device stays only while nobody has it open");
        s.pc().Plug(kMouse);
    } else {
        s.Expect(!s.pc().Present(kMouse), "the device is gone after " + std::string(kKinds[kind]));
        s.Expect(!DriverLoaded(s), "the driver is unloaded with its last device");
    }
    s.CheckLossy(kMouse, "across the removal");
    s.BringBack(kMouse);
    ExpectInService(s, kMouse, "after the mouse was found again");
    ExactWindow(s, kMouse, "after the mouse was found again", s.Draw(2, 6));
}

}  // namespace

SceneOptions AnySerialMouse(std::mt19937_64& draw) {
    static const char* const kModels[] = {"two-button", "three-button", "ballpoint",     "wheel",        "wheel5",
                                          "five-byte",  "c-series",     "c-series@2400", "c-series@9600"};
    SceneOptions options;
    options.serialModel = kModels[std::uniform_int_distribution<size_t>(0, std::size(kModels) - 1)(draw)];
    return options;
}

void ExpectInService(Scene& scene, const std::string& mouse, const std::string& when) {
    scene.Expect(scene.pc().Present(mouse) && scene.pc().IsOpen(mouse), "the mouse's device is there and open " + when);
}

void ExactWindow(Scene& scene, const std::string& mouse, const std::string& what, int actions) {
    scene.Settle();
    scene.Baseline(mouse);
    scene.Activity(mouse, actions, true);
    scene.Settle();
    scene.CheckExact(mouse, what);
}

void AddSerialFamilies(std::vector<Family>* families) {
    families->push_back({"lifecycle",
                         "a serial mouse's whole life: start, open, a hundred packets, standby and resume, unplug and "
                         "removal",
                         AnySerialMouse, Lifecycle});
    families->push_back({"unplug", "unplugging and contact glitches while the mouse reports", AnySerialMouse, Unplug});
    families->push_back({"open-close", "storms of opens and closes from client threads while the mouse reports",
                         AnySerialMouse, OpenClose});
    families->push_back(
        {"sleep-resume", "standby and resume, with the device open and with no client", AnySerialMouse, SleepResume});
    families->push_back({"stop-start", "a Plug and Play stop, the device left stopped a while, and the start",
                         AnySerialMouse, StopStart});
    families->push_back({"identify-removal",
                         "the mouse unplugged while the driver identifies it (start, first open, return to D0, "
                         "restart)",
                         AnySerialMouse, IdentifyRemoval});
    families->push_back({"remove-in-flight",
                         "orderly and surprise removal while clients' requests, the read and the monitor's wait are "
                         "under way",
                         AnySerialMouse, RemoveInFlight});
}

}  // namespace stress
