// Plug and Play of both serial drivers, each from its own image, with the
// simulated Plug and Play manager driving the stack: the start with and
// without a mouse, a rebalance with a client open, the capabilities and
// state queries, surprise removal and removal, and a mouse unplugged while
// it runs, through to the driver's unload.
#include <cstring>
#include <optional>

#include "sim/wmi.h"
#include "tests/serial_driver/driver_fixture.h"

namespace {

using Kind = sim::PnpEvent::Kind;

class PnpTest : public SerialDriverTest {
  protected:
    // Index of the first port request of `major` from position `from` on.
    size_t IndexOf(UCHAR major, size_t from = 0) {
        const auto& requests = port().Requests();
        for (size_t i = from; i < requests.size(); ++i) {
            if (requests[i].majorFunction == major) return i;
        }
        return requests.size();
    }
    // When the bus driver received the request, or -1.
    sim::Ticks BusTime(UCHAR major, UCHAR minor) {
        for (const auto& r : enumerator().BusRequests()) {
            if (r.majorFunction == major && r.minorFunction == minor) return r.time;
        }
        return -1;
    }
    // The mouse moves right by `dx`; the records the class driver received
    // for it after `ms`.
    size_t RecordsAfterMove(int dx, int ms = 200) {
        mouseClass().ClearRecords();
        mouse().Move(dx, 0);
        kernel().RunFor(sim::Milliseconds(ms));
        return mouseClass().Records().size();
    }
    // Someone else's work item keeps the system worker busy for `ms` of
    // virtual time, as other drivers' work can on a loaded machine: work
    // items queued meanwhile wait behind it.
    void HoldDelayedWorkQueue(int ms) {
        struct Hold {
            PIO_WORKITEM item;
            LARGE_INTEGER delay;
        };
        Hold* hold = new Hold{IoAllocateWorkItem(mouseClass().Device()), {}};
        ASSERT_NE(hold->item, nullptr);
        hold->delay.QuadPart = -10000LL * ms;
        IoQueueWorkItem(
            hold->item,
            [](PDEVICE_OBJECT, PVOID context) {
                Hold* hold = static_cast<Hold*>(context);
                KeDelayExecutionThread(KernelMode, FALSE, &hold->delay);
                IoFreeWorkItem(hold->item);
                delete hold;
            },
            DelayedWorkQueue, hold);
        kernel().Settle();
    }
    // Stops the running mouse while a removal check is queued or under way
    // and lets `ms` pass: the stopped mouse is not watched, so its lines are
    // not read, no wait goes to the port and nothing counts it lost. The
    // restart watches it again.
    void StopWhileACheckIsUnderWay(int ms) {
        size_t reads = PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_MODEMSTATUS).size();
        ASSERT_EQ(kernel().pnp().Stop(Pdo()), STATUS_SUCCESS);
        RunMs(ms);
        EXPECT_EQ(PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_MODEMSTATUS).size(), reads)
            << "the stopped device's lines were read";
        EXPECT_FALSE(port().WaitPending()) << "a wait went to the stopped device's port";
        EXPECT_FALSE(State().MouseLost);
        ASSERT_EQ(kernel().pnp().Start(Pdo()), STATUS_SUCCESS);
        EXPECT_TRUE(port().WaitPending()) << "the restart armed the monitor";
        EXPECT_GT(RecordsAfterMove(1), 0u);
    }
};

TEST_P(PnpTest, StartWithoutClientsIdentifiesTheMouseAndGivesThePortBack) {
    Build();
    ASSERT_EQ(Report(), sim::DeviceNodeState::Started);
    // Loaded for this device, with its service key path.
    EXPECT_NE(Driver(), nullptr);
    std::vector<UCHAR> minors;
    for (const auto& e : PnpRequests()) minors.push_back(e.minorFunction);
    EXPECT_EQ(minors, (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES,
                                          IRP_MN_QUERY_PNP_DEVICE_STATE}));
    EXPECT_EQ(PnpRequests()[0].status, STATUS_SUCCESS);

    // The port: opened for the start, identification and the monitor's
    // arming, its own settings back, cleanup and close last.
    const auto& requests = port().Requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests.front().majorFunction, IRP_MJ_CREATE);
    EXPECT_EQ(requests[requests.size() - 2].majorFunction, IRP_MJ_CLEANUP);
    EXPECT_EQ(requests.back().majorFunction, IRP_MJ_CLOSE);
    EXPECT_EQ(PortRequests(IRP_MJ_CREATE).size(), 1u);
    EXPECT_FALSE(PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_RTS).empty()) << "the mouse was powered up";
    EXPECT_EQ(PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK).size(), 1u) << "the monitor was armed";
    size_t restore = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].ioControlCode == IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS) restore = i;
    }
    EXPECT_EQ(restore, requests.size() - 3) << "settings restored right before cleanup";
    EXPECT_TRUE(State().Started);
    EXPECT_EQ(State().OpenCount, 0);
    EXPECT_FALSE(port().ReadPending()) << "no read outstanding without a client";
    EXPECT_EQ(State().Attributes.NumberOfButtons, GetParam().buttons);
}

TEST_P(PnpTest, StartWithNoMouseFailsWithOneLogEntryAndTheDriverUnloads) {
    Build("none");
    EXPECT_EQ(Report(), sim::DeviceNodeState::Failed);
    ASSERT_FALSE(PnpRequests().empty());
    EXPECT_EQ(PnpRequests()[0].minorFunction, IRP_MN_START_DEVICE);
    EXPECT_EQ(PnpRequests()[0].status, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(kernel().errorLog().Entries().size(), 1u);
    EXPECT_EQ(kernel().errorLog().Entries()[0].Packet().ErrorCode, STATUS_UNSUCCESSFUL);
    // The port was closed again, the failed device torn down and, being the
    // driver's only one, the driver unloaded.
    EXPECT_EQ(port().Requests().back().majorFunction, IRP_MJ_CLOSE);
    EXPECT_EQ(PnpRequests().back().minorFunction, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(Pdo()->AttachedDevice, nullptr);
    EXPECT_TRUE(Happened(Kind::DriverUnloaded));
    EXPECT_EQ(Driver(), nullptr);
}

TEST_P(PnpTest, StartWhoseCreateIsRefusedFailsWithoutIdentifying) {
    Build();
    port().FailRequests(IRP_MJ_CREATE, 0, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Report(), sim::DeviceNodeState::Failed);
    EXPECT_EQ(PnpRequests()[0].status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(PortRequests(IRP_MJ_DEVICE_CONTROL).empty()) << "no identification";
    EXPECT_TRUE(kernel().errorLog().Entries().empty());
}

TEST_P(PnpTest, RebalanceWithAClientOpenIdentifiesAgainAndReadingRestarts) {
    StartAndOpen();
    ASSERT_GT(RecordsAfterMove(1), 0u);
    size_t creates = PortRequests(IRP_MJ_CREATE).size();
    size_t powerUps = PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_RTS).size();

    EXPECT_EQ(kernel().pnp().Rebalance(Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(PortRequests(IRP_MJ_CREATE).size(), creates) << "the port stayed open";
    EXPECT_GT(PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_RTS).size(), powerUps) << "identified again";
    EXPECT_EQ(State().OpenCount, 1);
    EXPECT_TRUE(State().Started);
    EXPECT_GT(RecordsAfterMove(1), 0u) << "reading restarted";
    std::vector<UCHAR> minors;
    for (const auto& e : PnpRequests()) minors.push_back(e.minorFunction);
    EXPECT_EQ(std::vector<UCHAR>(minors.end() - 3, minors.end()),
              (std::vector<UCHAR>{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE}));
}

TEST_P(PnpTest, QueriesTheBusRefusesAreCancelledAndTheMouseRunsOn) {
    StartAndOpen();
    enumerator().FailPnp(IRP_MN_QUERY_STOP_DEVICE, STATUS_UNSUCCESSFUL);
    enumerator().FailPnp(IRP_MN_QUERY_REMOVE_DEVICE, STATUS_ACCESS_DENIED);
    // The driver passes both queries down untouched: the bus driver's answer
    // is the answer.
    EXPECT_EQ(kernel().pnp().Rebalance(Pdo()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kernel().pnp().RemoveDevice(Pdo()), STATUS_ACCESS_DENIED);
    std::vector<UCHAR> minors;
    for (const auto& e : PnpRequests()) minors.push_back(e.minorFunction);
    EXPECT_EQ(std::vector<UCHAR>(minors.end() - 4, minors.end()),
              (std::vector<UCHAR>{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE,
                                  IRP_MN_CANCEL_REMOVE_DEVICE}));
    EXPECT_EQ(PnpRequests().back().status, STATUS_SUCCESS);
    EXPECT_GT(RecordsAfterMove(1), 0u) << "still running";
    enumerator().FailPnp(IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS);
}

TEST_P(PnpTest, StopEndsReadingUntilTheNextStart) {
    StartAndOpen();
    ASSERT_EQ(sim::SendPnpRequest(Pdo(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    kernel().Settle();
    EXPECT_FALSE(State().Started);
    EXPECT_FALSE(port().ReadPending()) << "the read was cancelled and not issued again";
    EXPECT_EQ(RecordsAfterMove(1), 0u);
    ASSERT_EQ(sim::SendPnpRequest(Pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_GT(RecordsAfterMove(1), 0u);
}

TEST_P(PnpTest, StoppedByTheManagerTheMouseIsSilentUntilTheManagerStartsItAgain) {
    StartAndOpen();
    size_t sent = PnpRequests().size();
    EXPECT_EQ(kernel().pnp().Start(Pdo()), STATUS_INVALID_DEVICE_STATE) << "not stopped";
    EXPECT_EQ(PnpRequests().size(), sent) << "nothing sent";
    EXPECT_EQ(kernel().pnp().Stop(Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(kernel().pnp().State(Pdo()), sim::DeviceNodeState::Stopped);
    EXPECT_EQ(kernel().pnp().Stop(Pdo()), STATUS_INVALID_DEVICE_STATE) << "already stopped";
    EXPECT_EQ(RecordsAfterMove(1), 0u);
    EXPECT_EQ(kernel().pnp().Start(Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(kernel().pnp().State(Pdo()), sim::DeviceNodeState::Started);
    EXPECT_GT(RecordsAfterMove(1), 0u) << "the open handle reads again";
    std::vector<UCHAR> minors;
    for (const auto& e : PnpRequests()) minors.push_back(e.minorFunction);
    EXPECT_EQ(std::vector<UCHAR>(minors.begin() + sent, minors.end()),
              (std::vector<UCHAR>{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE}));
}

TEST_P(PnpTest, WhoeverHearsOfASuccessfulStartFindsTheDeviceStarted) {
    // The device's arrival is what an input thread opens it on: at that
    // moment the device must already count as started.
    std::vector<sim::DeviceNodeState> seen;
    kernel().pnp().Observe([&](const sim::PnpEvent& e) {
        if (e.kind == sim::PnpEvent::Kind::Request && e.minorFunction == IRP_MN_START_DEVICE && NT_SUCCESS(e.status)) {
            seen.push_back(kernel().pnp().State(e.physicalDevice));
        }
    });
    Start();
    ASSERT_EQ(kernel().pnp().Stop(Pdo()), STATUS_SUCCESS);
    ASSERT_EQ(kernel().pnp().Start(Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(seen, (std::vector<sim::DeviceNodeState>(2, sim::DeviceNodeState::Started)));
}

TEST_P(PnpTest, CapabilitiesAllowSurpriseRemovalOnlyWhenTheBusAnswered) {
    Start();
    for (NTSTATUS below : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
        SCOPED_TRACE(sim::FormatStatus(below));
        if (below != STATUS_SUCCESS) enumerator().FailPnp(IRP_MN_QUERY_CAPABILITIES, below);
        DEVICE_CAPABILITIES caps{};
        caps.Size = sizeof(caps);
        caps.Version = 1;
        EXPECT_EQ(sim::SendPnpRequest(Pdo(), IRP_MN_QUERY_CAPABILITIES, nullptr, &caps), below);
        EXPECT_EQ(caps.SurpriseRemovalOK, below == STATUS_SUCCESS ? 1u : 0u);
    }
}

struct DeviceStateCase {
    const char* name;
    std::optional<ULONG> busAnswer;  // nullopt: the bus leaves the request alone
    BOOLEAN mouseLost;
    ULONG_PTR information;
};

TEST_P(PnpTest, DeviceStateReportsALostMouseWhateverTheBusSays) {
    static const DeviceStateCase cases[] = {
        {"not supported below, lost", std::nullopt, TRUE, PNP_DEVICE_REMOVED},
        {"not supported below, present", std::nullopt, FALSE, 0},
        {"answered below, lost", PNP_DEVICE_NOT_DISABLEABLE, TRUE, PNP_DEVICE_NOT_DISABLEABLE | PNP_DEVICE_REMOVED},
        {"answered below, present", PNP_DEVICE_NOT_DISABLEABLE, FALSE, PNP_DEVICE_NOT_DISABLEABLE},
    };
    Start();
    for (const DeviceStateCase& c : cases) {
        SCOPED_TRACE(c.name);
        enumerator().AnswerDeviceState(c.busAnswer);
        State().MouseLost = c.mouseLost;
        ULONG_PTR information = 0xDEAD;
        EXPECT_EQ(sim::SendPnpRequest(Pdo(), IRP_MN_QUERY_PNP_DEVICE_STATE, &information), STATUS_SUCCESS);
        EXPECT_EQ(information, c.information);
    }
    State().MouseLost = FALSE;
}

TEST_P(PnpTest, SurpriseRemovalThenRemovalWithAClientOpenClosesThePortBeforeTheRemoval) {
    StartAndOpen();
    PDEVICE_OBJECT self = Self();
    size_t requestsBefore = port().Requests().size();
    kernel().pnp().SurpriseRemoveDevice(Pdo());
    // Deregistered from WMI (twice would have stopped the machine); reading
    // and the monitor cancelled at the surprise removal; the port got its
    // settings back, cleanup and close before the removal reached the bus
    // driver.
    EXPECT_FALSE(sim::WmiRegistered(self));
    size_t cleanup = IndexOf(IRP_MJ_CLEANUP, requestsBefore);
    size_t close = IndexOf(IRP_MJ_CLOSE, requestsBefore);
    ASSERT_LT(cleanup, port().Requests().size());
    ASSERT_LT(close, port().Requests().size());
    EXPECT_LT(cleanup, close);
    bool restored = false;
    for (size_t i = requestsBefore; i < cleanup; ++i) {
        restored |= port().Requests()[i].ioControlCode == IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS;
    }
    EXPECT_TRUE(restored);
    EXPECT_LE(port().Requests()[close].completedAt, BusTime(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE));
    EXPECT_LT(BusTime(IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL), BusTime(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE));
    // Gone: detached, deleted, both requests freed (the leak check at the end
    // would name them), the driver unloaded.
    EXPECT_EQ(Pdo()->AttachedDevice, nullptr);
    EXPECT_EQ(kernel().pnp().State(Pdo()), sim::DeviceNodeState::Removed);
    EXPECT_TRUE(Happened(Kind::DriverUnloaded));
    // The class driver's handle goes last; the device is gone by then.
    EXPECT_NE(mouseClass().Close(), STATUS_SUCCESS);
}

TEST_P(PnpTest, RemovalOfADeviceNeverOpenedSendsNoCleanupOrClose) {
    for (bool monitored : {true, false}) {
        SCOPED_TRACE(monitored ? "monitored" : "not monitored");
        Build();
        if (!monitored) {
            // No monitoring: the wait request is never allocated.
            kernel().registry().SetDword(kernel().registry().DeviceKeyPath(Pdo()), L"WaitEventMask", 0xFFFFFFFF);
        }
        ASSERT_EQ(Report(), sim::DeviceNodeState::Started);
        EXPECT_EQ(State().WaitMaskRequest != nullptr, monitored);
        size_t requestsBefore = port().Requests().size();
        EXPECT_EQ(kernel().pnp().RemoveDevice(Pdo()), STATUS_SUCCESS);
        EXPECT_EQ(port().Requests().size(), requestsBefore) << "nothing more reached the port";
        EXPECT_EQ(Pdo()->AttachedDevice, nullptr);
        EndObjects();
    }
}

TEST_P(PnpTest, UnpluggedWhileRunningTheDeviceIsRemovedAndTheDriverUnloads) {
    StartAndOpen();
    ASSERT_GT(RecordsAfterMove(1), 0u);
    mouse().Unplug();
    RunMs(500);
    ASSERT_EQ(enumerator().RemoveSelfRequests().size(), 1u);
    std::vector<UCHAR> minors;
    for (const auto& e : PnpRequests()) minors.push_back(e.minorFunction);
    EXPECT_EQ(std::vector<UCHAR>(minors.end() - 2, minors.end()),
              (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(kernel().pnp().State(Pdo()), sim::DeviceNodeState::Removed);
    EXPECT_EQ(Pdo()->AttachedDevice, nullptr);
    EXPECT_TRUE(Happened(Kind::DriverUnloaded));
}

TEST_P(PnpTest, WmiPublishesThePortInformationOfTheIdentifiedMouse) {
    Start();
    sim::WmiRegistration registration = sim::QueryWmiRegistration(Self());
    ASSERT_EQ(registration.status, STATUS_SUCCESS);
    EXPECT_EQ(registration.registryPath, sim::Registry::ServiceKeyPath(Service()));
    ASSERT_EQ(registration.blocks.size(), 1u);
    EXPECT_EQ(registration.blocks[0].flags, static_cast<ULONG>(WMIREG_FLAG_INSTANCE_PDO));
    EXPECT_EQ(registration.blocks[0].pdo, reinterpret_cast<ULONG_PTR>(Pdo()));
    const GUID portInfo = {0x4731F89C, 0x71CB, 0x11D1, {0xA5, 0x2C, 0x00, 0xA0, 0xC9, 0x06, 0x29, 0x10}};
    sim::WmiBlock block = sim::QueryWmiSingleInstance(Self(), portInfo, 20);
    ASSERT_EQ(block.status, STATUS_SUCCESS);
    ASSERT_EQ(block.data.size(), 20u);
    ULONG fields[5];
    std::memcpy(fields, block.data.data(), sizeof(fields));
    // A serial connector, no queue, no errors, the identified buttons, a
    // standard mouse.
    EXPECT_EQ(fields[0], 1u);
    EXPECT_EQ(fields[1], 0u);
    EXPECT_EQ(fields[2], 0u);
    EXPECT_EQ(fields[3], GetParam().buttons);
    EXPECT_EQ(fields[4], 0u);
}

TEST_P(PnpTest, AMonitorWithoutAWorkItemHasTheDeviceStateQueriedAndTheDeviceRemoved) {
    StartAndOpen();
    // The monitor cannot hand its check to a work item: it counts the mouse
    // lost and asks Plug and Play to query the device's state.
    kernel().FailNth(sim::FaultSite::WorkItem, 1);
    mouse().Unplug();
    RunMs(500);
    EXPECT_EQ(sim::DeviceStateInvalidations(Pdo()), 1u);
    EXPECT_TRUE(enumerator().RemoveSelfRequests().empty());
    std::vector<UCHAR> minors;
    for (const auto& e : PnpRequests()) minors.push_back(e.minorFunction);
    EXPECT_EQ(std::vector<UCHAR>(minors.end() - 3, minors.end()),
              (std::vector<UCHAR>{IRP_MN_QUERY_PNP_DEVICE_STATE, IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(kernel().pnp().State(Pdo()), sim::DeviceNodeState::Removed);
}

// Stop and start twice, the first stop's cancelled wait finding no work
// item: a wait cancelled on purpose says nothing of the mouse, so the
// monitor just ends; the next stop must cancel the wait the restart armed.
TEST_P(PnpTest, AStopsCancelledWaitWithoutAWorkItemLosesNoMouse) {
    StartAndOpen();
    kernel().FailNth(sim::FaultSite::WorkItem, 1);
    ASSERT_EQ(kernel().pnp().Stop(Pdo()), STATUS_SUCCESS);
    EXPECT_EQ(sim::DeviceStateInvalidations(Pdo()), 0u);
    ASSERT_EQ(kernel().pnp().Start(Pdo()), STATUS_SUCCESS);
    ASSERT_EQ(kernel().pnp().Stop(Pdo()), STATUS_SUCCESS);
    ASSERT_EQ(kernel().pnp().Start(Pdo()), STATUS_SUCCESS);
    EXPECT_GT(RecordsAfterMove(1), 0u);
    EXPECT_EQ(kernel().pnp().State(Pdo()), sim::DeviceNodeState::Started);
}

// The stop's cancelled wait is checked only after the restart has
// identified the mouse again: the restart must not send the monitor's
// request again before that check is over, and the check must judge the
// cancelled wait, not the one the restart would send.
TEST_P(PnpTest, ARemovalCheckDelayedPastTheRestartJudgesTheStoppedWait) {
    StartAndOpen();
    size_t waits = PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK).size();
    HoldDelayedWorkQueue(2000);
    ASSERT_EQ(kernel().pnp().Stop(Pdo()), STATUS_SUCCESS);
    ASSERT_EQ(kernel().pnp().Start(Pdo()), STATUS_SUCCESS);
    RunMs(2000);
    EXPECT_EQ(PortRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK).size(), waits + 1);
    EXPECT_TRUE(port().WaitPending());
    EXPECT_FALSE(State().MouseLost);
    EXPECT_GT(RecordsAfterMove(1), 0u);
    EXPECT_EQ(kernel().pnp().State(Pdo()), sim::DeviceNodeState::Started);
}

// A line bounced back just before a stop, and its check ran only after the
// stop: the stopped mouse is not watched, so no wait goes to the port, and
// the restart arms the monitor afresh.
TEST_P(PnpTest, ABounceCheckedAfterTheStopSendsNoWait) {
    StartAndOpen();
    HoldDelayedWorkQueue(500);
    mouse().Bounce();
    kernel().RunFor(sim::Milliseconds(10));
    StopWhileACheckIsUnderWay(1000);
}

// A start without clients closes the port again once the mouse is found.
// A line bounces while the port is slow to take its settings back, and the
// check runs only after the close: the closed port is watched no more, so
// no wait goes to it, and the first open arms the monitor afresh.
TEST_P(PnpTest, ABounceWhileTheStartClosesThePortSendsNoWaitToTheClosedPort) {
    Build();
    port().FailRequests(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS,
                        STATUS_IO_DEVICE_ERROR, 1, sim::Milliseconds(3000));
    ASSERT_TRUE(mouse().Play("wait 2500\nbounce\n"));
    HoldDelayedWorkQueue(5000);
    ASSERT_EQ(Report(), sim::DeviceNodeState::Started);
    RunMs(5000);
    EXPECT_FALSE(port().WaitPending()) << "a wait went to the closed port";
    ASSERT_EQ(mouseClass().Connect(), STATUS_SUCCESS);
    ASSERT_EQ(mouseClass().Open(), STATUS_SUCCESS);
    EXPECT_TRUE(port().WaitPending());
    EXPECT_GT(RecordsAfterMove(1), 0u);
}

// A line bounces just before the last client closes the device, and its
// check runs only after the close, when the port has dropped the lines the
// mouse is powered from: that is no unplug, so the device stays and the
// next open finds the mouse.
TEST_P(PnpTest, ABounceCheckedAfterTheLastCloseRemovesNothing) {
    StartAndOpen();
    HoldDelayedWorkQueue(1000);
    mouse().Bounce();
    kernel().RunFor(sim::Milliseconds(10));
    ASSERT_EQ(mouseClass().Close(), STATUS_SUCCESS);
    RunMs(1500);
    EXPECT_TRUE(enumerator().RemoveSelfRequests().empty());
    EXPECT_FALSE(State().MouseLost);
    EXPECT_FALSE(port().WaitPending()) << "a wait went to the closed port";
    ASSERT_EQ(kernel().pnp().State(Pdo()), sim::DeviceNodeState::Started);
    ASSERT_EQ(mouseClass().Open(), STATUS_SUCCESS);
    EXPECT_GT(RecordsAfterMove(1), 0u);
}

// A stop comes while a check's read of the lines is still at the port, and
// the read then fails: that says nothing about the mouse, but the monitor
// has ended meanwhile, so no wait goes to the stopped device's port.
TEST_P(PnpTest, AMonitorEndedDuringTheChecksReadSendsNoWait) {
    StartAndOpen();
    port().FailRequests(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_MODEMSTATUS, STATUS_IO_DEVICE_ERROR, 1,
                        sim::Milliseconds(200));
    mouse().Bounce();
    kernel().RunFor(sim::Milliseconds(50));
    StopWhileACheckIsUnderWay(500);
}

INSTANTIATE_TEST_SUITE_P(Drivers, PnpTest, ::testing::ValuesIn(kSerialDrivers), SerialDriverName);

}  // namespace
