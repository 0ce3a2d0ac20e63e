// mousesim run: the whole simulated PC as the package's main job. Parses
// the command line, the registry file and the script into a plan (refusing
// bad input before anything runs), runs it, and prints every event as text
// or JSON lines; --plot draws each mouse's pointer path.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "options.h"
#include "output.h"
#include "plot.h"
#include "run_plan.h"
#include "run_session.h"

namespace mousesim {

namespace {

// Finds the "run" entry in the command table, which BadInput uses for its messages. If no command
// has that name, the first command is used.
const Command& RunCommand() {
    for (const Command& c : Commands()) {
        if (std::string(c.name) == "run") return c;
    }
    return Commands().front();
}

// "a wheel", "an extended".
std::string Article(const std::string& word) {
    // Picks "an" only when the first letter is a lowercase vowel, so "extended" gives "an
    // extended" and "five-button" gives "a five-button".
    return (word.find_first_of("aeiou") == 0 ? "an " : "a ") + word;
}

// Reads the whole file in binary mode, so the parsers get it byte for byte. Returns false when the
// file cannot be opened, and then leaves text unchanged.
bool ReadFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    *text = content.str();
    return true;
}

// Each field value is already JSON (a quoted string or a number), so it is appended raw after its
// quoted key. Text lines right-align the milliseconds in 12 columns and pad the device to 5, so
// "com1" and "ps2" line up.
void Print(const RunEvent& e, Format format) {
    if (format == Format::Jsonl) {
        std::string line = "{\"event\":" + JsonString(e.event) + ",\"t_ms\":" + FormatMilliseconds(e.time);
        if (!e.device.empty()) line += ",\"device\":" + JsonString(e.device);
        for (const auto& [key, value] : e.fields) line += "," + JsonString(key) + ":" + value;
        std::printf("%s}\n", line.c_str());
        return;
    }
    std::printf("%12s ms  %-5s %s\n", FormatMilliseconds(e.time).c_str(), e.device.c_str(), e.text.c_str());
}

}  // namespace

int RunPc(const Arguments& args) {
    const Command& self = RunCommand();
    ParsedOptions parsed;
    Format format = Format::Text;
    std::string problem = ParseOptions(args,
                                       {{"--com1", true, "--com1 needs a serial mouse model"},
                                        {"--com2", true, "--com2 needs a serial mouse model"},
                                        {"--ps2", true, "--ps2 needs a PS/2 mouse model"},
                                        {"--driver", true, "--driver needs PORT=DRIVER, such as com1=serfive"},
                                        {"--registry", true, "--registry needs a file"},
                                        {"--script", true, "--script needs a file"},
                                        {"--seed", true, "--seed needs a number"},
                                        {"--plot", true, "--plot needs a file name"},
                                        {"--format", true, "--format needs a value: text or jsonl"},
                                        {"--trace", false, ""}},
                                       &parsed);
    // The format is parsed only once the options themselves are valid, so the first problem found
    // is the one reported.
    if (problem.empty()) problem = ParseFormatOption(parsed, &format);
    if (!problem.empty()) return BadInput(self, problem);
    if (!parsed.positional.empty()) return BadInput(self, "unexpected argument '" + parsed.positional[0] + "'");

    MachineChoice choice;
    // Naming any one port replaces the whole default PC, so "--ps2 standard" alone gives a PC with
    // only a PS/2 mouse.
    bool defaultMachine = !parsed.Has("--com1") && !parsed.Has("--com2") && !parsed.Has("--ps2");
    if (defaultMachine) {
        choice = DefaultMachine();
    } else {
        choice.com1 = parsed.Value("--com1");
        choice.com2 = parsed.Value("--com2");
        choice.ps2 = parsed.Value("--ps2");
    }
    // Every --driver is kept in the order given. PlanMachine applies them one by one, so a later
    // one for the same port wins.
    if (parsed.every.count("--driver")) choice.drivers = parsed.every.at("--driver");

    RunPlan plan;
    // The mice must be planned before the registry and the script, because both check the devices
    // and services they name against plan.mice.
    problem = PlanMachine(choice, &plan);
    if (!problem.empty()) return BadInput(self, problem);
    if (parsed.Has("--registry")) {
        std::string text;
        if (!ReadFile(parsed.Value("--registry"), &text)) {
            return BadInput(self, "cannot read registry file '" + parsed.Value("--registry") + "'");
        }
        problem = ParseRegistry(text, &plan);
        if (!problem.empty()) return BadInput(self, problem);
    }
    // The default script names com1 and ps2, so it is used only on the default PC. Any other PC
    // without --script gets an empty script: it powers on, settles and shuts down.
    std::string script = defaultMachine && !parsed.Has("--script") ? kDefaultScript : "";
    if (parsed.Has("--script") && !ReadFile(parsed.Value("--script"), &script)) {
        return BadInput(self, "cannot read script '" + parsed.Value("--script") + "'");
    }
    problem = ParseScript(script, &plan);
    if (!problem.empty()) return BadInput(self, problem);

    RunSettings settings;
    settings.seed = sim::SeedFromEnvironment();
    if (parsed.Has("--seed")) {
        const std::string seed = parsed.Value("--seed");
        // At most 19 digits keeps the value below 2^64, so stoull cannot overflow. Signs, spaces
        // and letters are refused.
        if (seed.find_first_not_of("0123456789") != std::string::npos || seed.size() > 19) {
            return BadInput(self, "--seed must be a number from 0 to 9999999999999999999, not '" + seed + "'");
        }
        settings.seed = std::stoull(seed);
    }
    settings.trace = parsed.Has("--trace");
    // Records are kept only when a plot will need them.
    settings.keepRecords = parsed.Has("--plot");
    const std::string plotPath = parsed.Value("--plot");
    std::FILE* plotFile = nullptr;
    if (!plotPath.empty()) {
        // Refused before the run, not after it.
        plotFile = std::fopen(plotPath.c_str(), "w");
        // Opening the file now means a bad path ends the command before any of the run's output is
        // printed.
        if (plotFile == nullptr) return BadInput(self, "cannot write the plot to '" + plotPath + "'");
    }

    if (format == Format::Text) {
        // Lists the mice in plan order, joined by commas with "and" before the last. Two mice give
        // " a wheel mouse on com1 (serwheel) and an extended PS/2 mouse (i8042prt, auxhook)".
        std::printf("A simulated PC with");
        for (size_t i = 0; i < plan.mice.size(); ++i) {
            const MouseSetup& m = plan.mice[i];
            std::printf("%s%s", i == 0 ? " " : i + 1 == plan.mice.size() ? " and " : ", ",
                        m.serial ? (Article(m.model) + " mouse on " + m.name + " (" + ServiceOfDriver(m.driver) + ")").c_str()
                                 : (Article(m.model) + " PS/2 mouse (i8042prt, auxhook)").c_str());
        }
        std::printf("; seed %llu.\n\n", static_cast<unsigned long long>(settings.seed));
    }
    // The verifier's verdict comes last, after the plot's file.
    RunEvent verdict;
    // Every event other than the verdict is printed as soon as it arrives, while the session runs.
    RunOutcome outcome = RunSession(plan, settings, [format, &verdict](const RunEvent& e) {
        if (e.event == "verifier") {
            verdict = e;
        } else {
            Print(e, format);
        }
    });
    if (plotFile != nullptr) {
        // The SVG is written only after the run, from the records the session kept for each mouse.
        std::string svg = PlotPaths(plan.MouseNames(), outcome.records);
        std::fwrite(svg.data(), 1, svg.size(), plotFile);
        std::fclose(plotFile);
        RunEvent plot;
        plot.event = "plot";
        plot.time = outcome.virtualTime;
        plot.fields = {{"file", JsonString(plotPath)}};
        plot.text = "the pointer's path of each mouse is drawn in " + plotPath;
        Print(plot, format);
    }
    Print(verdict, format);
    // Non-zero when the verifier found a failure.
    return outcome.exitStatus;
}

}  // namespace mousesim
