// How long a device start and a return to D0 take in virtual time for each
// modeled mouse each driver serves: both are dominated by the identification
// at their heart (the power cycle of the mouse, its answer, the waits that
// end on clock ticks), and a start that takes longer than it should is the
// first sign of a wait gone wrong.
#include <cctype>
#include <cstring>
#include <string>

#include "tests/serial_driver/driver_fixture.h"

namespace {

struct TimingCase {
    const char* service;
    const char* mouse;
    double startMs;   // IRP_MN_START_DEVICE sent to completed
    double resumeMs;  // the device's D0 request sent to completed, a client open
};

class StartAndResumeTimeTest : public SimTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(StartAndResumeTimeTest, TakeTheIdentificationAndLittleMore) {
    const TimingCase& c = GetParam();
    // Figures for one schedule: no preemption, so each is the same every run.
    sim::KernelOptions options;
    options.preemption = 0;
    StartKernel(options);
    std::wstring service(c.service, c.service + std::strlen(c.service));
    kernel().pnp().InstallDriverImage(service, sim::DriverImage::PathOf(c.service));
    sim::SerialPortModel port;
    sim::SerialEnumeratorModel enumerator(port);
    auto mouse = sim::SerialMouse::Create(c.mouse, port);
    sim::MouseClassModel mouseClass;
    sim::MouseClassModel* cls = &mouseClass;
    ASSERT_EQ(kernel().pnp().ReportDevice(enumerator.PhysicalDevice(), service,
                                          {[cls](PDEVICE_OBJECT pdo) { return cls->AttachTo(pdo); }}),
              sim::DeviceNodeState::Started);
    ASSERT_EQ(mouseClass.Connect(), STATUS_SUCCESS);
    ASSERT_EQ(mouseClass.Open(), STATUS_SUCCESS);
    kernel().pnp().Sleep();
    kernel().pnp().Resume();

    // Each request's time from the event before it: the manager sends them
    // one after another.
    const auto& events = kernel().pnp().Events();
    double start = -1, resume = -1;
    for (size_t i = 1; i < events.size(); ++i) {
        double ms = static_cast<double>(events[i].time - events[i - 1].time) / sim::kTicksPerMillisecond;
        if (events[i].kind == sim::PnpEvent::Kind::Request && events[i].minorFunction == IRP_MN_START_DEVICE) {
            start = ms;
        }
        if (events[i].kind == sim::PnpEvent::Kind::Power && events[i].powerType == DevicePowerState &&
            events[i].powerState.DeviceState == PowerDeviceD0) {
            ASSERT_EQ(events[i].status, STATUS_SUCCESS);
            resume = ms;
        }
    }
    RecordProperty("start_ms", std::to_string(start));
    RecordProperty("resume_ms", std::to_string(resume));
    EXPECT_NEAR(start, c.startMs, 0.5);
    EXPECT_NEAR(resume, c.resumeMs, 0.5);

    mouseClass.Close();
    kernel().pnp().RemoveDevice(enumerator.PhysicalDevice());
    kernel().pnp().WaitIdle();
}

INSTANTIATE_TEST_SUITE_P(Mice, StartAndResumeTimeTest,
                         // The Microsoft family answers within the 200 ms
                         // wait; a wheel mouse's Plug and Play string is read
                         // to its end; a C-series mouse is found by the baud
                         // scan after the power-up answer stayed silent (one
                         // left at 9600 baud is found last), and a power cycle
                         // takes it back to its own baud.
                         ::testing::Values(TimingCase{"serwheel", "two-button", 881.4, 881.3},
                                           TimingCase{"serwheel", "three-button", 881.4, 881.3},
                                           TimingCase{"serwheel", "ballpoint", 881.4, 881.3},
                                           TimingCase{"serwheel", "wheel", 1071.6, 1071.6},
                                           TimingCase{"serwheel", "wheel5", 881.4, 881.3},
                                           TimingCase{"serwheel", "c-series", 1579.0, 1579.0},
                                           TimingCase{"serwheel", "c-series@9600", 1729.2, 1729.2},
                                           TimingCase{"serfive", "five-byte", 881.4, 881.3}),
                         [](const ::testing::TestParamInfo<TimingCase>& info) {
                             std::string name = std::string(info.param.service) + "_" + info.param.mouse;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

}  // namespace
