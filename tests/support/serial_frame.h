// A serial mouse's whole device stack on the simulated machine, built by the
// driver's own DriverEntry and AddMouseDevice and removed the way Plug and
// Play removes it: the COM port model, the serial enumerator's physical
// device for the mouse, the serial driver's device above it with its
// dispatch table and the service key path kept in the driver object
// extension, and the mouse class model on top. Plug and Play does not start
// it: the frame tests and the fuzz targets drive the frame's routines
// themselves.
#pragma once

#include <memory>
#include <string>

#include "serial_core/device_frame.h"
#include "serial_core/port_info_wmi.h"
#include "sim/devices/mouse_class.h"
#include "sim/devices/serial_enumerator.h"
#include "sim/devices/serial_port.h"
#include "sim/kernel.h"
#include "sim/mice/serial_mouse.h"
#include "sim/pnp.h"
#include "sim/registry.h"

inline const wchar_t kServiceName[] = L"serwheel";

// Removal as Plug and Play does it, by hand, as a test may have drained the
// remove lock already (`lockDrained`): halted (WMI deregistered, reading and
// monitoring cancelled), the remove lock drained, both requests freed, the
// device detached and deleted.
inline void RemoveFrameDevice(DeviceState* state, bool lockDrained) {
    state->RemovePending = TRUE;
    if (!state->Halted) IoWMIRegistrationControl(state->Self, WMIREG_ACTION_DEREGISTER);
    state->Halted = TRUE;
    IoCancelIrp(state->ReadRequest);
    if (state->WaitMaskRequest != nullptr) IoCancelIrp(state->WaitMaskRequest);
    if (!lockDrained) {
        int tag = 0;
        IoAcquireRemoveLockEx(&state->RemoveLock, &tag, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
        IoReleaseRemoveLockAndWaitEx(&state->RemoveLock, &tag, sizeof(IO_REMOVE_LOCK));
    }
    IoFreeIrp(state->ReadRequest);
    if (state->WaitMaskRequest != nullptr) IoFreeIrp(state->WaitMaskRequest);
    PDEVICE_OBJECT self = state->Self;
    IoDetachDevice(state->LowerDevice);
    IoDeleteDevice(self);
    sim::Kernel::Current().Settle();
}

class SerialFrameStack {
  public:
    // The stack, with a modeled mouse by name ("" for no line end at all).
    explicit SerialFrameStack(const std::string& model = "three-button") : kernel_(sim::Kernel::Current()) {
        port_ = std::make_unique<sim::SerialPortModel>();
        enumerator_ = std::make_unique<sim::SerialEnumeratorModel>(*port_);
        if (!model.empty()) mouse_ = sim::SerialMouse::Create(model, *port_);
        driver_ = kernel_.LoadDriver(L"\\Driver\\serwheel", DriverEntry, sim::Registry::ServiceKeyPath(kServiceName));
        sim::AddDevice(driver_, enumerator_->PhysicalDevice());
        state_ = static_cast<DeviceState*>(enumerator_->PhysicalDevice()->AttachedDevice->DeviceExtension);
        class_ = std::make_unique<sim::MouseClassModel>();
        class_->AttachTo(enumerator_->PhysicalDevice());
    }

    // Removes the device unless that was done, then deletes the models and
    // unloads the driver; after a verifier stop nothing can be taken apart.
    ~SerialFrameStack() {
        if (!kernel_.Failures().empty()) return;
        Remove(false);
        mouse_.reset();
        enumerator_.reset();
        port_.reset();
        kernel_.UnloadDriver(driver_);
    }

    SerialFrameStack(const SerialFrameStack&) = delete;
    SerialFrameStack& operator=(const SerialFrameStack&) = delete;

    // The class driver leaves the stack, then the device is removed
    // (`lockDrained`: a removal already drained its remove lock).
    void Remove(bool lockDrained) {
        if (state_ == nullptr) return;
        class_.reset();
        RemoveFrameDevice(state_, lockDrained);
        state_ = nullptr;
    }

    DeviceState& state() { return *state_; }
    PDRIVER_OBJECT driver() { return driver_; }
    sim::SerialPortModel& port() { return *port_; }
    sim::SerialEnumeratorModel& enumerator() { return *enumerator_; }
    sim::SerialMouse* mouse() { return mouse_.get(); }
    sim::MouseClassModel& mouseClass() { return *class_; }

  private:
    sim::Kernel& kernel_;
    std::unique_ptr<sim::SerialPortModel> port_;
    std::unique_ptr<sim::SerialEnumeratorModel> enumerator_;
    std::unique_ptr<sim::SerialMouse> mouse_;
    std::unique_ptr<sim::MouseClassModel> class_;
    PDRIVER_OBJECT driver_ = nullptr;
    DeviceState* state_ = nullptr;
};
