// Plug and Play and power: starting the device (which includes finding a
// mouse on the port), stopping it, its capabilities and Plug and Play state,
// the teardown at surprise removal and removal, and the device power
// transitions that stop the mouse and start it again from scratch.
#include "serial_core/device_frame.h"
#include "serial_core/reading.h"
#include "serial_core/serial_port.h"

static DeviceState* StateOf(PDEVICE_OBJECT DeviceObject) {
    return static_cast<DeviceState*>(DeviceObject->DeviceExtension);
}

// Hands the request to the port stack untouched, then gives back the
// request's acquisition: what the lower driver returned is the answer.
static PAGEABLE_ROUTINE NTSTATUS PassPnpDown(DeviceState* Device, PIRP Irp) {
    PAGED_CODE();
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(Device->LowerDevice, Irp);
    IoReleaseRemoveLock(&Device->RemoveLock, Irp);
    return status;
}

static PAGEABLE_ROUTINE NTSTATUS CompletePnp(DeviceState* Device, PIRP Irp, NTSTATUS Status) {
    PAGED_CODE();
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&Device->RemoveLock, Irp);
    return Status;
}

// IRP_MN_START_DEVICE: the port stack starts first; then the mouse must
// answer on the port, which the driver opens itself when no client has.
static PAGEABLE_ROUTINE NTSTATUS StartDevice(DeviceState* Device, PIRP Irp) {
    PAGED_CODE();
    NTSTATUS status = ForwardAndWait(Device->LowerDevice, Irp, TRUE);
    if (NT_SUCCESS(status) && !NT_SUCCESS(Irp->IoStatus.Status)) status = Irp->IoStatus.Status;
    if (NT_SUCCESS(status)) {
        // The count holds the port open for the length of the start: an open
        // that comes meanwhile sends nothing down.
        if (InterlockedIncrement(&Device->OpenCount) == 1) {
            // No client has the device open, so the port below is closed.
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
            RtlZeroMemory(next, sizeof(IO_STACK_LOCATION));  // IRP_MJ_CREATE, no file object
            status = ForwardAndWait(Device->LowerDevice, Irp, FALSE);
            if (NT_SUCCESS(status) && !NT_SUCCESS(Irp->IoStatus.Status)) status = Irp->IoStatus.Status;
            if (!NT_SUCCESS(status)) InterlockedDecrement(&Device->OpenCount);
        }
    }
    if (NT_SUCCESS(status)) {
        HANDLE key = NULL;
        if (NT_SUCCESS(IoOpenDeviceRegistryKey(Device->PhysicalDevice, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_READ,
                                               &key))) {
            ReadConfiguration(Device, key);
            ZwClose(key);
        }
        status = InitializeMouse(Device);
        if (InterlockedDecrement(&Device->OpenCount) == 0) {
            // Only the start had the port open. The start fails when no mouse
            // answered.
            ClosePortBelow(Device, Irp);
        } else {
            // Clients have the device open (a start after a stop): reading
            // goes on where it had stopped.
            status = StartReadLoop(Device);
        }
    }
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = status;
    return status;
}

// IRP_MN_QUERY_PNP_DEVICE_STATE: a mouse the removal monitor found gone is
// reported removed, also when the port stack does not answer the query.
static PAGEABLE_ROUTINE NTSTATUS QueryDeviceState(DeviceState* Device, PIRP Irp) {
    PAGED_CODE();
    NTSTATUS status = ForwardAndWait(Device->LowerDevice, Irp, TRUE);
    if (status == STATUS_NOT_SUPPORTED || status == STATUS_INVALID_DEVICE_REQUEST) status = STATUS_SUCCESS;
    if (NT_SUCCESS(status) && Device->MouseLost) Irp->IoStatus.Information |= PNP_DEVICE_REMOVED;
    Irp->IoStatus.Status = status;
    return status;
}

PAGEABLE_ROUTINE VOID HaltDevice(DeviceState* Device, PIRP Irp) {
    PAGED_CODE();
    if (!Device->Halted) {
        Device->Halted = TRUE;
        IoWMIRegistrationControl(Device->Self, WMIREG_ACTION_DEREGISTER);
        if (Device->Started && Device->OpenCount > 0) IoCancelIrp(Device->ReadRequest);
        // The monitor also runs where reading does not: a power-up with no
        // client identifies the mouse and arms it, then cannot start reading.
        // Its wait holds the remove lock, so it must end here, or the removal
        // would wait for it forever.
        CancelRemovalMonitor(Device);
    }
    if (Device->RemovePending && Device->OpenCount > 0) {
        // Clients still have the device open: the port gets its settings
        // back, cleanup and close before the removal itself goes down.
        Device->OpenCount = 0;
        ClosePortBelow(Device, Irp);
    }
}

extern "C" PAGEABLE_ROUTINE NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    DeviceState* device = StateOf(DeviceObject);
    NTSTATUS status = IoAcquireRemoveLock(&device->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(Irp, status);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            status = StartDevice(device, Irp);
            return CompletePnp(device, Irp, status);

        case IRP_MN_REMOVE_DEVICE: {
            device->RemovePending = TRUE;
            HaltDevice(device, Irp);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(Irp);
            status = IoCallDriver(device->LowerDevice, Irp);
            // Waits for reading and the removal monitor to give back their
            // acquisitions: only then are their requests free to go.
            IoReleaseRemoveLockAndWait(&device->RemoveLock, Irp);
            IoFreeIrp(device->ReadRequest);
            device->ReadRequest = NULL;
            if (device->WaitMaskRequest != NULL) {
                IoFreeIrp(device->WaitMaskRequest);
                device->WaitMaskRequest = NULL;
            }
            IoDetachDevice(device->LowerDevice);
            IoDeleteDevice(DeviceObject);
            return status;
        }

        case IRP_MN_STOP_DEVICE:
            if (device->Started) {
                // The flag first: the cancelled read is then not issued again.
                device->Started = FALSE;
                IoCancelIrp(device->ReadRequest);
                CancelRemovalMonitor(device);
            }
            Irp->IoStatus.Status = STATUS_SUCCESS;
            return PassPnpDown(device, Irp);

        case IRP_MN_QUERY_CAPABILITIES:
            status = ForwardAndWait(device->LowerDevice, Irp, TRUE);
            if (NT_SUCCESS(status) && NT_SUCCESS(Irp->IoStatus.Status)) {
                stack->Parameters.DeviceCapabilities.Capabilities->SurpriseRemovalOK = TRUE;
            }
            return CompletePnp(device, Irp, status);

        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            status = QueryDeviceState(device, Irp);
            return CompletePnp(device, Irp, status);

        case IRP_MN_SURPRISE_REMOVAL:
            HaltDevice(device, Irp);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            return PassPnpDown(device, Irp);

        default:
            return PassPnpDown(device, Irp);
    }
}

// ---- power

// Every power request that is not acted on goes down as it came.
static PAGEABLE_ROUTINE NTSTATUS PassPowerDown(DeviceState* Device, PIRP Irp) {
    PAGED_CODE();
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = PoCallDriver(Device->LowerDevice, Irp);
    IoReleaseRemoveLock(&Device->RemoveLock, Irp);
    return status;
}

// To D1, D2 or D3: reading and the removal monitor stop, the mouse loses RTS
// and gets 150 ms to settle before the port stack powers down.
static PAGEABLE_ROUTINE NTSTATUS PowerDown(DeviceState* Device, PIRP Irp, POWER_STATE State) {
    PAGED_CODE();
    // The flag first: the cancelled read is not issued again, and the
    // monitor does not take its cancelled wait for a lost mouse.
    Device->PoweringDown = TRUE;
    Device->PowerState = State.DeviceState;
    IoCancelIrp(Device->ReadRequest);
    CancelRemovalMonitor(Device);

    SerialRequestContext request;
    InitializeSerialRequestContext(&request);
    NTSTATUS status = SendSerialCommand(FALSE, IOCTL_SERIAL_CLR_RTS, Device->LowerDevice, &request.Event,
                                        &request.IoStatus);
    if (NT_SUCCESS(status)) {
        LARGE_INTEGER settle;
        settle.QuadPart = -1500000;  // 150 ms
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
    }
    PoSetPowerState(Device->Self, DevicePowerState, State);
    IoReleaseRemoveLock(&Device->RemoveLock, Irp);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCopyCurrentIrpStackLocationToNext(Irp);
    PoStartNextPowerIrp(Irp);
    return PoCallDriver(Device->LowerDevice, Irp);
}

// To D0: the port stack powers up first, then the mouse is started from
// scratch; a mouse that cannot be started makes the enumerator drop the
// device.
static PAGEABLE_ROUTINE NTSTATUS PowerUp(DeviceState* Device, PIRP Irp) {
    PAGED_CODE();
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    Device->PoweringDown = FALSE;
    Device->PowerState = PowerDeviceD0;

    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = PoCallDriver(Device->LowerDevice, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }

    if (NT_SUCCESS(status) && NT_SUCCESS(Irp->IoStatus.Status)) {
        POWER_STATE d0;
        d0.DeviceState = PowerDeviceD0;
        PoSetPowerState(Device->Self, DevicePowerState, d0);
        status = StartMouse(Device, Irp, FALSE);
        if (!NT_SUCCESS(status)) {
            KeClearEvent(&event);
            IO_STATUS_BLOCK ignored;
            SendSerialCommand(TRUE, IOCTL_INTERNAL_SERENUM_REMOVE_SELF, Device->LowerDevice, &event, &ignored);
        }
    }

    Irp->IoStatus.Status = status;
    IoReleaseRemoveLock(&Device->RemoveLock, Irp);
    PoStartNextPowerIrp(Irp);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

extern "C" PAGEABLE_ROUTINE NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    DeviceState* device = StateOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    POWER_STATE_TYPE type = stack->Parameters.Power.Type;
    POWER_STATE state = stack->Parameters.Power.State;

    NTSTATUS status = IoAcquireRemoveLock(&device->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(Irp);
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }

    if (stack->MinorFunction == IRP_MN_SET_POWER && type == DevicePowerState &&
        state.DeviceState != device->PowerState) {
        switch (state.DeviceState) {
            case PowerDeviceD0:
                return PowerUp(device, Irp);
            case PowerDeviceD1:
            case PowerDeviceD2:
            case PowerDeviceD3:
                return PowerDown(device, Irp, state);
            default:
                break;
        }
    }
    return PassPowerDown(device, Irp);
}
