// A serial mouse's whole device stack on the simulated machine, built the
// way driver entry and AddMouseDevice will build it and removed the way Plug
// and Play will remove it: the COM port model, the serial enumerator's
// physical device for the mouse, the serial driver's device above it with
// its dispatch table and the service key path kept in the driver object
// extension, and the mouse class model on top. The frame tests and the fuzz
// targets share it.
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
#include "sim/registry.h"

inline const wchar_t kServiceName[] = L"serwheel";

// What driver entry does before any device exists: keeps the service key
// path (Length + 2 bytes, NUL-terminated) in the driver object extension
// and sets the frame's dispatch routines.
inline NTSTATUS NTAPI FrameDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    PVOID extension = nullptr;
    IoAllocateDriverObjectExtension(driver, SERVICE_KEY_PATH_CLIENT_ID, sizeof(UNICODE_STRING), &extension);
    if (extension != nullptr) {
        auto* path = static_cast<PUNICODE_STRING>(extension);
        path->MaximumLength = static_cast<USHORT>(registryPath->Length + sizeof(WCHAR));
        path->Length = registryPath->Length;
        path->Buffer =
            static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, path->MaximumLength, SERIAL_MOUSE_POOL_TAG));
        if (path->Buffer != nullptr) {
            RtlZeroMemory(path->Buffer, path->MaximumLength);
            RtlCopyMemory(path->Buffer, registryPath->Buffer, path->Length);
        } else {
            path->Length = path->MaximumLength = 0;
        }
    }
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalIoctl;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->DriverUnload = [](PDRIVER_OBJECT d) {
        auto* path = static_cast<PUNICODE_STRING>(IoGetDriverObjectExtension(d, SERVICE_KEY_PATH_CLIENT_ID));
        if (path != nullptr && path->Buffer != nullptr) ExFreePool(path->Buffer);
    };
    return STATUS_SUCCESS;
}

// The device's creation: its extension initialised, attached above the
// physical device, with its read request and delay timer.
inline DeviceState* CreateFrameDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    PDEVICE_OBJECT self = nullptr;
    IoCreateDevice(driver, sizeof(DeviceState), nullptr, FILE_DEVICE_SERIAL_MOUSE_PORT, 0, FALSE, &self);
    auto* state = static_cast<DeviceState*>(self->DeviceExtension);
    RtlZeroMemory(state, sizeof(DeviceState));
    state->LowerDevice = IoAttachDeviceToDeviceStack(self, physicalDevice);
    state->PhysicalDevice = physicalDevice;
    state->Self = self;
    state->PowerState = PowerDeviceD0;
    IoInitializeRemoveLockEx(&state->RemoveLock, SERIAL_MOUSE_POOL_TAG, 0, 10, sizeof(IO_REMOVE_LOCK));
    state->ReadRequest = IoAllocateIrp(self->StackSize, FALSE);
    KeInitializeTimer(&state->DelayTimer);
    self->Flags &= ~DO_DEVICE_INITIALIZING;
    self->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    return state;
}

// Removal as Plug and Play will do it: halted, reading and monitoring
// cancelled, the remove lock drained (unless `lockDrained`), both requests
// freed, the device detached and deleted.
inline void RemoveFrameDevice(DeviceState* state, bool lockDrained) {
    state->RemovePending = TRUE;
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
        driver_ =
            kernel_.LoadDriver(L"\\Driver\\serwheel", FrameDriverEntry, sim::Registry::ServiceKeyPath(kServiceName));
        state_ = CreateFrameDevice(driver_, enumerator_->PhysicalDevice());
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
