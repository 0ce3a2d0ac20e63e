// What the platform calls first in a serial mouse driver: the entry routine,
// which keeps the service key path and registers the driver's routines; the
// AddDevice routine, which puts one mouse device above a serial port's stack;
// and the unload routine.
#include "serial_core/device_frame.h"
#include "serial_core/port_info_wmi.h"

extern "C" DISCARDABLE_ROUTINE NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // The configuration reads the service key through this copy; a driver
    // that cannot keep it still loads and reads the device's key alone.
    PVOID extension = NULL;
    IoAllocateDriverObjectExtension(DriverObject, SERVICE_KEY_PATH_CLIENT_ID, sizeof(UNICODE_STRING), &extension);
    if (extension != NULL) {
        PUNICODE_STRING path = static_cast<PUNICODE_STRING>(extension);
        // Two bytes more than the path: the copy always ends with a NUL.
        path->MaximumLength = static_cast<USHORT>(RegistryPath->Length + sizeof(WCHAR));
        path->Length = RegistryPath->Length;
        path->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, path->MaximumLength,
                                                                SERIAL_MOUSE_POOL_TAG));
        if (path->Buffer != NULL) {
            RtlZeroMemory(path->Buffer, path->MaximumLength);
            RtlCopyMemory(path->Buffer, RegistryPath->Buffer, path->Length);
        } else {
            path->Length = 0;
            path->MaximumLength = 0;
        }
    }

    // Every other major function keeps the I/O manager's default, which
    // fails the request with STATUS_INVALID_DEVICE_REQUEST.
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalIoctl;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->DriverUnload = UnloadDriver;
    DriverObject->DriverExtension->AddDevice = AddMouseDevice;
    return STATUS_SUCCESS;
}

extern "C" PAGEABLE_ROUTINE NTSTATUS NTAPI AddMouseDevice(PDRIVER_OBJECT DriverObject,
                                                          PDEVICE_OBJECT PhysicalDeviceObject) {
    PAGED_CODE();
    PDEVICE_OBJECT self = NULL;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(DeviceState), NULL, FILE_DEVICE_SERIAL_MOUSE_PORT, 0,
                                     FALSE, &self);
    if (!NT_SUCCESS(status)) return status;

    DeviceState* device = static_cast<DeviceState*>(self->DeviceExtension);
    RtlZeroMemory(device, sizeof(DeviceState));
    device->LowerDevice = IoAttachDeviceToDeviceStack(self, PhysicalDeviceObject);
    if (device->LowerDevice == NULL) {
        // With no stack below, nothing could reach the port: refuse the
        // device before anything else exists for it.
        IoDeleteDevice(self);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    device->PhysicalDevice = PhysicalDeviceObject;
    device->Self = self;
    device->RemovePending = FALSE;
    device->Started = FALSE;
    device->PowerState = PowerDeviceD0;
    IoInitializeRemoveLockEx(&device->RemoveLock, SERIAL_MOUSE_POOL_TAG, 0, 10, sizeof(IO_REMOVE_LOCK));

    // Allocated once: neither identification nor reading allocates a request
    // per byte. The attach has made the stack one deeper than the port's.
    device->ReadRequest = IoAllocateIrp(self->StackSize, FALSE);
    if (device->ReadRequest == NULL) {
        IoDetachDevice(device->LowerDevice);
        IoDeleteDevice(self);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    FillPortInfoWmiContext(&device->WmiContext);
    IoWMIRegistrationControl(self, WMIREG_ACTION_REGISTER);
    KeInitializeTimer(&device->DelayTimer);
    InitializeRemovalMonitor(device);

    self->Flags &= ~DO_DEVICE_INITIALIZING;
    // Power requests must arrive at PASSIVE_LEVEL: a power-down waits.
    self->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    return STATUS_SUCCESS;
}

extern "C" PAGEABLE_ROUTINE VOID NTAPI UnloadDriver(PDRIVER_OBJECT DriverObject) {
    PAGED_CODE();
    // Every device was detached and deleted at its removal: only the path
    // copy is left.
    PUNICODE_STRING path =
        static_cast<PUNICODE_STRING>(IoGetDriverObjectExtension(DriverObject, SERVICE_KEY_PATH_CLIENT_ID));
    if (path != NULL && path->Buffer != NULL) ExFreePool(path->Buffer);
}
