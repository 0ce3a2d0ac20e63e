// mousesim run's registry files: any text (long lines, NULs, control bytes,
// huge and negative numbers, hexadecimal, quotes, comments, every key form)
// against a PC of the input's choosing. A file is either refused with
// "registry line N: " and a reason, N one of its lines, leaving the plan as
// it was, or taken whole: every line with a word that is no comment gives
// its values in order (one per serial driver for a bare "Parameters"), each
// under a serial driver of the PC or a mouse of it, with a name of no spaces,
// a REG_DWORD or a string without quotes, and each, written back as a line of
// its own, reads as the same value. Nothing is run.
//
// Input: the machine byte (plan_machine.h), then the file's text.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz/harness/fuzz_support.h"
#include "fuzz/harness/plan_machine.h"

namespace {

const char kTarget[] = "mousesim registry";

using mousesim::RegistrySetting;
using mousesim::RunPlan;
using Key = RegistrySetting::Key;

std::string g_file;  // for the message of a finding

[[noreturn]] void Fail(const std::string& what) { FuzzFailure(kTarget, what + "\n  file: " + Shown(g_file)); }

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The lines as a reader of the file counts them, and which of them hold a
// setting: a word, and not a comment.
std::vector<bool> SettingLines(const std::string& text) {
    std::vector<bool> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        auto word = std::find_if(line.begin(), line.end(), [](char c) { return !IsSpace(c); });
        lines.push_back(word != line.end() && *word != '#');
        start = end + 1;
    }
    return lines;
}

std::string Describe(const RegistrySetting& s) {
    return "line " + std::to_string(s.line) + " " + (s.key == Key::Device ? "mouse " : "service ") + Shown(s.target) +
           " value " + Shown(s.name) + " = " + (s.isString ? Shown(s.text) : std::to_string(s.dword));
}

// The setting as one line of a file.
std::string LineOf(const RegistrySetting& s) {
    std::string key = s.key == Key::Device ? s.target : s.target + "\\Parameters";
    return key + "\\" + s.name + "=" + (s.isString ? "\"" + s.text + "\"" : std::to_string(s.dword));
}

void CheckSetting(const RunPlan& plan, const RegistrySetting& s, int lineCount, int previousLine) {
    auto what = [&] { return Describe(s) + ": "; };
    FUZZ_EXPECT(s.line >= previousLine && s.line >= 1 && s.line <= lineCount,
                what() + "line out of order or past the file");
    FUZZ_EXPECT(!s.name.empty(), what() + "no name");
    FUZZ_EXPECT(std::none_of(s.name.begin(), s.name.end(), IsSpace) && s.name.find_first_of("\\=") == std::string::npos,
                what() + "a name with spaces, a backslash or '='");
    if (s.key == Key::Device) {
        FUZZ_EXPECT(plan.Find(s.target) != nullptr, what() + "no mouse of the PC");
    } else {
        std::vector<std::string> services = plan.SerialServices();
        FUZZ_EXPECT(std::find(services.begin(), services.end(), s.target) != services.end(),
                    what() + "no serial driver of the PC");
    }
    FUZZ_EXPECT(!s.isString || s.text.find('"') == std::string::npos, what() + "a string holding a quote");

    // Written back as a line of its own, it reads as the same value.
    RunPlan again = plan;
    std::string problem = mousesim::ParseRegistry(LineOf(s), &again);
    FUZZ_EXPECT(problem.empty(), what() + "refused on its own line " + Shown(LineOf(s)) + ": " + problem);
    FUZZ_EXPECT(again.registry.size() == 1,
                what() + "gave " + std::to_string(again.registry.size()) + " values on its own");
    const RegistrySetting& t = again.registry[0];
    FUZZ_EXPECT(t.key == s.key && t.target == s.target && t.name == s.name && t.isString == s.isString &&
                    t.dword == s.dword && t.text == s.text,
                what() + "on its own line it is " + Describe(t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    RunPlan plan = PlanOfMachineByte(kTarget, data[0]);
    g_file.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

    // What a refused file must leave as it was.
    RegistrySetting earlier;
    earlier.line = -1;
    earlier.name = "Earlier";
    plan.registry = {earlier};
    RunPlan before = plan;

    std::string problem = mousesim::ParseRegistry(g_file, &plan);
    std::vector<bool> lines = SettingLines(g_file);
    int lineCount = static_cast<int>(lines.size());
    FUZZ_EXPECT(plan.MouseNames() == before.MouseNames() && plan.SerialServices() == before.SerialServices() &&
                    plan.script.empty(),
                "the registry file changed the PC");

    if (!problem.empty()) {
        std::string wrong = RefusalProblem(problem, "registry line ", lines, g_file.size());
        FUZZ_EXPECT(wrong.empty(), wrong);
        FUZZ_EXPECT(plan.registry.size() == 1 && plan.registry[0].line == -1,
                    "a refused file changed the plan's values");
        return 0;
    }

    // Every setting line gives its values: one, or one per serial driver.
    size_t services = plan.SerialServices().size();
    std::vector<size_t> given(lines.size() + 1, 0);
    for (const RegistrySetting& s : plan.registry) {
        FUZZ_EXPECT(s.line >= 1 && s.line <= lineCount && lines[s.line - 1],
                    Describe(s) + ": from a line without a setting");
        ++given[s.line];
    }
    for (int line = 1; line <= lineCount; ++line) {
        if (!lines[line - 1]) continue;
        FUZZ_EXPECT(given[line] == 1 || (given[line] == services && services > 1),
                    "line " + std::to_string(line) + " gave " + std::to_string(given[line]) + " values");
    }
    int previous = 0;
    for (const RegistrySetting& s : plan.registry) {
        CheckSetting(plan, s, lineCount, previous);
        previous = s.line;
    }
    return 0;
}
