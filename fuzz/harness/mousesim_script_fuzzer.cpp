// mousesim run's script parser: any text (long lines, NULs, control bytes,
// huge numbers, every verb and device prefix, comments) against a PC of the
// input's choosing. A script is either refused with "script line N: " and a
// reason, N one of its lines, leaving the plan as it was, or taken whole:
// every line with a word before its comment becomes one action, in order,
// whose device is a mouse of the PC (none for the machine's own verbs),
// whose numbers lie in the ranges the verbs accept, and whose text, parsed
// again on its own, gives the same action. Nothing is run.
//
// Input: the machine byte (plan_machine.h), then the script's text.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz/harness/fuzz_support.h"
#include "fuzz/harness/plan_machine.h"

namespace {

const char kTarget[] = "mousesim script";

using mousesim::RunPlan;
using mousesim::ScriptAction;
using Kind = ScriptAction::Kind;

std::string g_script;  // for the message of a finding

[[noreturn]] void Fail(const std::string& what) { FuzzFailure(kTarget, what + "\n  script: " + Shown(g_script)); }

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The lines as a reader of the file counts them, and which of them hold a
// word before their comment.
std::vector<bool> LinesWithWords(const std::string& text) {
    std::vector<bool> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        line = line.substr(0, line.find('#'));
        lines.push_back(std::any_of(line.begin(), line.end(), [](char c) { return !IsSpace(c); }));
        start = end + 1;
    }
    return lines;
}

bool MachineVerb(Kind kind) { return kind == Kind::Wait || kind == Kind::Sleep || kind == Kind::Resume; }

// The numbers each verb accepts; the others carry none.
bool NumbersInRange(const ScriptAction& a) {
    switch (a.kind) {
        case Kind::Move:
            return a.a >= -100000 && a.a <= 100000 && a.b >= -100000 && a.b <= 100000;
        case Kind::Press:
        case Kind::Release:
            return a.a >= 0 && a.a <= 4 && a.b == 0;
        case Kind::Wheel:
            return a.a >= -1000 && a.a <= 1000 && a.b == 0;
        case Kind::Wait:
            return a.a >= 0 && a.a <= 24LL * 3600 * 1000 && a.b == 0;
        default:
            return a.a == 0 && a.b == 0;
    }
}

std::string Describe(const ScriptAction& a) {
    return "line " + std::to_string(a.line) + " " + Shown(a.text) + " (" + mousesim::VerbOf(a.kind) + " at '" +
           a.device + "', " + std::to_string(a.a) + ", " + std::to_string(a.b) + ")";
}

void CheckAction(const RunPlan& plan, const ScriptAction& a, int lineCount, int previousLine) {
    auto what = [&] { return Describe(a) + ": "; };
    FUZZ_EXPECT(a.line > previousLine && a.line <= lineCount, what() + "line number out of order or past the script");
    FUZZ_EXPECT(static_cast<int>(a.kind) >= static_cast<int>(Kind::Move) &&
                    static_cast<int>(a.kind) <= static_cast<int>(Kind::Resume),
                what() + "no verb");
    FUZZ_EXPECT(!a.text.empty() && !IsSpace(a.text.front()) && !IsSpace(a.text.back()),
                what() + "the text is empty or not trimmed");
    FUZZ_EXPECT(a.text.find('#') == std::string::npos && a.text.find('\n') == std::string::npos,
                what() + "the text holds a comment or a line break");
    FUZZ_EXPECT(g_script.find(a.text) != std::string::npos, what() + "the text is not in the script");
    if (MachineVerb(a.kind)) {
        FUZZ_EXPECT(a.device.empty(), what() + "a machine action with a device");
    } else {
        FUZZ_EXPECT(plan.Find(a.device) != nullptr, what() + "no mouse of the PC");
    }
    FUZZ_EXPECT(NumbersInRange(a), what() + "numbers out of range");

    // The action's text alone means the same action.
    RunPlan again = plan;
    std::string problem = mousesim::ParseScript(a.text, &again);
    FUZZ_EXPECT(problem.empty(), what() + "refused on its own: " + problem);
    FUZZ_EXPECT(again.script.size() == 1,
                what() + "gave " + std::to_string(again.script.size()) + " actions on its own");
    const ScriptAction& b = again.script[0];
    FUZZ_EXPECT(b.kind == a.kind && b.device == a.device && b.a == a.a && b.b == a.b && b.text == a.text,
                what() + "on its own it is " + Describe(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    RunPlan plan = PlanOfMachineByte(kTarget, data[0]);
    g_script.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

    // What a refused script must leave as it was.
    ScriptAction earlier;
    earlier.line = -1;
    earlier.text = "earlier";
    plan.script = {earlier};
    RunPlan before = plan;

    std::string problem = mousesim::ParseScript(g_script, &plan);
    std::vector<bool> lines = LinesWithWords(g_script);
    int lineCount = static_cast<int>(lines.size());
    FUZZ_EXPECT(plan.MouseNames() == before.MouseNames() && plan.SerialServices() == before.SerialServices() &&
                    plan.registry.empty(),
                "the script changed the PC");

    if (!problem.empty()) {
        std::string wrong = RefusalProblem(problem, "script line ", lines, g_script.size());
        FUZZ_EXPECT(wrong.empty(), wrong);
        FUZZ_EXPECT(plan.script.size() == 1 && plan.script[0].line == -1, "a refused script changed the plan's script");
        return 0;
    }

    size_t actionLines = static_cast<size_t>(std::count(lines.begin(), lines.end(), true));
    FUZZ_EXPECT(plan.script.size() == actionLines, std::to_string(plan.script.size()) + " actions from " +
                                                       std::to_string(actionLines) + " lines with words");
    int previous = 0;
    for (const ScriptAction& a : plan.script) {
        CheckAction(plan, a, lineCount, previous);
        FUZZ_EXPECT(lines[a.line - 1], Describe(a) + ": from a line without words");
        previous = a.line;
    }
    return 0;
}
