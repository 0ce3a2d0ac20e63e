// launcher.exe on an emulated i386: its command-line handling
// (BuildSetupCommand) against the host build's on the unit tests' command
// lines and on random ones, byte for byte in both 260-character buffers and
// the guard bytes behind them.
#include <cstring>

#include "launcher/setup_command.h"
#include "tests/images/image_fixture.h"
#include "tests/launcher/setup_command_cases.h"

namespace images {
namespace {

constexpr Binding kBuildSetupCommand{Convention::Cdecl, 12};
constexpr uint8_t kGuard = 0x5A;
constexpr uint32_t kGuardLength = 32;
constexpr uint32_t kLongestLine = 16384;

struct Result {
    bool starts;
    std::vector<uint8_t> command, directory;  // each buffer and its guard bytes
};

class LauncherImage : public ImageTest {
  protected:
    void SetUp() override {
        LOAD_IMAGE("launcher.exe");
        line_ = machine().Allocate(kLongestLine + 1);
        command_ = machine().Allocate(LauncherBufferLength + kGuardLength);
        directory_ = machine().Allocate(LauncherBufferLength + kGuardLength);
    }

    Result FromImage(const std::string& line) {
        machine().Write(line_, line.c_str(), line.size() + 1);
        machine().Fill(command_, kGuard, LauncherBufferLength + kGuardLength);
        machine().Fill(directory_, kGuard, LauncherBufferLength + kGuardLength);
        uint32_t eax = machine().Call(Address("BuildSetupCommand"), kBuildSetupCommand, {line_, command_, directory_});
        // A bool comes back in AL alone.
        return {(eax & 0xFF) != 0, machine().Bytes(command_, LauncherBufferLength + kGuardLength),
                machine().Bytes(directory_, LauncherBufferLength + kGuardLength)};
    }

    static Result FromHost(const std::string& line) {
        struct {
            char command[LauncherBufferLength];
            char commandGuard[kGuardLength];
            char directory[LauncherBufferLength];
            char directoryGuard[kGuardLength];
        } out;
        std::memset(&out, kGuard, sizeof out);
        bool starts = BuildSetupCommand(line.c_str(), out.command, out.directory);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&out);
        return {starts, std::vector<uint8_t>(bytes, bytes + LauncherBufferLength + kGuardLength),
                std::vector<uint8_t>(bytes + LauncherBufferLength + kGuardLength, bytes + sizeof out)};
    }

    void ExpectSame(const std::string& line, const std::string& what) {
        Result image = FromImage(line), host = FromHost(line);
        EXPECT_EQ(image.starts, host.starts) << what;
        EXPECT_EQ(Hex(image.command), Hex(host.command)) << what << ": the command buffer";
        EXPECT_EQ(Hex(image.directory), Hex(host.directory)) << what << ": the directory buffer";
    }

    uint32_t line_ = 0, command_ = 0, directory_ = 0;
};

TEST_F(LauncherImage, UnitTestCommandLinesGiveTheHostBuildsResult) {
    for (const Case& c : SetupCommandCases()) {
        ASSERT_LE(c.CommandLine.size(), kLongestLine);
        ExpectSame(c.CommandLine, c.Name);
    }
}

// Lines made of the characters that matter (quotes, backslashes, spaces)
// and a few others, of every length around the buffers' size.
TEST_F(LauncherImage, RandomCommandLinesGiveTheHostBuildsResult) {
    std::mt19937 random(Seed());
    const char alphabet[] = {'\\', '\\', '"', ' ', ' ', 'a', 'b', ':', '.', '\t', 'X', '\xE9'};
    for (size_t i = 0; i < Inputs(5000) && !HasFailure(); ++i) {
        size_t length = std::uniform_int_distribution<size_t>(0, i % 10 == 0 ? 1200 : 300)(random);
        std::string line;
        for (size_t k = 0; k < length; ++k) line += alphabet[random() % sizeof alphabet];
        ExpectSame(line, "SIM_SEED=" + std::to_string(Seed()) + " command line \"" + line + "\"");
    }
}

}  // namespace
}  // namespace images
