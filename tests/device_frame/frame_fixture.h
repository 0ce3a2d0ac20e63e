// The frame tests' fixture: a serial mouse's whole device stack
// (tests/support/serial_frame.h) under seeded preemption, removal while a
// request holds the remove lock, and what the port saw.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "serial_core/device_frame.h"
#include "serial_core/serial_port.h"
#include "sim/devices/mouse_class.h"
#include "sim/devices/serial_enumerator.h"
#include "sim/devices/serial_port.h"
#include "sim/error_log.h"
#include "sim/mice/serial_mouse.h"
#include "sim/pnp.h"
#include "sim/registry.h"
#include "tests/support/serial_frame.h"
#include "tests/support/sim_test.h"
#include "windows/messages/serial_mouse_messages.h"

class FrameTest : public SimTest {
  protected:
    // Preemption with the given seed; the stack is built by Build().
    void StartWithSeed(uint64_t seed) {
        sim::KernelOptions options;
        options.seed = seed;
        options.preemption = 0.3;
        StartKernel(options);
    }

    void SetUp() override { StartWithSeed(1); }

    // The stack, with a modeled mouse by name ("" for no line end at all).
    void Build(const std::string& model = "three-button") {
        stack_ = std::make_unique<SerialFrameStack>(model);
        kernel().errorLog().RegisterMessageTable(L"\\Driver\\serwheel", SerialMouseMessages, SerialMouseMessageCount);
    }

    void EndObjects() override {
        if (stack_ != nullptr && kernel().Failures().empty()) {
            if (holding_) ReleaseHeldRemoveLock();
            stack_->Remove(drained_);
        }
        stack_.reset();
    }

    // The remove lock as removal leaves it while a request is still in the
    // driver: a Plug and Play thread has begun to drain it and waits for the
    // acquisition held here. Every acquisition now fails.
    void BeginRemovalWhileHeld() {
        IoAcquireRemoveLockEx(&state().RemoveLock, &heldTag_, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
        holding_ = true;
        kernel().CreateThread("removal", [this] {
            IoAcquireRemoveLockEx(&state().RemoveLock, &drainTag_, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
            IoReleaseRemoveLockAndWaitEx(&state().RemoveLock, &drainTag_, sizeof(IO_REMOVE_LOCK));
            drained_ = true;
        });
        kernel().Settle();
    }
    void ReleaseHeldRemoveLock() {
        holding_ = false;
        IoReleaseRemoveLockEx(&state().RemoveLock, &heldTag_, sizeof(IO_REMOVE_LOCK));
        kernel().Settle();
    }

    // Connects the class model and opens the device.
    NTSTATUS ConnectAndOpen() {
        NTSTATUS status = mouseClass().Connect();
        if (!NT_SUCCESS(status)) return status;
        return mouseClass().Open();
    }

    // Requests the port saw, by major function (and code for device control).
    std::vector<const sim::SerialRequestRecord*> PortRequests(UCHAR major, ULONG code = 0) const {
        return stack_->port().RequestsOf(major, code);
    }
    ULONG LastWaitMask() const {
        auto sets = PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_WAIT_MASK);
        if (sets.empty() || sets.back()->input.size() < 4) return 0xDEADBEEF;
        ULONG mask;
        std::memcpy(&mask, sets.back()->input.data(), 4);
        return mask;
    }

    DeviceState& state() { return stack_->state(); }
    sim::SerialPortModel& port() { return stack_->port(); }
    sim::SerialEnumeratorModel& enumerator() { return stack_->enumerator(); }
    sim::MouseClassModel& mouseClass() { return stack_->mouseClass(); }
    sim::SerialMouse* mouse() { return stack_->mouse(); }
    sim::Registry& registry() { return kernel().registry(); }
    std::wstring ParametersKey() const { return sim::Registry::ServiceKeyPath(kServiceName) + L"\\Parameters"; }
    std::wstring DeviceKey() { return registry().DeviceKeyPath(enumerator().PhysicalDevice()); }

  private:
    std::unique_ptr<SerialFrameStack> stack_;
    int heldTag_ = 0;
    int drainTag_ = 0;
    bool holding_ = false;
    bool drained_ = false;
};
