// mousesim: runs the package's drivers on the simulated PC against modeled
// mice or recorded bytes, and shows what they do.
#include <cstdio>
#include <string>

#include "commands.h"

namespace mousesim {

// Each entry gives the command name, the usage line, the summary and the handler, in that order,
// as PrintHelp and main read them. The list order is the order in which help prints the commands.
const std::vector<Command>& Commands() {
    // Built on the first call and shared by main, PrintHelp and BadInput callers afterwards.
    static const std::vector<Command> commands = {
        {"run",
         "run [--com1 MODEL] [--com2 MODEL] [--ps2 MODEL] [--driver com1=serwheel|serfive|IMAGE ...]\n"
         "      [--registry FILE] [--script FILE] [--seed N] [--trace] [--format text|jsonl] [--plot FILE.svg]",
         "the whole simulated PC: serial mice on COM ports and a PS/2 mouse behind auxhook, their drivers loaded\n"
         "      by the Plug and Play manager, opened by the input thread, playing a script, shut down and judged\n"
         "      by the verifier; with no option a wheel mouse on COM1 and an extended PS/2 mouse play a short\n"
         "      session. Serial MODEL: two-button, three-button, ballpoint, wheel, wheel5, five-byte, c-series,\n"
         "      c-series@BAUD, none, noise; PS/2 MODEL: standard, wheel, five-button, extended",
         RunPc},
        {"demo", "demo", "a serial mouse moving and clicking, read by the serial driver core", RunDemo},
        {"replay", "replay --protocol P [--buttons N] [--hex] [--format text|jsonl] [FILE]",
         "recorded serial mouse bytes (FILE or standard input) through a protocol's decoder; P is three-byte,\n"
         "      ballpoint, wheel, c-series or five-byte; --buttons 5 with wheel selects the extended coding",
         RunReplay},
        {"ps2",
         "ps2 --mouse standard|wheel|five-button|extended [--no-filter] [--script FILE] [--seed N]\n"
         "      [--format text|jsonl]",
         "a PS/2 mouse reset through the i8042 port driver with auxhook above it, playing a script; every\n"
         "      byte with the port driver's reset step (substate) or packet state; --seed N interleaves the\n"
         "      simulated processors as seed N picks",
         RunPs2},
        {"identify", "identify --driver serwheel|serfive --mouse MODEL [--format text|jsonl]",
         "a device start's identification of a modeled mouse on a simulated COM port: every request with its\n"
         "      virtual time, the bytes written (with their baud) and read, and what was installed; MODEL is\n"
         "      two-button, three-button, ballpoint, wheel, wheel5, five-byte, c-series, c-series@BAUD\n"
         "      (1200, 2400, 4800 or 9600), none or noise",
         RunIdentify},
    };
    // main compares argv[1] with each name exactly, so a command is matched only by its full name.
    return commands;
}

// Reports a subcommand's bad input on stderr together with that command's usage line. It returns
// 2, the same status main uses for an unusable command line.
int BadInput(const Command& command, const std::string& message) {
    std::fprintf(stderr, "mousesim %s: %s\nusage: mousesim %s\n", command.name, message.c_str(), command.usage);
    return 2;
}

}  // namespace mousesim

namespace {

void PrintHelp(FILE* out) {
    std::fprintf(out, "usage: mousesim COMMAND [ARGS]\n\ncommands:\n");
    for (const mousesim::Command& c : mousesim::Commands()) {
        // The usage and summary texts continue over several lines with a six-space indent, which
        // matches the indent printed here for the first line.
        std::fprintf(out, "  %-s\n      %s\n", c.usage, c.summary);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // With no command, help goes to stderr and the status is 2; help that was asked for goes to
    // stdout with status 0.
    if (argc < 2) {
        PrintHelp(stderr);
        return 2;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintHelp(stdout);
        return 0;
    }
    for (const mousesim::Command& c : mousesim::Commands()) {
        // The handler receives only the arguments after the command name, and its return value
        // becomes the exit status.
        if (name == c.name) return c.run(mousesim::Arguments(argv + 2, argv + argc));
    }
    // An unknown command is named before the help text, so the user sees which word was rejected.
    std::fprintf(stderr, "mousesim: unknown command '%s'\n", name.c_str());
    PrintHelp(stderr);
    return 2;
}
