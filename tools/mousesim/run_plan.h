// What `mousesim run` is asked to do, parsed and checked before anything
// runs: the PC's mice and drivers, the registry values to set, and the
// script of actions. Parsing knows nothing of the simulation, so a plan can
// be built from files, from code or by a fuzzer, and run under any seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mousesim {

// One mouse of the PC: "com1" or "com2" with a serial mouse model and its
// driver (a service name, or the path of a driver image), or "ps2" with a
// PS/2 mouse model below the i8042 port driver and auxhook.
struct MouseSetup {
    std::string name;
    std::string model;
    std::string driver;  // serial mice only
    bool serial = true;
};

// One value a registry file sets.
struct RegistrySetting {
    int line = 0;
    // Under the Parameters key of a serial driver's service, or in a mouse's
    // hardware key.
    enum class Key { ServiceParameters, Device } key = Key::ServiceParameters;
    std::string target;  // the service, or the mouse ("com1")
    std::string name;
    bool isString = false;  // REG_SZ; otherwise REG_DWORD
    uint32_t dword = 0;
    std::string text;
};

// One line of a script.
struct ScriptAction {
    enum class Kind {
        // At a mouse.
        Move, Press, Release, Wheel, Unplug, Plug,
        // The machine, for one mouse.
        Open, Close, Stop, Start, Remove, Wmi, Attributes,
        // The whole machine.
        Wait, Sleep, Resume,
    };
    Kind kind = Kind::Wait;
    int line = 0;
    std::string device;  // "" for the whole machine
    // Move: dx, dy. Press, release: the button (0 left, 1 right, 2 middle,
    // 3 and 4 the fourth and fifth). Wheel: steps. Wait: milliseconds.
    int64_t a = 0;
    int64_t b = 0;
    std::string text;  // the line as written, without its comment
};

struct RunPlan {
    std::vector<MouseSetup> mice;
    std::vector<RegistrySetting> registry;
    std::vector<ScriptAction> script;

    std::vector<std::string> MouseNames() const;
    const MouseSetup* Find(const std::string& name) const;
    // The services of the serial mice's drivers, each once.
    std::vector<std::string> SerialServices() const;
};

// The machine the command line asks for. Empty strings: not given.
struct MachineChoice {
    std::string com1, com2, ps2;
    // "com1=serfive", each --driver given, in order.
    std::vector<std::string> drivers;
};

// The default PC: a wheel mouse on COM1, an extended PS/2 mouse.
MachineChoice DefaultMachine();
// A short session on the default PC: both mice move, click and turn
// their wheels.
extern const char* const kDefaultScript;

// Serial and PS/2 mouse models by name.
const std::vector<std::string>& SerialModels();
const std::vector<std::string>& Ps2Models();
// The service a driver choice names: "serwheel", or "leaky" for
// "/path/to/leaky.so".
std::string ServiceOfDriver(const std::string& driver);

// Each returns "" when the input fits, otherwise the message that tells the
// user what is wrong (for files: "script line 3: ...").
std::string PlanMachine(const MachineChoice& choice, RunPlan* plan);
std::string ParseScript(const std::string& text, RunPlan* plan);
std::string ParseRegistry(const std::string& text, RunPlan* plan);

// The name of a script action's verb ("move", "open", ...).
const char* VerbOf(ScriptAction::Kind kind);

}  // namespace mousesim
