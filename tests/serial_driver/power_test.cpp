// Power of both serial drivers, each from its own image: system standby and
// resume as the power manager turns them into device power requests, with a
// client open (the mouse stops and starts again from scratch), without one
// and without a mouse (the enumerator is asked to drop the device), and the
// requests that only pass through.
#include "tests/serial_driver/driver_fixture.h"

namespace {

using Kind = sim::PnpEvent::Kind;

class PowerTest : public SerialDriverTest {
  protected:
    // The last device power event the manager recorded for state `to`.
    const sim::PnpEvent* DevicePower(DEVICE_POWER_STATE to) {
        const sim::PnpEvent* found = nullptr;
        for (const auto& e : kernel().pnp().Events()) {
            if (e.kind == Kind::Power && e.minorFunction == IRP_MN_SET_POWER && e.powerType == DevicePowerState &&
                e.powerState.DeviceState == to) {
                found = &e;
            }
        }
        return found;
    }
    // The bus driver's record of the last device set-power to `to`.
    const sim::BusRequestRecord* BusPower(DEVICE_POWER_STATE to) {
        const sim::BusRequestRecord* found = nullptr;
        for (const auto& r : enumerator().BusRequests()) {
            if (r.majorFunction == IRP_MJ_POWER && r.minorFunction == IRP_MN_SET_POWER &&
                r.powerType == DevicePowerState && r.powerState.DeviceState == to) {
                found = &r;
            }
        }
        return found;
    }
    size_t RecordsAfterMove() {
        mouseClass().ClearRecords();
        mouse().Move(1, 0);
        kernel().RunFor(sim::Milliseconds(200));
        return mouseClass().Records().size();
    }
    size_t PowerUps() { return PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_RTS).size(); }
};

TEST_P(PowerTest, StandbyStopsTheMouseAndResumeStartsItAgainWithAClientOpen) {
    StartAndOpen();
    ASSERT_GT(RecordsAfterMove(), 0u);
    PDEVICE_OBJECT self = Self();

    kernel().pnp().Sleep();
    const sim::PnpEvent* d3 = DevicePower(PowerDeviceD3);
    ASSERT_NE(d3, nullptr);
    EXPECT_EQ(d3->status, STATUS_SUCCESS);
    EXPECT_EQ(State().PowerState, PowerDeviceD3);
    EXPECT_TRUE(State().PoweringDown);
    EXPECT_FALSE(port().ReadPending()) << "reading stopped";
    // RTS cleared, 150 ms for the mouse, the new state recorded, and only
    // then the request on its way down, already marked successful.
    auto clears = PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_CLR_RTS);
    ASSERT_FALSE(clears.empty());
    sim::Ticks cleared = clears.back()->completedAt;
    auto changes = sim::PowerStateChanges(self);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().type, DevicePowerState);
    EXPECT_EQ(changes.back().state.DeviceState, PowerDeviceD3);
    EXPECT_GE(changes.back().time - cleared, sim::Milliseconds(150));
    const sim::BusRequestRecord* below = BusPower(PowerDeviceD3);
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(below->statusOnArrival, STATUS_SUCCESS);
    EXPECT_GE(below->time, changes.back().time);
    EXPECT_EQ(RecordsAfterMove(), 0u) << "no records while asleep";

    size_t powerUps = PowerUps();
    kernel().pnp().Resume();
    const sim::PnpEvent* d0 = DevicePower(PowerDeviceD0);
    ASSERT_NE(d0, nullptr);
    EXPECT_EQ(d0->status, STATUS_SUCCESS);
    // The port stack powered up first, then the state was recorded and the
    // mouse identified again.
    changes = sim::PowerStateChanges(self);
    EXPECT_EQ(changes.back().state.DeviceState, PowerDeviceD0);
    EXPECT_GE(changes.back().time, BusPower(PowerDeviceD0)->time);
    EXPECT_GT(PowerUps(), powerUps) << "identified again";
    EXPECT_EQ(State().PowerState, PowerDeviceD0);
    EXPECT_FALSE(State().PoweringDown);
    EXPECT_GT(RecordsAfterMove(), 0u) << "records flow again";
    EXPECT_TRUE(enumerator().RemoveSelfRequests().empty());
}

TEST_P(PowerTest, ResumeWithoutAClientAsksTheEnumeratorToDropTheDevice) {
    Start();
    kernel().pnp().Sleep();
    kernel().pnp().Resume();
    kernel().pnp().WaitIdle();
    const sim::PnpEvent* d0 = DevicePower(PowerDeviceD0);
    ASSERT_NE(d0, nullptr);
    EXPECT_EQ(d0->status, STATUS_UNSUCCESSFUL) << "reading cannot start without a client";
    EXPECT_EQ(enumerator().RemoveSelfRequests().size(), 1u);
    EXPECT_EQ(kernel().pnp().State(Pdo()), sim::DeviceNodeState::Removed);
    EXPECT_TRUE(Happened(Kind::DriverUnloaded));
}

TEST_P(PowerTest, ResumeWithTheMouseGoneLogsItAndTheDeviceIsRemoved) {
    StartAndOpen();
    kernel().pnp().Sleep();
    mouse().Unplug();
    kernel().pnp().Resume();
    kernel().pnp().WaitIdle();
    EXPECT_EQ(DevicePower(PowerDeviceD0)->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kernel().errorLog().Entries().size(), 1u);
    ASSERT_EQ(PortRequests(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_SERENUM_REMOVE_SELF).size(), 0u)
        << "the enumerator handles the request itself";
    EXPECT_EQ(enumerator().RemoveSelfRequests().size(), 1u);
    EXPECT_EQ(kernel().pnp().State(Pdo()), sim::DeviceNodeState::Removed);
}

TEST_P(PowerTest, RequestsThatChangeNothingPassThrough) {
    StartAndOpen();
    size_t clears = PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_CLR_RTS).size();
    // D0 while in D0, and the system's own requests: nothing happens.
    EXPECT_EQ(sim::SetDevicePower(Pdo(), PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(sim::SetSystemPower(Pdo(), PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(State().PowerState, PowerDeviceD0);
    EXPECT_TRUE(port().ReadPending()) << "still reading";
    EXPECT_TRUE(sim::PowerStateChanges(Self()).empty());

    // A second D3 while in D3 passes down without powering down again.
    EXPECT_EQ(sim::SetDevicePower(Pdo(), PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_CLR_RTS).size(), clears + 1);
    EXPECT_EQ(sim::SetDevicePower(Pdo(), PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_CLR_RTS).size(), clears + 1);
    EXPECT_EQ(sim::PowerStateChanges(Self()).size(), 1u);
    EXPECT_EQ(sim::SetDevicePower(Pdo(), PowerDeviceD0), STATUS_SUCCESS);
}

TEST_P(PowerTest, APowerUpTheBusFailsIsNotRetried) {
    StartAndOpen();
    ASSERT_EQ(sim::SetDevicePower(Pdo(), PowerDeviceD3), STATUS_SUCCESS);
    enumerator().FailDevicePower(PowerDeviceD0, STATUS_IO_DEVICE_ERROR);
    size_t powerUps = PowerUps();
    EXPECT_EQ(sim::SetDevicePower(Pdo(), PowerDeviceD0), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(State().PowerState, PowerDeviceD0) << "recorded before the request went down";
    EXPECT_EQ(sim::PowerStateChanges(Self()).back().state.DeviceState, PowerDeviceD3) << "no PoSetPowerState to D0";
    EXPECT_EQ(PowerUps(), powerUps) << "no restart";
    EXPECT_TRUE(enumerator().RemoveSelfRequests().empty());
}

TEST_P(PowerTest, ClearingRtsFailsThePowerDownGoesOnWithoutTheWait) {
    StartAndOpen();
    port().FailRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_CLR_RTS, STATUS_IO_DEVICE_ERROR);
    sim::Ticks start = kernel().Now();
    EXPECT_EQ(sim::SetDevicePower(Pdo(), PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_LT(kernel().Now() - start, sim::Milliseconds(150));
    EXPECT_EQ(BusPower(PowerDeviceD3)->statusOnArrival, STATUS_SUCCESS);
    EXPECT_EQ(sim::SetDevicePower(Pdo(), PowerDeviceD0), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Drivers, PowerTest, ::testing::ValuesIn(kSerialDrivers), SerialDriverName);

}  // namespace
