// The i386 layout of every record that a program outside the images must
// build or read in an image's memory: the platform's records as the
// toolchain's headers declare them and the drivers' own records, compiled by
// the same compiler with the same flags as the drivers. Never linked: the
// build compiles it to assembly, in which each value appears as a line
//   layout KIND NAME VALUE
// (KIND size, offset or value), and extract_layout.py collects those lines
// into image_layout.txt beside the images.
#include <stddef.h>

#include "auxhook/auxhook.h"
#include "serfive/identify.h"
#include "serial_core/device_state.h"
#include "serwheel/identify.h"

// Emits one assembler string line per value. The "i" constraint makes any operand that is not a
// compile-time constant fail the build, and %c0 prints the bare number without the immediate
// prefix. Volatile keeps the compiler from dropping a statement whose output nothing uses.
#define EMIT(kind, name, number) \
    asm volatile(".ascii \"\\nlayout " kind " " name " %c0\\n\"" : : "i"((unsigned long)(number)))
// #type stringizes the type exactly as written, so SIZE(UNICODE_STRING) yields the line "layout
// size UNICODE_STRING" followed by sizeof in bytes.
#define SIZE(type) EMIT("size", #type, sizeof(type))
// The adjacent literals join with a dot, so OFFSET(IRP, IoStatus.Status) yields the name
// "IRP.IoStatus.Status". That offset is counted from the start of IRP, not from IoStatus.
#define OFFSET(type, member) EMIT("offset", #type "." #member, offsetof(type, member))
// The # operand is not macro-expanded, so the emitted name is the constant's symbol, such as
// IO_TYPE_IRP. The third use of name is expanded and supplies the number.
#define VALUE(name) EMIT("value", #name, name)

using serfive::FiveByteProtocol;

// Only the assembly of this body matters, and each statement becomes exactly one output line. A
// reader of the images sees a field only if a line for it is added here.
void EmitImageLayout() {
    // Platform records.
    SIZE(UNICODE_STRING);
    // Offsets inside the string record, which an outside program fills to point at name text in
    // image memory.
    OFFSET(UNICODE_STRING, Length);
    OFFSET(UNICODE_STRING, MaximumLength);
    OFFSET(UNICODE_STRING, Buffer);

    SIZE(DRIVER_OBJECT);
    OFFSET(DRIVER_OBJECT, Type);
    OFFSET(DRIVER_OBJECT, Size);
    OFFSET(DRIVER_OBJECT, DeviceObject);
    OFFSET(DRIVER_OBJECT, DriverStart);
    OFFSET(DRIVER_OBJECT, DriverSize);
    OFFSET(DRIVER_OBJECT, DriverExtension);
    OFFSET(DRIVER_OBJECT, DriverName);
    OFFSET(DRIVER_OBJECT, DriverInit);
    OFFSET(DRIVER_OBJECT, DriverStartIo);
    OFFSET(DRIVER_OBJECT, DriverUnload);
    // MajorFunction is an array of dispatch pointers; IRP_MJ_MAXIMUM_FUNCTION below is its last
    // valid index, so the array has that value plus one entries.
    OFFSET(DRIVER_OBJECT, MajorFunction);
    VALUE(IRP_MJ_MAXIMUM_FUNCTION);
    VALUE(IO_TYPE_DRIVER);
    VALUE(IO_TYPE_DEVICE);
    VALUE(IO_TYPE_IRP);
    VALUE(DO_EXCLUSIVE);
    VALUE(DO_BUFFERED_IO);
    VALUE(DO_DEVICE_HAS_NAME);
    VALUE(DO_DEVICE_INITIALIZING);
    VALUE(DO_POWER_PAGABLE);

    SIZE(DRIVER_EXTENSION);
    OFFSET(DRIVER_EXTENSION, DriverObject);
    OFFSET(DRIVER_EXTENSION, AddDevice);
    OFFSET(DRIVER_EXTENSION, Count);
    OFFSET(DRIVER_EXTENSION, ServiceKeyName);

    SIZE(DEVICE_OBJECT);
    OFFSET(DEVICE_OBJECT, Type);
    OFFSET(DEVICE_OBJECT, Size);
    OFFSET(DEVICE_OBJECT, ReferenceCount);
    OFFSET(DEVICE_OBJECT, DriverObject);
    OFFSET(DEVICE_OBJECT, NextDevice);
    OFFSET(DEVICE_OBJECT, AttachedDevice);
    OFFSET(DEVICE_OBJECT, CurrentIrp);
    OFFSET(DEVICE_OBJECT, Flags);
    OFFSET(DEVICE_OBJECT, Characteristics);
    OFFSET(DEVICE_OBJECT, DeviceExtension);
    OFFSET(DEVICE_OBJECT, DeviceType);
    OFFSET(DEVICE_OBJECT, StackSize);
    OFFSET(DEVICE_OBJECT, AlignmentRequirement);

    SIZE(IRP);
    OFFSET(IRP, Type);
    OFFSET(IRP, Size);
    OFFSET(IRP, StackCount);
    OFFSET(IRP, CurrentLocation);
    // Dotted paths reach into nested records; each offset is from the start of IRP.
    OFFSET(IRP, IoStatus.Status);
    OFFSET(IRP, IoStatus.Information);
    OFFSET(IRP, Tail.Overlay.CurrentStackLocation);
    SIZE(IO_STACK_LOCATION);
    OFFSET(IO_STACK_LOCATION, MajorFunction);
    OFFSET(IO_STACK_LOCATION, MinorFunction);
    // Parameters is a union, and these rows give the offsets of its device-control arm only.
    OFFSET(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength);
    OFFSET(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength);
    OFFSET(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode);
    OFFSET(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer);
    OFFSET(IO_STACK_LOCATION, DeviceObject);

    SIZE(IO_REMOVE_LOCK);
    // Only these two fields of the remove lock are laid out; the rest is covered by its size
    // alone.
    OFFSET(IO_REMOVE_LOCK, Common.Removed);
    OFFSET(IO_REMOVE_LOCK, Common.IoCount);
    SIZE(KTIMER);
    OFFSET(KTIMER, Header.Type);
    SIZE(KEVENT);
    OFFSET(KEVENT, Header.Type);
    OFFSET(KEVENT, Header.Size);
    OFFSET(KEVENT, Header.SignalState);
    // The wait list head's links follow the signal state inside the dispatcher header.
    OFFSET(KEVENT, Header.WaitListHead.Flink);
    OFFSET(KEVENT, Header.WaitListHead.Blink);

    SIZE(MOUSE_INPUT_DATA);
    OFFSET(MOUSE_INPUT_DATA, UnitId);
    OFFSET(MOUSE_INPUT_DATA, Flags);
    OFFSET(MOUSE_INPUT_DATA, ButtonFlags);
    OFFSET(MOUSE_INPUT_DATA, ButtonData);
    OFFSET(MOUSE_INPUT_DATA, RawButtons);
    OFFSET(MOUSE_INPUT_DATA, LastX);
    OFFSET(MOUSE_INPUT_DATA, LastY);
    OFFSET(MOUSE_INPUT_DATA, ExtraInformation);

    // Only the size is emitted; no member offsets of this record are listed here.
    SIZE(MOUSE_ATTRIBUTES);
    SIZE(CONNECT_DATA);
    OFFSET(CONNECT_DATA, ClassDeviceObject);
    OFFSET(CONNECT_DATA, ClassService);

    SIZE(INTERNAL_I8042_HOOK_MOUSE);
    OFFSET(INTERNAL_I8042_HOOK_MOUSE, Context);
    OFFSET(INTERNAL_I8042_HOOK_MOUSE, IsrRoutine);
    OFFSET(INTERNAL_I8042_HOOK_MOUSE, IsrWritePort);
    OFFSET(INTERNAL_I8042_HOOK_MOUSE, QueueMousePacket);
    OFFSET(INTERNAL_I8042_HOOK_MOUSE, CallContext);

    SIZE(WMILIB_CONTEXT);
    SIZE(SERIAL_LINE_CONTROL);
    OFFSET(SERIAL_LINE_CONTROL, StopBits);
    OFFSET(SERIAL_LINE_CONTROL, Parity);
    OFFSET(SERIAL_LINE_CONTROL, WordLength);

    // auxhook's device extension.
    SIZE(FilterState);
    // The offsets follow the order written here, which need not be the order of the fields in
    // memory; a reader must look each one up by name.
    OFFSET(FilterState, Self);
    OFFSET(FilterState, PhysicalDevice);
    OFFSET(FilterState, LowerDevice);
    OFFSET(FilterState, OpenCount);
    OFFSET(FilterState, UpperIsrContext);
    OFFSET(FilterState, UpperIsrRoutine);
    OFFSET(FilterState, IsrWritePort);
    OFFSET(FilterState, CallContext);
    OFFSET(FilterState, QueueMousePacket);
    OFFSET(FilterState, ClassConnection);
    OFFSET(FilterState, PowerState);
    OFFSET(FilterState, Started);
    OFFSET(FilterState, SurpriseRemoved);
    OFFSET(FilterState, RemovePending);
    OFFSET(FilterState, RateTable);
    OFFSET(FilterState, RateIndex);
    OFFSET(FilterState, StepAfterRates);
    OFFSET(FilterState, ResendCount);
    OFFSET(FilterState, ActivationStep);
    OFFSET(FilterState, DeviceId);
    OFFSET(FilterState, SavedFirstByte);
    OFFSET(FilterState, ActivationDone);
    OFFSET(FilterState, FailedActivations);

    // The serial drivers' device extension.
    SIZE(DecoderState);
    // Fields of DecoderState measured from its own start; DeviceState embeds one at the offset
    // emitted for DeviceState.DecoderState.
    OFFSET(DecoderState, ByteIndex);
    OFFSET(DecoderState, PreviousButtons);
    OFFSET(DecoderState, Packet);

    SIZE(DeviceState);
    OFFSET(DeviceState, Self);
    OFFSET(DeviceState, LowerDevice);
    OFFSET(DeviceState, PhysicalDevice);
    OFFSET(DeviceState, RemoveLock);
    OFFSET(DeviceState, ReadCallState);
    OFFSET(DeviceState, ClassConnection);
    OFFSET(DeviceState, OpenCount);
    OFFSET(DeviceState, ReadRequest);
    OFFSET(DeviceState, WaitMaskRequest);
    OFFSET(DeviceState, WaitMaskResult);
    OFFSET(DeviceState, WmiContext);
    // These offsets of the WMI callbacks are counted from the start of DeviceState, not from
    // WMILIB_CONTEXT, so a reader adds nothing.
    OFFSET(DeviceState, WmiContext.GuidCount);
    OFFSET(DeviceState, WmiContext.GuidList);
    OFFSET(DeviceState, WmiContext.QueryWmiRegInfo);
    OFFSET(DeviceState, WmiContext.QueryWmiDataBlock);
    OFFSET(DeviceState, WmiContext.SetWmiDataBlock);
    OFFSET(DeviceState, WmiContext.SetWmiDataItem);
    OFFSET(DeviceState, WmiContext.ExecuteWmiMethod);
    OFFSET(DeviceState, WmiContext.WmiFunctionControl);
    OFFSET(DeviceState, Attributes);
    // As with WmiContext, these mouse attribute offsets are from the start of DeviceState.
    OFFSET(DeviceState, Attributes.MouseIdentifier);
    OFFSET(DeviceState, Attributes.NumberOfButtons);
    OFFSET(DeviceState, Attributes.SampleRate);
    OFFSET(DeviceState, Attributes.InputDataQueueLength);
    OFFSET(DeviceState, Report);
    OFFSET(DeviceState, DelayTimer);
    OFFSET(DeviceState, WaitEventMask);
    OFFSET(DeviceState, InitialModemStatus);
    OFFSET(DeviceState, Decoder);
    // Both Decoder and DecoderState are emitted as separate fields of DeviceState.
    OFFSET(DeviceState, DecoderState);
    OFFSET(DeviceState, PowerState);
    OFFSET(DeviceState, SavedSerialSettings);
    OFFSET(DeviceState, RemovePending);
    OFFSET(DeviceState, Halted);
    OFFSET(DeviceState, Started);
    OFFSET(DeviceState, MouseLost);
    OFFSET(DeviceState, ReadBuffer);
    OFFSET(DeviceState, MonitorActive);
    OFFSET(DeviceState, PoweringDown);
    OFFSET(DeviceState, MonitorWanted);
    OFFSET(DeviceState, MonitorIdle);
    // Last field listed for DeviceState; its total size comes from the SIZE line above.
    OFFSET(DeviceState, MonitorLock);

    // Rows of the serial drivers' constant tables.
    SIZE(MicrosoftProtocol);
    OFFSET(MicrosoftProtocol, Decoder);
    OFFSET(MicrosoftProtocol, LineControl);
    SIZE(CSeriesProtocol);
    OFFSET(CSeriesProtocol, Command);
    OFFSET(CSeriesProtocol, LineControl);
    OFFSET(CSeriesProtocol, Decoder);
    // A rate row pairs a command with the lowest rate it serves.
    SIZE(CSeriesRate);
    OFFSET(CSeriesRate, Command);
    OFFSET(CSeriesRate, MinimumRate);
    SIZE(CSeriesBaud);
    OFFSET(CSeriesBaud, Command);
    OFFSET(CSeriesBaud, BaudRate);
    // The using declaration lets this name stand unqualified, so the emitted name is
    // "FiveByteProtocol" without its namespace.
    SIZE(FiveByteProtocol);
    OFFSET(FiveByteProtocol, Decoder);
    OFFSET(FiveByteProtocol, LineControl);
}
