// mousesim run's plan: the machine the command line asks for, scripts with
// their device prefixes, and registry files, each refused with the line
// that is wrong before anything runs.
#include <gtest/gtest.h>

#include "run_plan.h"

namespace {

using mousesim::MachineChoice;
using mousesim::RegistrySetting;
using mousesim::RunPlan;
using mousesim::ScriptAction;
using Kind = ScriptAction::Kind;

// Plans a machine from the three mouse models and any PORT=DRIVER overrides. A refusal fails the
// calling test without stopping it, and the plan is returned as it stands, so later checks on its
// contents fail too.
RunPlan Machine(const std::string& com1, const std::string& com2, const std::string& ps2,
                std::vector<std::string> drivers = {}) {
    MachineChoice choice{com1, com2, ps2, std::move(drivers)};
    RunPlan plan;
    // PlanMachine reports success as an empty message; any text it returns is the reason for
    // refusing.
    EXPECT_EQ(mousesim::PlanMachine(choice, &plan), "");
    return plan;
}

TEST(RunPlanMachine, SerialMiceGetSerwheelUnlessToldOtherwise) {
    // com1's override is a path to a shared object and com2's is a service name; the PS/2 mouse
    // takes no override here.
    RunPlan plan = Machine("three-button", "five-byte", "extended", {"com2=serfive", "com1=/tmp/x/mine.so"});
    // mice[] is indexed in this same port order: 0 is com1, 1 is com2, 2 is ps2.
    ASSERT_EQ(plan.MouseNames(), (std::vector<std::string>{"com1", "com2", "ps2"}));
    EXPECT_EQ(plan.mice[0].driver, "/tmp/x/mine.so");
    EXPECT_EQ(plan.mice[1].driver, "serfive");
    EXPECT_FALSE(plan.mice[2].serial);
    // A path override contributes its file's stem, so "/tmp/x/mine.so" yields "mine". The services
    // follow port order: com1's first, then com2's.
    EXPECT_EQ(plan.SerialServices(), (std::vector<std::string>{"mine", "serfive"}));
    // With no override, a serial mouse gets serwheel; the model ("wheel" here) does not choose the
    // driver.
    EXPECT_EQ(Machine("wheel", "", "").mice[0].driver, "serwheel");
}

TEST(RunPlanMachine, RefusesWhatItCannotBuild) {
    struct Case {
        MachineChoice choice;
        const char* message;
    };
    // Each message is only a fragment of the refusal, matched as a substring, so the words around
    // it can change without breaking these cases.
    const Case cases[] = {
        {{"", "", "", {}}, "the PC needs a mouse"},
        {{"trackball", "", "", {}}, "unknown serial mouse 'trackball' for com1"},
        {{"", "", "optical", {}}, "unknown PS/2 mouse 'optical'"},
        {{"wheel", "", "", {"com2=serfive"}}, "no serial mouse on 'com2'"},
        {{"wheel", "", "", {"com1"}}, "--driver takes PORT=DRIVER"},
        {{"wheel", "", "", {"com1=sermouse"}}, "unknown driver 'sermouse'"},
        {{"wheel", "", "standard", {"ps2=serwheel"}}, "keeps the i8042 port driver"},
    };
    for (const Case& c : cases) {
        RunPlan plan;
        std::string message = mousesim::PlanMachine(c.choice, &plan);
        // The actual message is streamed after the check, so a mismatch shows what PlanMachine
        // really said.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(RunPlanScript, EachActionWithItsDeviceAndNumbers) {
    RunPlan plan = Machine("wheel", "three-button", "extended");
    ASSERT_EQ(mousesim::ParseScript("# a session\n"
                                    "com1: move -5 7   # left and down\n"
                                    "ps2: press 4\n"
                                    "com2: release middle\n"
                                    "com1: wheel -3\n"
                                    "\n"
                                    "unplug com1\n"  // a mouse action takes no device argument
                                    "wait 250\n",
                                    &plan),
              "script line 7: expected unplug, got 'unplug com1'");
    // This parse reuses the plan the refused script left behind. The expected list below holds
    // exactly these 16 actions, so nothing of the first script stayed in plan.script.
    ASSERT_EQ(mousesim::ParseScript("com1: move -5 7 # left and down\n"
                                    "ps2: press 4\n"
                                    "com2: release middle\n"
                                    "com1: wheel -3\n"
                                    "com2: unplug\n"
                                    "com2: plug\n"
                                    "wait 250\n"
                                    "open com1\n"
                                    "com2: close\n"
                                    "ps2: stop ps2\n"
                                    "start ps2\n"
                                    "sleep\n"
                                    "resume\n"
                                    "remove com2\n"
                                    "wmi com1\n"
                                    "attributes ps2\n",
                                    &plan),
              "");
    // a and b hold the action's numbers: DX and DY for a move, the button for a press or release,
    // the steps for a wheel, milliseconds for a wait. Any number an action lacks stays 0.
    struct Expected {
        Kind kind;
        const char* device;
        int64_t a, b;
        int line;
    };
    // "press 4" is stored as 3 and "middle" as 2. Machine-wide actions (wait, sleep, resume) have
    // an empty device. A device may come from a prefix ("com2: close") or from the word after the
    // action ("open com1").
    const Expected expected[] = {
        {Kind::Move, "com1", -5, 7, 1},  {Kind::Press, "ps2", 3, 0, 2},   {Kind::Release, "com2", 2, 0, 3},
        {Kind::Wheel, "com1", -3, 0, 4}, {Kind::Unplug, "com2", 0, 0, 5}, {Kind::Plug, "com2", 0, 0, 6},
        {Kind::Wait, "", 250, 0, 7},     {Kind::Open, "com1", 0, 0, 8},   {Kind::Close, "com2", 0, 0, 9},
        {Kind::Stop, "ps2", 0, 0, 10},   {Kind::Start, "ps2", 0, 0, 11},  {Kind::Sleep, "", 0, 0, 12},
        {Kind::Resume, "", 0, 0, 13},    {Kind::Remove, "com2", 0, 0, 14}, {Kind::Wmi, "com1", 0, 0, 15},
        {Kind::Attributes, "ps2", 0, 0, 16},
    };
    // The size is asserted first so that expected[i] below cannot run past the table.
    ASSERT_EQ(plan.script.size(), std::size(expected));
    for (size_t i = 0; i < plan.script.size(); ++i) {
        const ScriptAction& a = plan.script[i];
        // Any failure in this iteration then shows the action's own text.
        SCOPED_TRACE(a.text);
        EXPECT_EQ(a.kind, expected[i].kind);
        EXPECT_EQ(a.device, expected[i].device);
        EXPECT_EQ(a.a, expected[i].a);
        EXPECT_EQ(a.b, expected[i].b);
        EXPECT_EQ(a.line, expected[i].line);
    }
    // text keeps the words of the line without the trailing comment or the spaces before it.
    EXPECT_EQ(plan.script[0].text, "com1: move -5 7") << "the comment is not part of the line";
}

TEST(RunPlanScript, ALineWithoutADeviceGoesToTheOnlyMouse) {
    RunPlan one = Machine("wheel", "", "");
    ASSERT_EQ(mousesim::ParseScript("move 1 2\nopen\nwmi\n", &one), "");
    // With a single mouse, every line without a prefix goes to it, open and wmi included.
    for (const ScriptAction& a : one.script) EXPECT_EQ(a.device, "com1") << a.text;
    RunPlan two = Machine("wheel", "", "standard");
    // With two mice, a line without a prefix is refused even right after a line that named ps2: a
    // prefix holds only for its own line.
    EXPECT_EQ(mousesim::ParseScript("ps2: move 1 2\nmove 1 2\n", &two),
              "script line 2: which mouse? begin the line with com1: or ps2:");
}

TEST(RunPlanScript, WhiteSpaceOfEveryKindSeparatesWordsAndBlanksALine) {
    // A form feed or vertical tab alone on a line once read past the end of
    // the line's words.
    RunPlan plan = Machine("wheel", "", "");
    ASSERT_EQ(mousesim::ParseScript("\f\n\v\n \f\t\v\r\nmove\v1\f-2\n\f# comment\n\vwait 5\f\n", &plan), "");
    ASSERT_EQ(plan.script.size(), 2u);
    EXPECT_EQ(plan.script[0].kind, Kind::Move);
    EXPECT_EQ(plan.script[0].line, 4);
    EXPECT_EQ(plan.script[0].b, -2);
    EXPECT_EQ(plan.script[1].text, "wait 5");
}

TEST(RunPlanScript, EveryMalformedLineIsRefusedWithItsNumber) {
    struct Case {
        const char* line;
        const char* message;
    };
    // These cases also mark out ranges. 100001 is refused as a move, 1001 as wheel steps, and both
    // -1 and 86400001 as a wait.
    const Case cases[] = {
        {"fly away", "unknown action 'fly'"},
        {"move 1", "expected move DX DY"},
        {"move 1 2 3", "expected move DX DY"},
        {"move 1 x", "a move is two whole numbers"},
        {"move 100001 0", "a move is two whole numbers"},
        {"move 1.5 0", "a move is two whole numbers"},
        {"press thumb", "unknown button 'thumb'"},
        {"press", "expected press"},
        {"wheel", "expected wheel N"},
        {"wheel 1001", "wheel steps are a whole number"},
        {"wait -1", "a wait is a whole number of milliseconds"},
        {"wait 86400001", "a wait is a whole number of milliseconds"},
        {"wait", "expected wait MS"},
        {"com1: wait 5", "wait is for the whole machine"},
        {"ps2: sleep", "sleep is for the whole machine"},
        {"resume now", "expected resume"},
        {"com3: move 1 1", "no mouse 'com3' on this PC (it has com1, ps2)"},
        {"open com2", "no mouse 'com2'"},
        {"com1: open ps2", "two devices, 'com1' and 'ps2'"},
        {"open com1 ps2", "expected open DEV"},
        {"com1:", "'com1:' with no action after it"},
    };
    for (const Case& c : cases) {
        // The machine has com1 and ps2 only, so both com2 and com3 are unknown here.
        RunPlan plan = Machine("wheel", "", "standard");
        std::string message = mousesim::ParseScript(std::string("com1: move 1 1\n\n") + c.line + "\n", &plan);
        // rfind with position 0 succeeds only at index 0, so this is a starts-with test.
        EXPECT_EQ(message.rfind("script line 3: ", 0), 0u) << c.line << ": " << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << c.line << ": " << message;
        EXPECT_TRUE(plan.script.empty()) << "nothing of a refused script is kept";
    }
}

TEST(RunPlanRegistry, ValuesGoToTheServicesOrTheMouseNamed) {
    RunPlan plan = Machine("wheel", "five-byte", "standard", {"com2=serfive"});
    // A bare "Parameters\" key applies to every serial service on the machine. A key named after a
    // service or a mouse applies to that one alone.
    ASSERT_EQ(mousesim::ParseRegistry("# the drivers' defaults\n"
                                      "Parameters\\SampleRate = 100\n"
                                      "serfive\\Parameters\\NumberOfButtons=0x3\n"
                                      "com1\\WaitEventMask=0xFFFFFFFF\n"
                                      "com2\\NumberOfButtons=\"five\"\n",
                                      &plan),
              "");
    // Four value lines give five settings, because the first one is copied for both serwheel and
    // serfive.
    ASSERT_EQ(plan.registry.size(), 5u);
    using Key = RegistrySetting::Key;
    struct Expected {
        Key key;
        const char* target;
        const char* name;
        bool isString;
        uint32_t dword;
    };
    // 0x3 reads as hex 3, and 0xFFFFFFFF is the largest DWORD accepted. A quoted value is a
    // string: its dword stays 0 and its text loses the quotes.
    const Expected expected[] = {
        {Key::ServiceParameters, "serwheel", "SampleRate", false, 100},
        {Key::ServiceParameters, "serfive", "SampleRate", false, 100},
        {Key::ServiceParameters, "serfive", "NumberOfButtons", false, 3},
        {Key::Device, "com1", "WaitEventMask", false, 0xFFFFFFFF},
        {Key::Device, "com2", "NumberOfButtons", true, 0},
    };
    for (size_t i = 0; i < plan.registry.size(); ++i) {
        const RegistrySetting& s = plan.registry[i];
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.key, expected[i].key);
        EXPECT_EQ(s.target, expected[i].target);
        EXPECT_EQ(s.name, expected[i].name);
        EXPECT_EQ(s.isString, expected[i].isString);
        EXPECT_EQ(s.dword, expected[i].dword);
    }
    EXPECT_EQ(plan.registry[4].text, "five");
}

TEST(RunPlanRegistry, EveryMalformedLineOrValueIsRefusedWithItsNumber) {
    struct Case {
        const char* line;
        const char* message;
    };
    // A DWORD is decimal or 0x hex, within 32 bits, and must take up the whole value. An empty
    // value, a sign, an overflow, a bare "0x" or trailing letters are each refused.
    const Case cases[] = {
        {"SampleRate", "expected KEY\\NAME=VALUE"},
        {"SampleRate=100", "expected KEY\\NAME=VALUE"},
        {"Parameters\\=100", "expected KEY\\NAME=VALUE"},
        {"Parameters\\SampleRate=", "is neither a REG_DWORD"},
        {"Parameters\\SampleRate=-1", "is neither a REG_DWORD"},
        {"Parameters\\SampleRate=4294967296", "is neither a REG_DWORD"},
        {"Parameters\\SampleRate=0x100000000", "is neither a REG_DWORD"},
        {"Parameters\\SampleRate=0x", "is neither a REG_DWORD"},
        {"Parameters\\SampleRate=12abc", "is neither a REG_DWORD"},
        {"Parameters\\SampleRate=\"a\"b\"", "a string value holds no"},
        {"Parameters\\Sample Rate=1", "a value name without spaces"},
        {"serfive\\Parameters\\SampleRate=1", "'serfive' is not the driver of a serial mouse on this PC"},
        {"com2\\SampleRate=1", "unknown key 'com2'"},
        {"Enum\\Device\\SampleRate=1", "unknown key 'Enum\\Device'"},
    };
    for (const Case& c : cases) {
        RunPlan plan = Machine("wheel", "", "standard");
        std::string message = mousesim::ParseRegistry(std::string("# values\nParameters\\SampleRate=40\n") + c.line, &plan);
        EXPECT_EQ(message.rfind("registry line 3: ", 0), 0u) << c.line << ": " << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << c.line << ": " << message;
    }
    // A machine with only a PS/2 mouse has no serial service for a Parameters value to go to.
    RunPlan ps2Only = Machine("", "", "standard");
    EXPECT_NE(mousesim::ParseRegistry("Parameters\\SampleRate=1", &ps2Only).find("no serial mouse"),
              std::string::npos);
}

TEST(RunPlanRegistry, WhiteSpaceOfEveryKindBlanksALineAndIsNoPartOfAName) {
    RunPlan plan = Machine("wheel", "", "");
    ASSERT_EQ(mousesim::ParseRegistry("\f\n\v\r\n\fParameters\\SampleRate=\v60\f\n", &plan), "");
    ASSERT_EQ(plan.registry.size(), 1u);
    EXPECT_EQ(plan.registry[0].name, "SampleRate");
    EXPECT_EQ(plan.registry[0].dword, 60u);
    EXPECT_EQ(plan.registry[0].line, 3);
    // A vertical tab inside a name counts as a space. Only the message is checked, though the plan
    // already holds the earlier setting.
    EXPECT_NE(mousesim::ParseRegistry("Parameters\\Sample\vRate=1", &plan).find("a value name without spaces"),
              std::string::npos);
}

TEST(RunPlanScript, TheDefaultScriptFitsTheDefaultMachine) {
    RunPlan plan;
    // The default script must parse against the default machine, so a change to either one has to
    // keep the two in step.
    ASSERT_EQ(mousesim::PlanMachine(mousesim::DefaultMachine(), &plan), "");
    ASSERT_EQ(mousesim::ParseScript(mousesim::kDefaultScript, &plan), "");
    EXPECT_FALSE(plan.script.empty());
}

}  // namespace
