// The launcher's command-line handling: any command line (the input, up to
// its first NUL, in a heap block of exactly its length so that a read past
// its end is caught) through BuildSetupCommand into the two buffers, each
// followed by guard bytes that must stay as they were. The result is
// compared with the launcher's rules written out plainly: skip the leading
// spaces, take the quoted or unquoted program path, put "setup" in place of
// its file name; nothing is started when the quote never closes, the path
// has no backslash or the command does not fit its buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/harness/fuzz_support.h"
#include "launcher/setup_command.h"

namespace {

const char kTarget[] = "launcher command";

struct Buffers {
    char Command[LauncherBufferLength];
    char CommandGuard[32];
    char Directory[LauncherBufferLength];
    char DirectoryGuard[32];
};

constexpr char kGuard = 0x5a;

struct Outcome {
    bool starts = false;
    std::string command;
    std::string directory;
};

Outcome Rules(const std::string& line) {
    Outcome out;
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) return out;
    bool quoted = line[start] == '"';
    size_t end;  // one past the program path
    if (quoted) {
        size_t close = line.find('"', start + 1);
        if (close == std::string::npos) return out;
        end = close + 1;
    } else {
        end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
    }
    std::string path = line.substr(start, end - start);
    size_t backslash = path.rfind('\\');
    if (backslash == std::string::npos) return out;
    std::string folder = path.substr(0, backslash + 1) + "setup";
    std::string command = folder + "\\setup.exe" + (quoted ? "\"" : "");
    if (command.size() >= LauncherBufferLength) return out;
    out.starts = true;
    out.command = command;
    out.directory = quoted ? folder.substr(1) : folder;
    return out;
}

std::string Shown(const std::string& text) {
    std::string shown;
    for (char c : text.substr(0, 120)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    return "'" + shown + (text.size() > 120 ? "...'" : "'");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.substr(0, line.find('\0'));
    std::unique_ptr<char[]> commandLine(new char[line.size() + 1]);
    std::memcpy(commandLine.get(), line.c_str(), line.size() + 1);

    auto out = std::make_unique<Buffers>();
    std::memset(out.get(), kGuard, sizeof(Buffers));
    bool starts = BuildSetupCommand(commandLine.get(), out->Command, out->Directory);

    for (size_t i = 0; i < sizeof(out->CommandGuard); ++i) {
        if (out->CommandGuard[i] != kGuard || out->DirectoryGuard[i] != kGuard) {
            FuzzFailure(kTarget, "written past a buffer for " + Shown(line));
        }
    }
    if (std::memchr(out->Command, '\0', sizeof(out->Command)) == nullptr ||
        std::memchr(out->Directory, '\0', sizeof(out->Directory)) == nullptr) {
        FuzzFailure(kTarget, "a buffer without its terminating zero for " + Shown(line));
    }
    Outcome expected = Rules(line);
    if (starts != expected.starts || out->Command != expected.command || out->Directory != expected.directory) {
        FuzzFailure(kTarget, "for " + Shown(line) + ": " + (starts ? "starts " : "does not start ") +
                                 Shown(out->Command) + " in " + Shown(out->Directory) + "; expected " +
                                 (expected.starts ? "to start " : "not to start ") + Shown(expected.command) + " in " +
                                 Shown(expected.directory));
    }
    return 0;
}
