// The launcher's path handling: from the command line it is started with to
// the current directory it sets and the command line it starts the installer
// with.
#include "launcher/setup_command.h"
#include "tests/launcher/setup_command_cases.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

// The two buffers, each followed by bytes that must stay untouched.
struct Buffers {
    char Command[LauncherBufferLength];
    char CommandGuard[32];
    char Directory[LauncherBufferLength];
    char DirectoryGuard[32];
};

const char GuardByte = 0x5a;

bool GuardsIntact(const Buffers &Out)
{
    for (std::size_t Index = 0; Index < sizeof(Out.CommandGuard); Index++) {
        if (Out.CommandGuard[Index] != GuardByte || Out.DirectoryGuard[Index] != GuardByte) {
            return false;
        }
    }
    return true;
}

class SetupCommandTest : public testing::TestWithParam<Case> {};

TEST_P(SetupCommandTest, BuildsCommandAndDirectory)
{
    const Case &Item = GetParam();
    Buffers Out;
    std::memset(&Out, GuardByte, sizeof(Out));

    const bool Starts = BuildSetupCommand(Item.CommandLine.c_str(), Out.Command, Out.Directory);

    ASSERT_TRUE(GuardsIntact(Out)) << "written past a buffer";
    ASSERT_NE(std::memchr(Out.Command, '\0', sizeof(Out.Command)), nullptr);
    ASSERT_NE(std::memchr(Out.Directory, '\0', sizeof(Out.Directory)), nullptr);
    EXPECT_EQ(Starts, Item.Starts);
    EXPECT_EQ(std::string(Out.Command), Item.Command);
    EXPECT_EQ(std::string(Out.Directory), Item.Directory);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, SetupCommandTest, testing::ValuesIn(SetupCommandCases()),
                         [](const testing::TestParamInfo<Case> &Info) { return Info.param.Name; });

} // namespace
