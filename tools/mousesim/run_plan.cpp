/*
 * Turns the command line's machine choice, a registry file and a script into a RunPlan, and
 * refuses bad input with a message rather than an exception. PlanMachine must run first: it fills
 * plan.mice, and ParseRegistry and ParseScript check every mouse and driver service they name
 * against that list. Each parser builds a local list and moves it into the plan only when every
 * line fits, so a refused file leaves the plan's earlier contents as they were. Script lines are
 * split into words and matched against one verb table, which also supplies the usage text of
 * errors and VerbOf's names.
 */
#include "run_plan.h"

#include <algorithm>
#include <sstream>

namespace mousesim {

namespace {

// The order matters: a press or release stores its index here (left is 0, the fifth button is 4),
// and the session maps the index back to a button.
const char* const kButtons[] = {"left", "right", "middle", "4", "5"};

// Limits that keep a session's numbers sane: a move of more than this is
// not a hand's, a wait of more than a day not a session's.
constexpr int64_t kMaxMove = 100000;
// A wheel line turns at most this many steps either way.
constexpr int64_t kMaxWheel = 1000;
// One day, 86,400,000 ms.
constexpr int64_t kMaxWaitMs = 24LL * 3600 * 1000;

// Accepts an optional sign followed by decimal digits only, with no spaces. At most twelve
// characters keeps v below 10^12, so it cannot overflow before the range check. Example: "-40"
// with limits of ±100000 gives 40, then -40. On refusal *value is left unchanged.
bool ParseInteger(const std::string& text, int64_t low, int64_t high, int64_t* value) {
    if (text.empty() || text.size() > 12) return false;
    size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    if (text[0] == '-') v = -v;
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

// A REG_DWORD as written: decimal or 0x hexadecimal, 0 to 0xFFFFFFFF.
bool ParseDword(const std::string& text, uint32_t* value) {
    // "0x" alone is not hex, because the size must exceed 2. It falls to the decimal path and is
    // refused at the 'x'.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    // At most ten decimal or eight hex digits keeps v below 2^64 while it is built; the 32-bit
    // limit is checked afterwards. Example: "4294967296" has ten digits and is refused there,
    // while "0xFFFFFFFF" passes.
    if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return false;
    uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    }
    if (v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// White space as the word reader of a script line skips it (form feeds and
// vertical tabs too), so that a line trimmed to nothing is the only line
// without words.
const char kSpace[] = " \t\n\v\f\r";

// A line of white space alone gives "", which both parsers skip.
std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// Puts commas between names and "or" before the last: {"com1:", "com2:", "ps2:"} gives "com1:,
// com2: or ps2:".
std::string Join(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    return out;
}

// The PC's mice in plan order, joined with commas, for use in messages.
std::string Choices(const RunPlan& plan) {
    std::string out;
    for (const std::string& name : plan.MouseNames()) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// One script verb: its word, the kind of action it makes, how it finds its device, and the usage
// shown when a line does not fit.
struct Verb {
    const char* name;
    ScriptAction::Kind kind;
    // A mouse (by prefix or alone on the PC), a mouse that may also be named
    // as the argument, or the whole machine.
    enum class Takes { Mouse, MouseArgument, Nothing } takes;
    const char* usage;
};

// Error messages list the verbs in this order, and VerbOf returns the first entry of each kind.
const Verb kVerbs[] = {
    {"move", ScriptAction::Kind::Move, Verb::Takes::Mouse, "move DX DY"},
    {"press", ScriptAction::Kind::Press, Verb::Takes::Mouse, "press left|right|middle|4|5"},
    {"release", ScriptAction::Kind::Release, Verb::Takes::Mouse, "release left|right|middle|4|5"},
    {"wheel", ScriptAction::Kind::Wheel, Verb::Takes::Mouse, "wheel N"},
    {"unplug", ScriptAction::Kind::Unplug, Verb::Takes::Mouse, "unplug"},
    {"plug", ScriptAction::Kind::Plug, Verb::Takes::Mouse, "plug"},
    {"open", ScriptAction::Kind::Open, Verb::Takes::MouseArgument, "open DEV"},
    {"close", ScriptAction::Kind::Close, Verb::Takes::MouseArgument, "close DEV"},
    {"stop", ScriptAction::Kind::Stop, Verb::Takes::MouseArgument, "stop DEV"},
    {"start", ScriptAction::Kind::Start, Verb::Takes::MouseArgument, "start DEV"},
    {"remove", ScriptAction::Kind::Remove, Verb::Takes::MouseArgument, "remove DEV"},
    {"wmi", ScriptAction::Kind::Wmi, Verb::Takes::MouseArgument, "wmi DEV"},
    {"attributes", ScriptAction::Kind::Attributes, Verb::Takes::MouseArgument, "attributes DEV"},
    {"wait", ScriptAction::Kind::Wait, Verb::Takes::Nothing, "wait MS"},
    {"sleep", ScriptAction::Kind::Sleep, Verb::Takes::Nothing, "sleep"},
    {"resume", ScriptAction::Kind::Resume, Verb::Takes::Nothing, "resume"},
};

// The usages of all verbs, for the message about an unknown action.
std::string VerbList() {
    std::string out;
    for (const Verb& v : kVerbs) out += (out.empty() ? "" : ", ") + std::string(v.usage);
    return out;
}

// One script line; "" or the reason it is refused.
std::string ParseLine(const RunPlan& plan, const std::string& body, ScriptAction* action) {
    // The body is one that Trim left non-empty, so words holds at least one word and words[0] is
    // safe. The checks run in a fixed order: device prefix, verb, argument count and values, then
    // device. A line that is wrong in several ways reports only the first of these.
    std::istringstream in(body);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    std::string prefix;
    // A first word ending in ':' names the device ("com1:"). A lone ":" is too short to be a
    // prefix, so it is read as an unknown action.
    if (!words.empty() && words[0].size() > 1 && words[0].back() == ':') {
        prefix = words[0].substr(0, words[0].size() - 1);
        words.erase(words.begin());
        if (words.empty()) return "'" + prefix + ":' with no action after it";
    }
    const Verb* verb = nullptr;
    for (const Verb& v : kVerbs) {
        if (words[0] == v.name) verb = &v;
    }
    if (verb == nullptr) return "unknown action '" + words[0] + "' (actions: " + VerbList() + ")";
    action->kind = verb->kind;
    std::vector<std::string> args(words.begin() + 1, words.end());
    // Usage errors quote the whole body as written.
    auto usage = [&] { return "expected " + std::string(verb->usage) + ", got '" + body + "'"; };

    std::string device = prefix;
    // Verbs for the whole machine refuse a prefix and leave device empty.
    if (verb->takes == Verb::Takes::Nothing) {
        if (!prefix.empty()) return std::string(verb->name) + " is for the whole machine and takes no device";
    } else if (verb->takes == Verb::Takes::MouseArgument && !args.empty()) {
        if (args.size() != 1) return usage();
        if (!prefix.empty() && prefix != args[0]) return "two devices, '" + prefix + "' and '" + args[0] + "'";
        device = args[0];
        args.clear();
    }
    switch (verb->kind) {
        case ScriptAction::Kind::Press:
        case ScriptAction::Kind::Release: {
            if (args.size() != 1) return usage();
            auto button = std::find(std::begin(kButtons), std::end(kButtons), args[0]);
            if (button == std::end(kButtons)) return "unknown button '" + args[0] + "' (left, right, middle, 4, 5)";
            // Stores the index into kButtons; "middle" gives 2.
            action->a = button - std::begin(kButtons);
            break;
        }
        case ScriptAction::Kind::Move:
            if (args.size() != 2) return usage();
            if (!ParseInteger(args[0], -kMaxMove, kMaxMove, &action->a) ||
                !ParseInteger(args[1], -kMaxMove, kMaxMove, &action->b)) {
                return "a move is two whole numbers from " + std::to_string(-kMaxMove) + " to " +
                       std::to_string(kMaxMove) + ", got '" + body + "'";
            }
            break;
        case ScriptAction::Kind::Wheel:
            if (args.size() != 1) return usage();
            if (!ParseInteger(args[0], -kMaxWheel, kMaxWheel, &action->a)) {
                return "wheel steps are a whole number from " + std::to_string(-kMaxWheel) + " to " +
                       std::to_string(kMaxWheel) + ", got '" + args[0] + "'";
            }
            break;
        case ScriptAction::Kind::Wait:
            if (args.size() != 1) return usage();
            if (!ParseInteger(args[0], 0, kMaxWaitMs, &action->a)) {
                return "a wait is a whole number of milliseconds from 0 to " + std::to_string(kMaxWaitMs) +
                       ", got '" + args[0] + "'";
            }
            break;
        // Unplug, plug, sleep and resume take no arguments, and neither does an open-like verb
        // once its device is settled. So "unplug com1" is refused here and must be written "com1:
        // unplug".
        default:
            if (!args.empty()) return usage();
            break;
    }
    if (verb->takes != Verb::Takes::Nothing) {
        std::vector<std::string> mice = plan.MouseNames();
        // With no device named, a PC with one mouse uses that mouse. With more than one, the line
        // must say which, and the message lists each name with its colon.
        if (device.empty()) {
            if (mice.size() != 1) {
                std::vector<std::string> prefixes;
                for (const std::string& m : mice) prefixes.push_back(m + ":");
                return "which mouse? begin the line with " + Join(prefixes);
            }
            device = mice[0];
        } else if (plan.Find(device) == nullptr) {
            return "no mouse '" + device + "' on this PC (it has " + Choices(plan) + ")";
        }
    }
    // Stays empty for machine-wide verbs.
    action->device = device;
    return "";
}

}  // namespace

// Its prefixes com1 and ps2 fit only DefaultMachine's PC, which is why RunPc uses this script only
// on that PC.
const char* const kDefaultScript =
    "# A short session: each mouse moves, clicks and turns its wheel.\n"
    "com1: move 40 12\n"
    "com1: press left\n"
    "com1: release left\n"
    "com1: wheel 2\n"
    "ps2: move -30 20\n"
    "ps2: press 4\n"
    "ps2: release 4\n"
    "ps2: wheel -1\n"
    "wait 100\n";

// com2 stays empty, so the default PC has two mice.
MachineChoice DefaultMachine() {
    MachineChoice choice;
    choice.com1 = "wheel";
    choice.ps2 = "extended";
    return choice;
}

// Built once, on first use. PlanMachine accepts a serial model only if it is in this list, and its
// error messages list the models in this order.
const std::vector<std::string>& SerialModels() {
    static const std::vector<std::string> models = {
        "two-button",    "three-button",  "ballpoint",     "wheel",         "wheel5", "five-byte", "c-series",
        "c-series@1200", "c-series@2400", "c-series@4800", "c-series@9600", "none",   "noise"};
    return models;
}

const std::vector<std::string>& Ps2Models() {
    static const std::vector<std::string> models = {"standard", "wheel", "five-button", "extended"};
    return models;
}

// Strips any directory up to the last '/' and any extension from the last '.'. "/path/to/leaky.so"
// gives "leaky.so", then "leaky"; "serwheel" comes back unchanged.
std::string ServiceOfDriver(const std::string& driver) {
    size_t slash = driver.rfind('/');
    std::string file = slash == std::string::npos ? driver : driver.substr(slash + 1);
    size_t dot = file.rfind('.');
    return dot == std::string::npos ? file : file.substr(0, dot);
}

// In plan order, which PlanMachine sets as com1, com2, ps2.
std::vector<std::string> RunPlan::MouseNames() const {
    std::vector<std::string> names;
    for (const MouseSetup& m : mice) names.push_back(m.name);
    return names;
}

// Matches the exact name and returns null for a name not on the PC. The pointer points into mice
// and stays valid only until that list changes.
const MouseSetup* RunPlan::Find(const std::string& name) const {
    for (const MouseSetup& m : mice) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

// The serial test skips the PS/2 mouse's empty driver. Two serial mice on the same driver give one
// service, listed in order of first use.
std::vector<std::string> RunPlan::SerialServices() const {
    std::vector<std::string> services;
    for (const MouseSetup& m : mice) {
        std::string service = ServiceOfDriver(m.driver);
        if (m.serial && std::find(services.begin(), services.end(), service) == services.end()) {
            services.push_back(service);
        }
    }
    return services;
}

// Any earlier mice are dropped. Ports are checked in the order com1, com2, ps2, which fixes the
// plan's order of mice, and the first bad model ends the call. Every serial mouse starts on
// serwheel until a --driver changes it.
std::string PlanMachine(const MachineChoice& choice, RunPlan* plan) {
    plan->mice.clear();
    const struct {
        const char* name;
        const std::string& model;
    } serial[] = {{"com1", choice.com1}, {"com2", choice.com2}};
    for (const auto& port : serial) {
        if (port.model.empty()) continue;
        const auto& models = SerialModels();
        if (std::find(models.begin(), models.end(), port.model) == models.end()) {
            return "unknown serial mouse '" + port.model + "' for " + port.name + " (" + Join(models) + ")";
        }
        plan->mice.push_back({port.name, port.model, "serwheel", true});
    }
    if (!choice.ps2.empty()) {
        const auto& models = Ps2Models();
        if (std::find(models.begin(), models.end(), choice.ps2) == models.end()) {
            return "unknown PS/2 mouse '" + choice.ps2 + "' (" + Join(models) + ")";
        }
        plan->mice.push_back({"ps2", choice.ps2, "", false});
    }
    if (plan->mice.empty()) return "the PC needs a mouse: --com1, --com2 or --ps2";
    // Drivers are applied after all mice exist, so each one must name a port that holds a serial
    // mouse. Example: "com1=serfive" sets com1's driver to serfive, while "com1" and "com1=" are
    // refused for lack of a driver. A later entry for the same port overrides an earlier one.
    for (const std::string& d : choice.drivers) {
        size_t equals = d.find('=');
        std::string port = d.substr(0, equals);
        std::string driver = equals == std::string::npos ? "" : d.substr(equals + 1);
        if (equals == std::string::npos || driver.empty()) {
            return "--driver takes PORT=DRIVER (com1=serfive), not '" + d + "'";
        }
        if (port == "ps2") return "the PS/2 mouse keeps the i8042 port driver with auxhook above it";
        MouseSetup* mouse = nullptr;
        for (MouseSetup& m : plan->mice) {
            if (m.name == port && m.serial) mouse = &m;
        }
        if (mouse == nullptr) return "--driver " + d + ": no serial mouse on '" + port + "'";
        // Any driver containing '/' is taken as the path of a driver image and is not checked
        // further here. Any other name must be one of the two built-in drivers.
        bool image = driver.find('/') != std::string::npos;
        if (!image && driver != "serwheel" && driver != "serfive") {
            return "unknown driver '" + driver + "' (serwheel, serfive, or the path of a driver image)";
        }
        mouse->driver = driver;
    }
    return "";
}

// Needs plan->mice filled, because each line's device is checked against it.
std::string ParseScript(const std::string& text, RunPlan* plan) {
    std::istringstream in(text);
    std::string line;
    // Counts every line, blank and comment lines included, so messages and ScriptAction::line give
    // the line's number in the file.
    int number = 0;
    std::vector<ScriptAction> actions;
    while (std::getline(in, line)) {
        ++number;
        // A '#' anywhere on the line starts a comment; script lines have no quoted text that could
        // hold one.
        std::string body = Trim(line.substr(0, line.find('#')));
        if (body.empty()) continue;
        ScriptAction action;
        action.line = number;
        action.text = body;
        std::string problem = ParseLine(*plan, body, &action);
        // Stops at the first bad line, and plan->script keeps its earlier contents.
        if (!problem.empty()) return "script line " + std::to_string(number) + ": " + problem;
        actions.push_back(action);
    }
    plan->script = std::move(actions);
    return "";
}

std::string ParseRegistry(const std::string& text, RunPlan* plan) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::vector<RegistrySetting> settings;
    // The services and mouse names come from plan->mice, so PlanMachine must run first; the
    // services are read once, before any line.
    std::vector<std::string> services = plan->SerialServices();
    while (std::getline(in, line)) {
        ++number;
        std::string body = Trim(line);
        // Only a line that starts with '#' is a comment, so a quoted string value may hold '#'.
        if (body.empty() || body[0] == '#') continue;
        auto refuse = [&](const std::string& why) { return "registry line " + std::to_string(number) + ": " + why; };
        // The first '=' splits the path from the value, so a value may itself contain '='. The
        // last backslash of the path then splits the key from the value name.
        size_t equals = body.find('=');
        if (equals == std::string::npos) return refuse("expected KEY\\NAME=VALUE, got '" + body + "'");
        std::string path = Trim(body.substr(0, equals));
        std::string value = Trim(body.substr(equals + 1));
        size_t slash = path.rfind('\\');
        if (slash == std::string::npos || slash + 1 == path.size()) {
            return refuse("expected KEY\\NAME=VALUE, got '" + body + "'");
        }
        RegistrySetting setting;
        setting.line = number;
        setting.name = path.substr(slash + 1);
        std::string key = path.substr(0, slash);
        if (setting.name.find_first_of(kSpace) != std::string::npos) {
            return refuse("a value name without spaces, got '" + setting.name + "'");
        }
        // A value in double quotes is a REG_SZ with the quotes removed. Anything else must parse
        // as a REG_DWORD.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            setting.isString = true;
            setting.text = value.substr(1, value.size() - 2);
            if (setting.text.find('"') != std::string::npos) return refuse("a string value holds no '\"'");
        } else if (!ParseDword(value, &setting.dword)) {
            return refuse("'" + value +
                          "' is neither a REG_DWORD (0 to 4294967295, or 0x0 to 0xFFFFFFFF) nor a \"string\"");
        }
        // Three key forms are accepted. "Parameters" alone fans out into one setting per serial
        // service on the PC. "SERVICE\Parameters" targets one service: for
        // "serfive\Parameters\Rate=5", key is "serfive\Parameters" and first is "serfive". A
        // single name such as "com1" targets that mouse's hardware key. Anything deeper, such as
        // "a\b\Parameters", gets the unknown-key message.
        size_t inner = key.find('\\');
        std::string first = key.substr(0, inner);
        std::string unknown = "unknown key '" + key + "' (Parameters, DRIVER\\Parameters, or a mouse: " +
                              Choices(*plan) + ")";
        if (key == "Parameters") {
            // Every serial driver of the PC.
            if (services.empty()) return refuse("no serial mouse on this PC has a driver with Parameters");
            setting.key = RegistrySetting::Key::ServiceParameters;
            for (const std::string& service : services) {
                setting.target = service;
                settings.push_back(setting);
            }
        } else if (inner != std::string::npos && key.substr(inner + 1) == "Parameters") {
            if (std::find(services.begin(), services.end(), first) == services.end()) {
                return refuse("'" + first + "' is not the driver of a serial mouse on this PC");
            }
            setting.key = RegistrySetting::Key::ServiceParameters;
            setting.target = first;
            settings.push_back(setting);
        } else if (inner == std::string::npos && plan->Find(key) != nullptr) {
            setting.key = RegistrySetting::Key::Device;
            setting.target = key;
            settings.push_back(setting);
        } else {
            return refuse(unknown);
        }
    }
    // Only a fully valid file replaces plan->registry.
    plan->registry = std::move(settings);
    return "";
}

// Looks up a kind's word in the verb table, and returns "?" for a kind the table lacks.
const char* VerbOf(ScriptAction::Kind kind) {
    for (const Verb& v : kVerbs) {
        if (v.kind == kind) return v.name;
    }
    return "?";
}

}  // namespace mousesim
