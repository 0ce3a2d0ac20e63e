// The serial device frame: the class connection and internal requests, the
// registry configuration, starting and stopping the mouse on an opened port,
// open and close, and the removal monitor. Shared unchanged by both serial
// mouse drivers; the identification it calls is each driver's own.
#pragma once

#include "serial_core/device_state.h"

// ---- driver entry and device creation

// Keeps a copy of the service key path in the driver object extension and
// sets the dispatch table, the unload and the AddDevice routines. Always
// STATUS_SUCCESS: a driver that could not keep the path still loads.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// Creates the mouse device for a serial port's physical device and attaches
// it above the port's stack; nothing is sent to the port yet. PASSIVE_LEVEL.
extern "C" NTSTATUS NTAPI AddMouseDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
// Frees the path copy; every device is gone by then.
extern "C" VOID NTAPI UnloadDriver(PDRIVER_OBJECT DriverObject);

// ---- Plug and Play and power (PASSIVE_LEVEL: the device is DO_POWER_PAGABLE)

// IRP_MJ_PNP: start (a mouse must answer), stop, capabilities, device state,
// surprise removal and removal; everything else goes down untouched.
extern "C" NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The teardown shared by surprise removal and removal: WMI deregistered and
// reading cancelled once; at the removal, a port still open is given back
// and closed on Irp.
VOID HaltDevice(DeviceState* Device, PIRP Irp);
// IRP_MJ_POWER: a device power-down stops the mouse, the return to D0 starts
// it again; everything else goes down untouched.
extern "C" NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- the driver's own identification (each serial driver provides it)

// Identifies the mouse on the port and installs its decoder, MouseIdentifier
// and NumberOfButtons. STATUS_SUCCESS when a mouse was identified,
// STATUS_UNSUCCESSFUL otherwise. PASSIVE_LEVEL.
NTSTATUS SelectProtocol(DeviceState* Device);

// Completes Irp with Status and no information (IO_NO_INCREMENT); returns
// Status. Up to DISPATCH_LEVEL.
NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status);

// ---- class connection and internal requests (resident: the class driver
// may call at DISPATCH_LEVEL)

// IRP_MJ_INTERNAL_DEVICE_CONTROL: connect, attributes; completes every
// request itself.
extern "C" NTSTATUS NTAPI DispatchInternalIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// IRP_MJ_FLUSH_BUFFERS: passed to the port unchanged.
extern "C" NTSTATUS NTAPI DispatchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- open and close (PASSIVE_LEVEL)

// IRP_MJ_CREATE: the first open opens the port below and starts the mouse.
extern "C" NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// IRP_MJ_CLOSE: the last close stops reading and monitoring, gives the port
// its settings back and passes the close down.
extern "C" NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---- registry configuration (PASSIVE_LEVEL)

// Client identification address of the driver object extension that holds
// the service key path (a UNICODE_STRING whose Buffer ends with a NUL).
#define SERVICE_KEY_PATH_CLIENT_ID ((PVOID)1)

// Reads NumberOfButtons and SampleRate from the service key's "Parameters"
// subkey and then from the device's hardware key (which overrides), and
// WaitEventMask from the hardware key alone, into Attributes and
// WaitEventMask. DeviceKey may be null (the hardware key is then not read).
// A value that is not a REG_DWORD counts as missing.
VOID ReadConfiguration(DeviceState* Device, HANDLE DeviceKey);

// ---- start and stop of the mouse on an opened port (PASSIVE_LEVEL)

// Sends Irp to Target (copying the current stack location first when
// CopyStack is TRUE), waits until the lower driver has finished with it and
// returns its status. The IRP comes back un-completed.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT Target, PIRP Irp, BOOLEAN CopyStack);
// Ends the removal monitor, gives the port its saved settings back, then
// sends cleanup and close down on Irp. Returns the status of the close.
NTSTATUS ClosePortBelow(DeviceState* Device, PIRP Irp);
// Identifies the mouse, arms the removal monitor; when no mouse answers,
// clears Started and writes one error-log entry.
NTSTATUS InitializeMouse(DeviceState* Device);
// InitializeMouse, then the read loop. On failure with CloseOnFailure, closes
// the port below on Irp and gives back the open count.
NTSTATUS StartMouse(DeviceState* Device, PIRP Irp, BOOLEAN CloseOnFailure);

// ---- removal monitor

// Sets up the monitor's events; at AddDevice, before anything can arm it.
VOID InitializeRemovalMonitor(DeviceState* Device);
// Watches the modem-status lines active at arming with a wait-on-mask
// request; MonitorActive tells whether the wait went out. Waits first until
// the check of an earlier wait is over. PASSIVE_LEVEL.
VOID ArmRemovalMonitor(DeviceState* Device);
// Ends the monitor: cancels its wait, unless the mouse is already lost, and
// no check still to run sends it again. PASSIVE_LEVEL.
VOID CancelRemovalMonitor(DeviceState* Device);
// Sends the wait-on-mask request on WaitMaskRequest, holding the remove lock
// (tag WaitMaskRequest) until its completion. PASSIVE_LEVEL.
NTSTATUS IssueWaitOnMask(DeviceState* Device);
// Completion routine of the wait: hands the check to a work item. Up to
// DISPATCH_LEVEL.
extern "C" NTSTATUS NTAPI WaitOnMaskCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// The work item: reads the modem status again and decides whether the mouse
// is gone. PASSIVE_LEVEL, on the delayed work queue.
extern "C" VOID NTAPI RemovalCheckWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context);
