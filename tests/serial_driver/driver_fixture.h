// A whole serial mouse driver on the simulated machine, as Windows 2000
// drives it: the driver's own image (serwheel or serfive, each with its own
// copy of the core) installed as a service, a COM port with the serial
// enumerator's physical device for a modeled mouse, and the mouse class
// driver as the upper filter. The Plug and Play manager loads the driver,
// adds and starts the device; the tests then open it, move the mouse, power
// it down and up, unplug and remove it. Every test runs under seeded
// preemption and ends with the verifier's verdict, leaks included.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "serial_core/device_state.h"
#include "sim/devices/mouse_class.h"
#include "sim/devices/serial_enumerator.h"
#include "sim/devices/serial_port.h"
#include "sim/driver_image.h"
#include "sim/error_log.h"
#include "sim/mice/serial_mouse.h"
#include "sim/pnp.h"
#include "sim/registry.h"
#include "tests/support/sim_test.h"
#include "windows/messages/serial_mouse_messages.h"

// One of the two serial drivers, with a mouse it serves.
struct SerialDriverCase {
    const char* service;
    const char* mouse;
    USHORT buttons;  // NumberOfButtons after identification
    const char* name;  // of the test instance
};

inline const SerialDriverCase kSerialDrivers[] = {
    {"serwheel", "three-button", 3, "serwheel"},
    {"serfive", "five-byte", 3, "serfive"},
};

inline void PrintTo(const SerialDriverCase& c, std::ostream* os) { *os << c.name; }

inline std::string SerialDriverName(const ::testing::TestParamInfo<SerialDriverCase>& info) {
    return info.param.name;
}

class SerialDriverTest : public SimTest, public ::testing::WithParamInterface<SerialDriverCase> {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        service_ = Wide(GetParam().service);
        kernel().pnp().InstallDriverImage(service_, sim::DriverImage::PathOf(GetParam().service));
        kernel().errorLog().RegisterMessageTable(DriverName(), SerialMouseMessages, SerialMouseMessageCount);
    }

    // The COM port with the enumerator's device for `model` ("" for nothing
    // on the line) and the class driver, not yet reported to Plug and Play.
    void Build(const std::string& model) {
        port_ = std::make_unique<sim::SerialPortModel>();
        enumerator_ = std::make_unique<sim::SerialEnumeratorModel>(*port_);
        if (!model.empty()) mouse_ = sim::SerialMouse::Create(model, *port_);
        class_ = std::make_unique<sim::MouseClassModel>();
    }
    void Build() { Build(GetParam().mouse); }

    // The enumerator reports the mouse: the driver is loaded if it is not,
    // the device added (the class driver above it) and started.
    sim::DeviceNodeState Report() {
        sim::MouseClassModel* mouseClass = class_.get();
        return kernel().pnp().ReportDevice(Pdo(), service_, {[mouseClass](PDEVICE_OBJECT pdo) {
                                               return mouseClass->AttachTo(pdo);
                                           }});
    }

    // Built, reported and started; the class driver connected.
    void Start() {
        Build();
        ASSERT_EQ(Report(), sim::DeviceNodeState::Started);
        ASSERT_EQ(class_->Connect(), STATUS_SUCCESS);
    }
    // Started and opened by the class driver: the mouse runs.
    void StartAndOpen() {
        Start();
        ASSERT_EQ(class_->Open(), STATUS_SUCCESS);
    }

    // Whatever is still there at the end goes the orderly way.
    void EndObjects() override {
        if (kernel().Failures().empty() && enumerator_ != nullptr &&
            kernel().pnp().State(Pdo()) != sim::DeviceNodeState::Removed &&
            kernel().pnp().State(Pdo()) != sim::DeviceNodeState::Failed) {
            kernel().pnp().RemoveDevice(Pdo());
        }
        if (kernel().Failures().empty()) kernel().pnp().WaitIdle();
        class_.reset();
        mouse_.reset();
        enumerator_.reset();
        port_.reset();
    }

    // Lets the machine run for `ms` of virtual time, then waits until the
    // Plug and Play manager has acted on what happened meanwhile.
    void RunMs(int ms) {
        kernel().RunFor(sim::Milliseconds(ms));
        kernel().pnp().WaitIdle();
    }

    PDEVICE_OBJECT Pdo() const { return enumerator_->PhysicalDevice(); }
    // The driver's device: the one right above the physical device.
    PDEVICE_OBJECT Self() const { return Pdo()->AttachedDevice; }
    DeviceState& State() const { return *static_cast<DeviceState*>(Self()->DeviceExtension); }
    PDRIVER_OBJECT Driver() { return kernel().pnp().LoadedDriver(service_); }
    std::wstring DriverName() const { return L"\\Driver\\" + service_; }
    const std::wstring& Service() const { return service_; }

    // The Plug and Play requests the manager sent, with their final status.
    std::vector<sim::PnpEvent> PnpRequests() {
        std::vector<sim::PnpEvent> found;
        for (const auto& e : kernel().pnp().Events()) {
            if (e.kind == sim::PnpEvent::Kind::Request) found.push_back(e);
        }
        return found;
    }
    bool Happened(sim::PnpEvent::Kind kind) {
        const auto& events = kernel().pnp().Events();
        return std::any_of(events.begin(), events.end(), [&](const sim::PnpEvent& e) { return e.kind == kind; });
    }

    // Requests the port saw, by major function (and code for device control).
    std::vector<const sim::SerialRequestRecord*> PortRequests(UCHAR major, ULONG code = 0) const {
        return port_->RequestsOf(major, code);
    }

    sim::SerialPortModel& port() { return *port_; }
    sim::SerialEnumeratorModel& enumerator() { return *enumerator_; }
    sim::MouseClassModel& mouseClass() { return *class_; }
    sim::SerialMouse& mouse() { return *mouse_; }

    static std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

  private:
    std::wstring service_;
    std::unique_ptr<sim::SerialPortModel> port_;
    std::unique_ptr<sim::SerialEnumeratorModel> enumerator_;
    std::unique_ptr<sim::SerialMouse> mouse_;
    std::unique_ptr<sim::MouseClassModel> class_;
};
