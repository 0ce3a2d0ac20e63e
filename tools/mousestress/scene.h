// What every scenario family stands on: the simulated PC (sim/machine/pc.h)
// with one serial mouse on COM1 and, or, a PS/2 mouse; the scenario's own
// random draws, seeded apart from the scheduler so that each seed explores
// its own situation; a user's hand at each mouse; extra clients of a mouse's
// device on threads of their own; and the checks of the records the class
// driver received against the packets each mouse sent.
//
// Call everything from the kernel's main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "expected_records.h"
#include "sim/machine/pc.h"

namespace stress {

// A check of the scenario failed; what() says what was expected and what
// happened instead.
class CheckFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SceneOptions {
    // The serial mouse model on COM1 ("com1"); "" for none. Its driver is
    // the one that serves its kind.
    std::string serialModel;
    // The PS/2 mouse ("ps2"): "standard", "wheel", "five-button" or
    // "extended"; "" for none.
    std::string ps2Model;
};

class Scene {
  public:
    Scene(const SceneOptions& options, uint64_t scenarioSeed);
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    sim::Pc& pc() { return *pc_; }
    sim::Kernel& kernel() { return kernel_; }
    bool HasSerial() const { return !options_.serialModel.empty(); }
    const SerialMouseKind& SerialKind() const { return serialKind_; }
    const std::string& SerialModel() const { return options_.serialModel; }
    const std::string& Ps2Model() const { return options_.ps2Model; }
    sim::SerialMouse& SerialMouse() { return *pc_->SerialMouseOf("com1"); }
    sim::SerialPortModel& SerialPort() { return *pc_->SerialPortOf("com1"); }
    sim::Ps2Mouse& Ps2Mouse() { return *pc_->Ps2MouseOf("ps2"); }

    // ---- the scenario's draws
    // A number from lo to hi, both included.
    int Draw(int lo, int hi);
    bool Chance(double probability);
    sim::Ticks DrawTime(sim::Ticks lo, sim::Ticks hi);
    // A seed for a generator of its own (a client thread's).
    uint64_t DrawSeed() { return rng_(); }

    // ---- what happened, shown with a failure
    void Note(const std::string& text);
    // Notes every action of the user too (for a replay; a campaign keeps
    // its runs lighter).
    void SetDetailed(bool detailed) { detailed_ = detailed; }
    const std::vector<std::string>& Notes() const { return notes_; }
    // Names the situation the seed explored ("unplug during identification
    // at 614 ms"); a campaign counts the situations it reached.
    void Cover(const std::string& situation) { coverage_ = situation; }
    const std::string& Coverage() const { return coverage_; }

    // ---- the machine
    void PowerOn();
    void ShutDown();
    void Wait(sim::Ticks duration) { pc_->Wait(duration); }
    // Quiet time: whatever the mice sent has reached the class driver.
    void Settle();

    // ---- a user's hand
    // `actions` random actions at the mouse (movement, buttons, the wheel),
    // each followed by a pause of 10 to 60 ms; with `releaseAll` every
    // button pressed is released by the end.
    void Activity(const std::string& mouse, int actions, bool releaseAll = true);
    void ReleaseAll(const std::string& mouse);
    // A PS/2 report with no movement: the port driver's button state then
    // follows the mouse's again after reports were lost.
    void SyncPs2();

    // ---- checks
    // Marks where a window of exact comparison begins: the records and
    // packets so far, and the button state the driver holds.
    void Baseline(const std::string& mouse);
    // Every packet the mouse sent since the baseline reached the class
    // driver as exactly the records its protocol gives, in order, none
    // missing, none more. Then a new window begins.
    void CheckExact(const std::string& mouse, const std::string& what);
    // The same for a serial mouse whose bytes came from elsewhere: the
    // records since the baseline are exactly those `packets` give.
    void CheckExactAgainst(const std::string& mouse, const std::vector<sim::SerialMouse::SentPacket>& packets,
                           const std::string& what);
    // Across a disruption (unplug, stop, standby) records may be lost, but
    // none may be made up: the movement and wheel of the records since the
    // baseline are a subsequence of those the mouse's packets give. Then a
    // new window begins.
    void CheckLossy(const std::string& mouse, const std::string& what);
    // The same against records expected from elsewhere.
    void CheckLossyAgainst(const std::string& mouse, const std::vector<ExpectedRecord>& expected,
                           const std::string& what);
    // Every record any mouse delivered has the shape every record must have.
    void CheckWellFormed();
    // A state the scenario expects at this point.
    void Expect(bool condition, const std::string& what);
    // What must hold whatever failed before: nothing hangs, nothing is left.
    void Require(bool condition, const std::string& what);
    // While allocations fail, a device may legitimately not start, not open
    // or lose its mouse's reports: the scenario goes on, records are checked
    // only for being made up, and states it expected are noted, not failed.
    void SetLenient(bool lenient) { lenient_ = lenient; }
    bool Lenient() const { return lenient_; }

    // Where the device node of the mouse stands.
    sim::DeviceNodeState NodeState(const std::string& mouse);
    // Brings the mouse back into service as its user would: plugged in (a
    // device that is gone is found again) and opened by the input thread.
    void BringBack(const std::string& mouse);

    // ---- clients of a mouse's device, each on a simulated thread
    struct ClientPlan {
        int rounds = 3;           // opens, each closed again
        int requestsPerOpen = 2;  // flushes and attribute queries while open
        sim::Ticks maxPause = sim::Milliseconds(40);
    };
    // Starts `count` client threads at the mouse's device. Each takes a
    // reference to the top of the stack as a handle does and sends its
    // creates, requests and closes there.
    void StartClients(const std::string& mouse, int count, const ClientPlan& plan);
    // Clients start no further request; waits (at most `limit`) until each
    // has closed what it opened and ended. False when one has not.
    bool JoinClients(sim::Ticks limit = sim::Milliseconds(20000));
    // What the clients' requests ended with, by status, for the log.
    std::string ClientSummary() const;
    // Clients inside a request now.
    int ClientsInRequest() const;
    // Opens of the mouse's device not yet closed, as its serial driver
    // counts them; 0 when the device is not there.
    LONG DriverOpenCount(const std::string& mouse);

  private:
    struct Window {
        size_t records = 0;
        size_t packets = 0;
        DecodingState decoding;
    };
    struct Client;

    DecodingState DriverDecodingState(const std::string& mouse);
    void CloseClientsOf(PDEVICE_OBJECT physicalDevice);
    void Compare(const std::string& mouse, const std::vector<ExpectedRecord>& expected, const std::string& what);
    std::vector<ExpectedRecord> ExpectedSince(const std::string& mouse, const Window& window);
    std::string Time() const;

    sim::Kernel& kernel_;
    SceneOptions options_;
    SerialMouseKind serialKind_{};
    std::mt19937_64 rng_;
    std::unique_ptr<sim::Pc> pc_;
    std::map<std::string, std::vector<MOUSE_INPUT_DATA>> records_;
    std::map<std::string, Window> windows_;
    std::vector<std::string> notes_;
    std::string coverage_;
    std::vector<std::shared_ptr<Client>> clients_;
    bool lenient_ = false;
    bool detailed_ = false;
};

// One line of a record, for notes.
std::string RecordText(const MOUSE_INPUT_DATA& record);

}  // namespace stress
