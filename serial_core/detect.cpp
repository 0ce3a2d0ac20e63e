// The removal monitor: while the mouse runs, a wait-on-mask request watches
// the modem-status lines that were active when it was armed; when one
// changes, a work item reads the status again and, if it is no longer what
// it was, asks the serial enumerator to remove the mouse's device.
//
// The one request passes from the port to its completion routine, to the
// check's work item and back to the port. The delayed work queue may hold a
// check back for as long as it likes, past a stop and the restart's whole
// identification: arming waits until the request is with the driver again,
// and a check reads the lines and sends the wait again only while the
// monitor is wanted.
#include "serial_core/device_frame.h"
#include "serial_core/serial_port.h"

// A modem-status line and the wait event that watches it.
struct ModemLineEvent {
    ULONG ModemStatusBit;
    ULONG WaitEventBit;
};

static const ModemLineEvent ModemLineEvents[2] = {
    {SERIAL_MSR_DSR, SERIAL_EV_DSR},
    {SERIAL_MSR_CTS, SERIAL_EV_CTS},
};

// WaitEventMask value that switches the monitor off.
#define NO_REMOVAL_MONITORING 0xFFFFFFFF

// The modem-status bits that are the lines' present states (CTS, DSR, RI,
// DCD). The low four bits only latch that a line changed since the register
// was last read, and every read clears them: they tell how the register was
// read, not whether the mouse is there.
#define MODEM_LINE_STATES 0xF0

PAGEABLE_ROUTINE VOID InitializeRemovalMonitor(DeviceState* Device) {
    PAGED_CODE();
    KeInitializeEvent(&Device->MonitorIdle, NotificationEvent, TRUE);
    KeInitializeEvent(&Device->MonitorLock, SynchronizationEvent, TRUE);
}

static PAGEABLE_ROUTINE VOID LockMonitor(DeviceState* Device) {
    PAGED_CODE();
    KeWaitForSingleObject(&Device->MonitorLock, Executive, KernelMode, FALSE, NULL);
}

static PAGEABLE_ROUTINE VOID UnlockMonitor(DeviceState* Device) {
    PAGED_CODE();
    KeSetEvent(&Device->MonitorLock, IO_NO_INCREMENT, FALSE);
}

static PAGEABLE_ROUTINE BOOLEAN IsMonitorWanted(DeviceState* Device) {
    PAGED_CODE();
    LockMonitor(Device);
    BOOLEAN wanted = Device->MonitorWanted;
    UnlockMonitor(Device);
    return wanted;
}

// The request is back with the driver and nothing more will come of it.
// Also from the wait's completion, at DISPATCH_LEVEL.
static RESIDENT_ROUTINE VOID MonitorRequestIdle(DeviceState* Device) {
    KeSetEvent(&Device->MonitorIdle, IO_NO_INCREMENT, FALSE);
}

PAGEABLE_ROUTINE VOID ArmRemovalMonitor(DeviceState* Device) {
    PAGED_CODE();
    // The wait an earlier stop, close or power-down cancelled may still wait
    // for its check, which reads the request's status.
    KeWaitForSingleObject(&Device->MonitorIdle, Executive, KernelMode, FALSE, NULL);
    if (Device->WaitEventMask == NO_REMOVAL_MONITORING) {
        Device->MonitorActive = FALSE;
        return;
    }

    SerialRequestContext request;
    InitializeSerialRequestContext(&request);
    ULONG mask = Device->WaitEventMask;
    if (mask == 0) {
        // Watch the lines the mouse holds up now.
        ULONG modemStatus = 0;
        NTSTATUS status = SendSerialRequest(FALSE, IOCTL_SERIAL_GET_MODEMSTATUS, Device->LowerDevice, &request.Event,
                                            &request.IoStatus, NULL, 0, &modemStatus, sizeof(modemStatus));
        if (!NT_SUCCESS(status) || modemStatus == 0) {
            Device->InitialModemStatus = 0;
            Device->MonitorActive = FALSE;
            return;
        }
        Device->InitialModemStatus = modemStatus;
        for (ULONG i = 0; i < sizeof(ModemLineEvents) / sizeof(ModemLineEvents[0]); i++) {
            if (modemStatus & ModemLineEvents[i].ModemStatusBit) mask |= ModemLineEvents[i].WaitEventBit;
        }
    }

    NTSTATUS status = SendSerialRequest(FALSE, IOCTL_SERIAL_SET_WAIT_MASK, Device->LowerDevice, &request.Event,
                                        &request.IoStatus, &mask, sizeof(mask), NULL, 0);
    if (!NT_SUCCESS(status)) {
        Device->MonitorActive = FALSE;
        return;
    }

    if (Device->WaitMaskRequest == NULL) {
        Device->WaitMaskRequest = IoAllocateIrp(Device->Self->StackSize, FALSE);
        if (Device->WaitMaskRequest == NULL) {
            Device->MonitorActive = FALSE;
            return;
        }
    }

    LockMonitor(Device);
    Device->MonitorWanted = TRUE;
    status = IssueWaitOnMask(Device);
    if (!NT_SUCCESS(status)) {
        IoCancelIrp(Device->WaitMaskRequest);
        Device->MonitorActive = FALSE;
    } else {
        Device->MonitorActive = TRUE;
    }
    UnlockMonitor(Device);
}

PAGEABLE_ROUTINE VOID CancelRemovalMonitor(DeviceState* Device) {
    PAGED_CODE();
    // Under the lock: a check either sent its wait before this, and this
    // cancels it, or finds the monitor no longer wanted and does nothing.
    LockMonitor(Device);
    Device->MonitorWanted = FALSE;
    // Once the mouse is lost the monitor has ended: nothing to cancel.
    if (Device->MonitorActive && !Device->MouseLost) IoCancelIrp(Device->WaitMaskRequest);
    UnlockMonitor(Device);
}

PAGEABLE_ROUTINE NTSTATUS IssueWaitOnMask(DeviceState* Device) {
    PAGED_CODE();
    Device->WaitMaskResult = 0;
    // Held until the wait's completion: removal waits for the monitor.
    NTSTATUS status = IoAcquireRemoveLock(&Device->RemoveLock, Device->WaitMaskRequest);
    if (!NT_SUCCESS(status)) {
        MonitorRequestIdle(Device);
        return status;
    }
    KeClearEvent(&Device->MonitorIdle);

    PIRP irp = Device->WaitMaskRequest;
    IoReuseIrp(irp, STATUS_SUCCESS);
    irp->AssociatedIrp.SystemBuffer = &Device->WaitMaskResult;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_SERIAL_WAIT_ON_MASK;
    next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(ULONG);
    next->Parameters.DeviceIoControl.InputBufferLength = 0;
    IoSetCompletionRoutine(irp, WaitOnMaskCompletion, Device, TRUE, TRUE, TRUE);
    return IofCallDriver(Device->LowerDevice, irp);
}

extern "C" RESIDENT_ROUTINE NTSTATUS NTAPI WaitOnMaskCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                                PVOID Context) {
    DeviceState* device = static_cast<DeviceState*>(Context);
    if (!device->RemovePending && !device->Halted) {
        // Every port request of the check goes from a work item at
        // PASSIVE_LEVEL; this routine may run at DISPATCH_LEVEL.
        PIO_WORKITEM item = IoAllocateWorkItem(device->Self);
        NTSTATUS locked = STATUS_INSUFFICIENT_RESOURCES;
        if (item != NULL) locked = IoAcquireRemoveLock(&device->RemoveLock, item);
        if (item != NULL && NT_SUCCESS(locked)) {
            IoQueueWorkItem(item, RemovalCheckWorkItem, DelayedWorkQueue, item);
        } else {
            if (item != NULL) IoFreeWorkItem(item);
            // Without a check the mouse cannot be watched: if its wait could
            // mean the mouse went (a line changed, or a cancel no stop,
            // close or power-down explains), count it lost and let Plug and
            // Play ask for the device's state. A wait cancelled on purpose
            // just ends the monitor, as the check would have found.
            NTSTATUS waitStatus = Irp->IoStatus.Status;
            BOOLEAN cancelledOnPurpose = waitStatus == STATUS_CANCELLED &&
                                         (device->PowerState == PowerDeviceD0 || device->PoweringDown);
            if (waitStatus == STATUS_SUCCESS || (waitStatus == STATUS_CANCELLED && !cancelledOnPurpose)) {
                device->MouseLost = TRUE;
                IoInvalidateDeviceState(device->PhysicalDevice);
            }
            MonitorRequestIdle(device);
        }
    } else {
        MonitorRequestIdle(device);
    }
    IoReleaseRemoveLock(&device->RemoveLock, Irp);
    // WaitMaskRequest stays with the driver for the next wait.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

extern "C" PAGEABLE_ROUTINE VOID NTAPI RemovalCheckWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    PAGED_CODE();
    DeviceState* device = static_cast<DeviceState*>(DeviceObject->DeviceExtension);
    PIO_WORKITEM item = static_cast<PIO_WORKITEM>(Context);
    // The request stays with this check until it is sent again or the check
    // ends: its status is still the wait's.
    NTSTATUS waitStatus = device->WaitMaskRequest->IoStatus.Status;
    BOOLEAN sentAgain = FALSE;

    if (waitStatus == STATUS_SUCCESS && IsMonitorWanted(device)) {
        // A watched line changed: the decision rests on a fresh read. It
        // counts only if the monitor is still wanted once the read is back:
        // whoever ends the monitor does so before the driver itself drops
        // the mouse's power (power-down, close), so lines read after that
        // are not taken for an unplug. No lock is held across the read: a
        // port may hold requests while a stop is under way, and the stop
        // must be able to end the monitor meanwhile.
        SerialRequestContext request;
        InitializeSerialRequestContext(&request);
        ULONG modemStatus = 0;
        NTSTATUS status = SendSerialRequest(FALSE, IOCTL_SERIAL_GET_MODEMSTATUS, device->LowerDevice,
                                            &request.Event, &request.IoStatus, NULL, 0, &modemStatus,
                                            sizeof(modemStatus));
        BOOLEAN unplugged = FALSE;
        LockMonitor(device);
        if (device->MonitorWanted) {
            if (!NT_SUCCESS(status) ||
                (modemStatus & MODEM_LINE_STATES) == (device->InitialModemStatus & MODEM_LINE_STATES)) {
                // The lines are as they were (a line bounced back), or the
                // status could not be read, which says nothing about the
                // mouse: watch on. Sent under the lock, so that ending the
                // monitor cancels it.
                IssueWaitOnMask(device);
                sentAgain = TRUE;
            } else {
                device->MouseLost = TRUE;
                unplugged = TRUE;
            }
        }
        UnlockMonitor(device);
        if (unplugged) {
            SendSerialCommand(TRUE, IOCTL_INTERNAL_SERENUM_REMOVE_SELF, device->LowerDevice, &request.Event,
                              &request.IoStatus);
        }
    } else if (waitStatus == STATUS_CANCELLED) {
        // A cancel outside D0 that no power-down explains: the port went
        // away under the mouse.
        if (device->PowerState != PowerDeviceD0 && !device->PoweringDown) device->MouseLost = TRUE;
    }
    // Any other status ends the monitor until the next start.

    if (!sentAgain) MonitorRequestIdle(device);
    IoReleaseRemoveLock(&device->RemoveLock, item);
    IoFreeWorkItem(item);
}
