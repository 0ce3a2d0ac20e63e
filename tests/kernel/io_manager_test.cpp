// The I/O manager's semantics that drivers depend on: completion order and
// invoke flags, STATUS_MORE_PROCESSING_REQUIRED, pending propagation, reuse,
// cancellation, and requests built for drivers.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/lambda_device.h"
#include "tests/support/sim_test.h"

namespace {

using IoManagerTest = LambdaStackTest;

struct RoutineLog {
    std::vector<std::string> calls;
};

// Returns STATUS_SUCCESS, so completion goes on upward to the routine at the location above this
// one.
NTSTATUS NTAPI LogFirst(PDEVICE_OBJECT, PIRP, PVOID context) {
    static_cast<RoutineLog*>(context)->calls.push_back("first");
    return STATUS_SUCCESS;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion here. The IRP then stays with whoever
// set this routine, which may reuse it or free it.
NTSTATUS NTAPI LogSecondAndStop(PDEVICE_OBJECT, PIRP, PVOID context) {
    static_cast<RoutineLog*>(context)->calls.push_back("second");
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One row of the table below. It gives the status the lower driver completes with and whether
// Cancel is set first. It also gives the three invoke flags passed for LogFirst and whether
// LogFirst is expected to run.
struct InvokeCase {
    const char* name;
    NTSTATUS status;
    bool cancel;
    bool onSuccess, onError, onCancel;
    bool invoked;
};

TEST_F(IoManagerTest, CompletionRoutineRunsOnlyWhenItsInvokeFlagsMatchTheOutcome) {
    const InvokeCase cases[] = {
        {"success, on success", STATUS_SUCCESS, false, true, false, false, true},
        {"success, on error only", STATUS_SUCCESS, false, false, true, false, false},
        {"error, on error", STATUS_UNSUCCESSFUL, false, false, true, false, true},
        {"error, on success only", STATUS_UNSUCCESSFUL, false, true, false, false, false},
        {"cancelled, on cancel only", STATUS_CANCELLED, true, false, false, true, true},
        {"cancelled, on success only", STATUS_CANCELLED, true, true, false, false, false},
        {"warning counts as success", STATUS_TIMEOUT, false, true, false, false, true},
    };
    // The device is created without a handler, and each case installs its own with set. The
    // handler captures c by reference, so it sees the current row.
    lower = std::make_unique<LambdaDevice>(nullptr);
    for (const InvokeCase& c : cases) {
        lower->set([&](PDEVICE_OBJECT, PIRP irp) {
            // Cancel is set before completing. In the row "cancelled, on success only", the status
            // is STATUS_CANCELLED with only onSuccess, so LogFirst is skipped.
            irp->Cancel = c.cancel;
            return CompleteIrp(irp, c.status);
        });
        RoutineLog log;
        // Two locations. CurrentLocation starts at 3, so the first IoSetCompletionRoutine fills
        // location 2, which is the owner's.
        PIRP irp = IoAllocateIrp(2, FALSE);
        // The owner's catcher at the top location always runs and keeps the IRP.
        IoSetCompletionRoutine(irp, LogSecondAndStop, &log, TRUE, TRUE, TRUE);
        // Stepping down makes the next location 1, the one IoCallDriver hands to the lower driver,
        // so LogFirst lands there.
        IoSetNextIrpStackLocation(irp);
        IoSetCompletionRoutine(irp, LogFirst, &log, c.onSuccess, c.onError, c.onCancel);
        IoCallDriver(lower->device(), irp);
        // Routines run from the lowest location upward, so LogFirst comes before LogSecondAndStop.
        // The latter has all three flags TRUE and runs in every case.
        std::vector<std::string> expected = c.invoked ? std::vector<std::string>{"first", "second"}
                                                      : std::vector<std::string>{"second"};
        EXPECT_EQ(log.calls, expected) << c.name;
        // Freeing here is allowed only because LogSecondAndStop stopped completion before the IRP
        // left the owner.
        IoFreeIrp(irp);
    }
}

TEST_F(IoManagerTest, RoutinesRunUpwardAndMoreProcessingRequiredStopsTheWalk) {
    RoutineLog log;
    PIRP completedBelow = nullptr;
    lower = std::make_unique<LambdaDevice>([&](PDEVICE_OBJECT, PIRP irp) {
        completedBelow = irp;
        return CompleteIrp(irp, STATUS_SUCCESS);
    });
    // The upper driver copies its location down and adds LogFirst at the lower driver's location.
    // LogFirst therefore runs first when the lower driver completes.
    upper = std::make_unique<LambdaDevice>([&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, LogFirst, &log, TRUE, TRUE, TRUE);
        return IoCallDriver(upper->lower(), irp);
    }, lower.get());
    // The upper device sits on the lower one, so a request through it needs two locations.
    ASSERT_EQ(upper->device()->StackSize, 2);

    // Three locations: the two the devices use, plus the top one, which holds the owner's
    // LogSecondAndStop.
    PIRP irp = IoAllocateIrp(3, FALSE);
    IoSetCompletionRoutine(irp, LogSecondAndStop, &log, TRUE, TRUE, TRUE);
    // This sets the next location, which IoCallDriver makes current for the upper driver; the
    // upper driver copies it down to the lower one.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    // The lower driver's CompleteIrp result comes back through the upper driver's own
    // IoCallDriver.
    EXPECT_EQ(IoCallDriver(upper->device(), irp), STATUS_SUCCESS);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"first", "second"}));
    // Back in the owner's hands: it may send the IRP again after reuse.
    IoReuseIrp(irp, STATUS_SUCCESS);
    EXPECT_EQ(irp->CurrentLocation, 4);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

TEST_F(IoManagerTest, PendingMarkIsCarriedUpThroughLocationsWithoutRoutine) {
    PIRP held = nullptr;
    lower = std::make_unique<LambdaDevice>([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    // A pass-through driver above: skips its location, sets no routine.
    upper = std::make_unique<LambdaDevice>([&](PDEVICE_OBJECT, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(upper->lower(), irp);
    }, lower.get());

    struct Seen {
        BOOLEAN pendingReturned = FALSE;
        bool called = false;
    } seen;
    // Sized to the upper device's StackSize, so the owner's routine goes into the location the
    // upper driver runs at. Its skip then hands that same location to the lower driver.
    PIRP irp = IoAllocateIrp(upper->device()->StackSize, FALSE);
    IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP irp, PVOID ctx) -> NTSTATUS {
        auto* s = static_cast<Seen*>(ctx);
        s->called = true;
        s->pendingReturned = irp->PendingReturned;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }, &seen, TRUE, TRUE, TRUE);
    // STATUS_PENDING passes straight back up, and no routine has run yet.
    EXPECT_EQ(IoCallDriver(upper->device(), irp), STATUS_PENDING);
    EXPECT_FALSE(seen.called);
    // Completing the held IRP now runs the owner's routine. PendingReturned must reflect the lower
    // driver's IoMarkIrpPending.
    CompleteIrp(held, STATUS_SUCCESS);
    EXPECT_TRUE(seen.called);
    EXPECT_TRUE(seen.pendingReturned);
    IoFreeIrp(irp);
}

TEST_F(IoManagerTest, CancelCallsTheHoldersRoutineOrReportsThereIsNone) {
    PIRP held = nullptr;
    lower = std::make_unique<LambdaDevice>([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        // The cancel routine is entered holding the cancel spin lock. It releases the lock at
        // CancelIrql before completing, which the IRQL check below depends on.
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP irp) {
            IoReleaseCancelSpinLock(irp->CancelIrql);
            CompleteIrp(irp, STATUS_CANCELLED);
        });
        return STATUS_PENDING;
    });
    NTSTATUS finalStatus = STATUS_SUCCESS;
    // One location: the owner's routine sits at the location the lower driver runs at.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP irp, PVOID ctx) -> NTSTATUS {
        *static_cast<NTSTATUS*>(ctx) = irp->IoStatus.Status;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }, &finalStatus, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(lower->device(), irp), STATUS_PENDING);
    // TRUE because a cancel routine was set. It runs inside IoCancelIrp, so finalStatus is already
    // set on the next line.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(finalStatus, STATUS_CANCELLED);
    EXPECT_TRUE(irp->Cancel);
    // Completed and back with its owner: no routine set, nothing to cancel.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    IoFreeIrp(irp);
}

TEST_F(IoManagerTest, BuiltRequestIsFreedAtCompletionWithStatusBlockEventAndOutputCopied) {
    ULONG seenInput = 0;
    PIRP pended = nullptr;
    // The lower driver checks what the builder put in its location: the internal code because of
    // the TRUE argument, and input and output lengths of 4 and 8. It then overwrites all 8 buffer
    // bytes.
    lower = std::make_unique<LambdaDevice>([&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(stack->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        EXPECT_EQ(stack->Parameters.DeviceIoControl.IoControlCode, 0x001B000Cu);
        EXPECT_EQ(stack->Parameters.DeviceIoControl.InputBufferLength, 4u);
        EXPECT_EQ(stack->Parameters.DeviceIoControl.OutputBufferLength, 8u);
        std::memcpy(&seenInput, irp->AssociatedIrp.SystemBuffer, 4);
        std::memset(irp->AssociatedIrp.SystemBuffer, 0x5A, 8);
        IoMarkIrpPending(irp);
        pended = irp;
        // Information must be set before completion, since it bounds how many buffer bytes are
        // copied back to the caller.
        irp->IoStatus.Information = 6;  // the driver filled 6 bytes
        return STATUS_PENDING;
    });
    lower->device()->Flags |= DO_BUFFERED_IO;
    ULONG input = 0x12345678;
    UCHAR output[8] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // Preset to STATUS_PENDING, so the check after completion shows the status block was written.
    iosb.Status = STATUS_PENDING;
    PIRP irp = IoBuildDeviceIoControlRequest(0x001B000C, lower->device(), &input, 4, output, 8, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(lower->device(), irp), STATUS_PENDING);
    EXPECT_EQ(seenInput, 0x12345678u);
    // While the request is pended, the caller's event stays unsignalled.
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    pended->IoStatus.Status = STATUS_SUCCESS;
    // Completing a built request fills the status block, copies output bytes, signals the event
    // and frees the IRP. The IrpsInUse check shows the last of these.
    IoCompleteRequest(pended, IO_NO_INCREMENT);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 6u);
    EXPECT_EQ(output[5], 0x5A);
    // Information is 6, so bytes 0 to 5 come back and bytes 6 and 7 keep their zeros.
    EXPECT_EQ(output[6], 0);  // only Information bytes come back
    EXPECT_EQ(kernel().IrpsInUse(), 0u);
}

TEST_F(IoManagerTest, SynchronousWriteRequestCarriesTheCallersBytes) {
    std::vector<UCHAR> written;
    lower = std::make_unique<LambdaDevice>([&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        auto* bytes = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        written.assign(bytes, bytes + stack->Parameters.Write.Length);
        // Completing with the length as Information puts 2 into iosb.Information.
        return CompleteIrp(irp, STATUS_SUCCESS, stack->Parameters.Write.Length);
    });
    lower->device()->Flags |= DO_BUFFERED_IO;
    // The array holds three chars with the terminator, but only the first 2 are sent.
    char text[] = "*n";
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset{};
    // Not freed below: as the previous test shows, a built request is freed at completion.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, lower->device(), text, 2, &offset, &event, &iosb);
    EXPECT_EQ(IoCallDriver(lower->device(), irp), STATUS_SUCCESS);
    EXPECT_EQ(written, (std::vector<UCHAR>{'*', 'n'}));
    EXPECT_EQ(iosb.Information, 2u);
}

TEST_F(IoManagerTest, UnhandledMajorFunctionFailsWithInvalidDeviceRequest) {
    // Nothing registers a dispatch routine for this driver, so the request falls to the default.
    // It fails the request yet still completes it, which fills iosb.
    PDRIVER_OBJECT driver = kernel().CreateDriverObject(L"\\Driver\\Empty");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x1234, device, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    // The device is deleted before its driver is unloaded.
    IoDeleteDevice(device);
    kernel().UnloadDriver(driver);
}

TEST_F(IoManagerTest, RemoveLockDrainWaitsForEveryAcquisitionThenRefusesNewOnes) {
    IO_REMOVE_LOCK lock;
    // High watermark of 10, well above the two holds taken here.
    IoInitializeRemoveLockEx(&lock, 0x7265734D, 0, 10, sizeof(lock));
    int tagA = 0, tagB = 0;
    // Each hold uses its own tag address, and the same address must be passed when releasing it.
    ASSERT_EQ(IoAcquireRemoveLockEx(&lock, &tagA, __FILE__, __LINE__, sizeof(lock)), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLockEx(&lock, &tagB, __FILE__, __LINE__, sizeof(lock)), STATUS_SUCCESS);
    bool drained = false;
    // The drain releases tagA, then blocks until every remaining hold is released.
    kernel().CreateThread("pnp", [&] {
        IoReleaseRemoveLockAndWaitEx(&lock, &tagA, sizeof(lock));
        drained = true;
    });
    // 50 simulated milliseconds pass, and the drain is still blocked on tagB.
    kernel().RunFor(sim::Milliseconds(50));
    EXPECT_FALSE(drained);  // tagB is still held
    int tagC = 0;
    // Once a drain has begun, any new acquire is refused.
    EXPECT_EQ(IoAcquireRemoveLockEx(&lock, &tagC, __FILE__, __LINE__, sizeof(lock)), STATUS_DELETE_PENDING);
    IoReleaseRemoveLockEx(&lock, &tagB, sizeof(lock));
    // Releasing tagB wakes the drain, and Settle lets the pnp thread finish.
    kernel().Settle();
    EXPECT_TRUE(drained);
}

}  // namespace

namespace {

// One crossing as a test compares it: kind, location, devices, status.
struct SeenCrossing {
    sim::IrpCrossing::Kind kind;
    int location;
    PDEVICE_OBJECT from;
    PDEVICE_OBJECT to;
    NTSTATUS status;
    // All five fields must match, so EXPECT_EQ on vectors compares whole crossings.
    bool operator==(const SeenCrossing& o) const {
        return kind == o.kind && location == o.location && from == o.from && to == o.to && status == o.status;
    }
};

// Found by gtest through argument-dependent lookup, so a mismatch prints kind, location, devices
// and status.
void PrintTo(const SeenCrossing& c, std::ostream* os) {
    *os << (c.kind == sim::IrpCrossing::Kind::Call ? "call" : "completion") << " at " << c.location << " from "
        << c.from << " to " << c.to << " status " << sim::FormatStatus(c.status);
}

TEST_F(IoManagerTest, CrossingsNameTheCallerForSkippedCopiedAndNewRequests) {
    using Kind = sim::IrpCrossing::Kind;
    // A stack of three: the top skips its location, the middle copies it
    // with a completion routine that keeps the IRP, the bottom completes.
    lower = std::make_unique<LambdaDevice>([](PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_TIMEOUT); });
    KEVENT middleDone;
    KeInitializeEvent(&middleDone, NotificationEvent, FALSE);
    // The middle device keeps the IRP with its routine and ignores IoCallDriver's result. It then
    // completes the IRP itself with STATUS_SUCCESS, which restarts completion at its own location.
    upper = std::make_unique<LambdaDevice>(
        [&](PDEVICE_OBJECT, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(
                irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
                TRUE, TRUE, TRUE);
            IoCallDriver(upper->lower(), irp);
            return CompleteIrp(irp, STATUS_SUCCESS);
        },
        lower.get());
    // The top device skips its location, so the middle device runs at location 3, the same
    // location the top had.
    LambdaDevice top(
        [&](PDEVICE_OBJECT, PIRP irp) {
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(upper->device(), irp);
        },
        upper.get());

    std::vector<SeenCrossing> seen;
    std::vector<ULONG> codes;
    // Every call and completion crossing is recorded along with its control code.
    kernel().ObserveIrps([&](const sim::IrpCrossing& c) {
        seen.push_back({c.kind, c.location, c.from, c.to, c.status});
        codes.push_back(c.ioControlCode);
    });
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SERIAL_SET_RTS, top.device(), nullptr, 0, nullptr, 0, FALSE,
                                             &event, &iosb);
    // The middle device's CompleteIrp result returns through the top device's IoCallDriver.
    ASSERT_EQ(IoCallDriver(top.device(), irp), STATUS_SUCCESS);

    PDEVICE_OBJECT t = top.device(), m = upper->device(), b = lower->device();
    // Location 3 is both the top's and the middle's. The completion at 2 carries the lower
    // device's STATUS_TIMEOUT; the middle's routine stops the walk there, and its own completion
    // at 3 follows.
    const std::vector<SeenCrossing> expected = {
        // A new request names no caller; the skipped location names the
        // top, the copied one the middle.
        {Kind::Call, 3, nullptr, t, STATUS_SUCCESS},
        {Kind::Call, 3, t, m, STATUS_SUCCESS},
        {Kind::Call, 2, m, b, STATUS_SUCCESS},
        // Back up: the bottom's location with the status it completed with;
        // the middle's routine keeps the IRP, then the middle completes it.
        {Kind::Completion, 2, nullptr, b, STATUS_TIMEOUT},
        {Kind::Completion, 3, nullptr, m, STATUS_SUCCESS},
    };
    EXPECT_EQ(seen, expected);
    // Every crossing carries the request's control code.
    EXPECT_EQ(codes, std::vector<ULONG>(expected.size(), IOCTL_SERIAL_SET_RTS));
}

}  // namespace
