// auxhook's requests: the class driver's connection and the port driver's
// hook request (and any other internal code) at every length and content,
// and then what the port driver does with what came down: it calls the hook
// it was handed, with any byte, state and substate, and delivers records
// through the connection it was handed. A port stand-in below the filter
// records what reaches it; the mouse class model sits on top.
//
// Input: a byte for the schedule's seed, then steps until the input ends:
//   0 request: code selector, input length, flags (bit 0 null buffer, bits
//     1-2 the connection's pointers: the class driver's own, service null,
//     both null; bits 3-5 the hook's routines: bit 3 an upper routine, bit 4
//     no write routine, bit 5 no queue routine), then the buffer's bytes
//   1 the port driver calls the hook: byte, state, substate, what the upper
//     routine answers (bit 0 its result, bit 1 whether it sets
//     ContinueProcessing, bit 2 to what)
//   2 the port driver delivers a record through its connection: button
//     flags and movement
//   3 open or close through the class driver (byte: bit 0 close)
#include <cstring>
#include <optional>
#include <vector>

#include "auxhook/auxhook.h"
#include "fuzz/harness/fuzz_support.h"
#include "fuzz/harness/internal_request.h"
#include "sim/devices/mouse_class.h"
#include "sim/pnp.h"

namespace {

const char kTarget[] = "auxhook requests";

[[noreturn]] void Fail(const std::string& what) { FuzzFailure(kTarget, what); }

constexpr KIRQL kMouseIrql = 15;

// The i8042 port driver's mouse device as auxhook sees it from above: it
// keeps the connection and hook requests that reach it, answers creates as
// the port driver does (only once connected), and offers a write routine
// that records what the hook writes.
class PortStandIn {
  public:
    PortStandIn() : kernel_(sim::Kernel::Current()) {
        driver_ = kernel_.CreateDriverObject(L"\\Driver\\i8042prt");
        for (auto& slot : driver_->MajorFunction) slot = Dispatch;
        IoCreateDevice(driver_, sizeof(PortStandIn*), nullptr, FILE_DEVICE_8042_PORT, 0, FALSE, &device_);
        *static_cast<PortStandIn**>(device_->DeviceExtension) = this;
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~PortStandIn() {
        IoDeleteDevice(device_);
        kernel_.UnloadDriver(driver_);
    }

    PDEVICE_OBJECT device() const { return device_; }

    // What came down last, and how many requests of any kind did.
    std::optional<CONNECT_DATA> connection;
    std::optional<INTERNAL_I8042_HOOK_MOUSE> hook;
    std::vector<UCHAR> hookBytesBelow;  // the whole hook buffer as it arrived
    size_t internalRequests = 0;

    // What the hook wrote through the write routine, with the context.
    struct Write {
        PVOID context;
        UCHAR byte;
    };
    std::vector<Write> writes;

    static VOID NTAPI WritePort(PVOID context, UCHAR value) {
        PortStandIn* self = current_;
        if (KeGetCurrentIrql() != kMouseIrql) Fail("IsrWritePort called outside the mouse interrupt");
        self->writes.push_back({context, value});
    }
    static VOID NTAPI QueuePacket(PVOID) { Fail("the filter called QueueMousePacket"); }

    static PortStandIn* current_;

  private:
    static NTSTATUS Complete(PIRP irp, NTSTATUS status) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        PortStandIn* self = *static_cast<PortStandIn**>(device->DeviceExtension);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        switch (stack->MajorFunction) {
            case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
                ++self->internalRequests;
                ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
                auto* buffer = static_cast<UCHAR*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
                switch (stack->Parameters.DeviceIoControl.IoControlCode) {
                    case IOCTL_INTERNAL_MOUSE_CONNECT:
                        if (buffer == nullptr || length < sizeof(CONNECT_DATA)) {
                            return Complete(irp, STATUS_INVALID_PARAMETER);
                        }
                        self->connection = *reinterpret_cast<PCONNECT_DATA>(buffer);
                        return Complete(irp, STATUS_SUCCESS);
                    case IOCTL_INTERNAL_I8042_HOOK_MOUSE:
                        if (buffer == nullptr || length < sizeof(INTERNAL_I8042_HOOK_MOUSE)) {
                            return Complete(irp, STATUS_INVALID_PARAMETER);
                        }
                        self->hook = *reinterpret_cast<PINTERNAL_I8042_HOOK_MOUSE>(buffer);
                        self->hookBytesBelow.assign(buffer, buffer + length);
                        return Complete(irp, STATUS_SUCCESS);
                    default:
                        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
                }
            }
            case IRP_MJ_CREATE:
                return Complete(irp, self->connection ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE);
            case IRP_MJ_POWER:
                PoStartNextPowerIrp(irp);
                return Complete(irp, STATUS_SUCCESS);
            case IRP_MJ_PNP:
                if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE || stack->MinorFunction == IRP_MN_START_DEVICE) {
                    return Complete(irp, STATUS_SUCCESS);
                } else {
                    NTSTATUS status = irp->IoStatus.Status;
                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                    return status;
                }
            default:
                return Complete(irp, STATUS_SUCCESS);
        }
    }

    sim::Kernel& kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

PortStandIn* PortStandIn::current_ = nullptr;

// A filter above auxhook: records how it was called and answers as the
// input says.
struct UpperRoutine {
    bool result = true;
    bool setsContinue = false;
    bool continueValue = false;
    int calls = 0;
    PVOID context = nullptr;

    static UpperRoutine* current;
    static BOOLEAN NTAPI Hook(PVOID context, PMOUSE_INPUT_DATA, POUTPUT_PACKET, UCHAR, PUCHAR,
                              PBOOLEAN continueProcessing, PMOUSE_STATE, PMOUSE_RESET_SUBSTATE) {
        UpperRoutine& self = *current;
        ++self.calls;
        self.context = context;
        if (self.setsContinue) *continueProcessing = self.continueValue;
        return self.result;
    }
};
UpperRoutine* UpperRoutine::current = nullptr;

// What the harness sent in hook requests that the filter accepted: the
// upper routine's context is the one that came with it.
struct HookSent {
    bool upperRoutine = false;
    PVOID upperContext = nullptr;
    PI8042_ISR_WRITE_PORT writePort = nullptr;
    PVOID callContext = nullptr;
};

ULONG PickCode(FuzzInput& in) {
    static const ULONG kKnown[] = {IOCTL_INTERNAL_MOUSE_CONNECT, IOCTL_INTERNAL_I8042_HOOK_MOUSE,
                                   IOCTL_INTERNAL_MOUSE_DISCONNECT, IOCTL_INTERNAL_MOUSE_ENABLE,
                                   IOCTL_MOUSE_QUERY_ATTRIBUTES};
    return PickMouseCode(in, kKnown);
}

class Session {
  public:
    explicit Session(FuzzInput& in) : in_(in), kernel_(sim::Kernel::Current()) {
        PortStandIn::current_ = &port_;
        UpperRoutine::current = &upper_;
        driver_ = kernel_.LoadDriver(L"\\Driver\\auxhook", DriverEntry,
                                     L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\auxhook");
        FUZZ_EXPECT(sim::AddDevice(driver_, port_.device()) == STATUS_SUCCESS, "AddDevice failed");
        filterDevice_ = port_.device()->AttachedDevice;
        class_ = std::make_unique<sim::MouseClassModel>();
        class_->AttachTo(port_.device());
    }

    ~Session() {
        if (!kernel_.Failures().empty()) return;
        while (opens_ > 0) OpenOrClose(true);
        // Plug and Play removal takes the class driver and the filter off the
        // stack.
        sim::RemoveDevice(port_.device());
        kernel_.UnloadDriver(driver_);
    }

    void Run() {
        for (int step = 0; step < 32 && !in_.Empty(); ++step) {
            switch (in_.Choose(4)) {
                case 0:
                    Request();
                    break;
                case 1:
                    CallHook();
                    break;
                case 2:
                    Deliver();
                    break;
                default:
                    OpenOrClose(in_.Flag());
                    break;
            }
        }
    }

  private:
    FilterState& filter() { return *static_cast<FilterState*>(filterDevice_->DeviceExtension); }

    void Request() {
        ULONG code = PickCode(in_);
        ULONG length = in_.Length();
        uint8_t flags = in_.Byte();
        bool null = (flags & 1) != 0 && length != 0;
        std::vector<UCHAR> buffer = in_.Bytes(length);
        buffer.resize(length);
        CONNECT_DATA connect{};
        HookSent hook;
        if (code == IOCTL_INTERNAL_MOUSE_CONNECT && length >= sizeof(CONNECT_DATA)) {
            connect = class_->Connection();
            switch ((flags >> 1) & 3) {
                case 1:
                    connect.ClassService = nullptr;
                    break;
                case 2:
                    connect = CONNECT_DATA{};
                    break;
                default:
                    break;
            }
            std::memcpy(buffer.data(), &connect, sizeof(connect));
        }
        if (code == IOCTL_INTERNAL_I8042_HOOK_MOUSE && length >= sizeof(INTERNAL_I8042_HOOK_MOUSE)) {
            // Context and CallContext are opaque to the filter: any value.
            // The routines are real ones, or null.
            INTERNAL_I8042_HOOK_MOUSE request;
            std::memcpy(&request, buffer.data(), sizeof(request));
            request.IsrRoutine = (flags & 0x08) ? UpperRoutine::Hook : nullptr;
            request.IsrWritePort = (flags & 0x10) ? nullptr : PortStandIn::WritePort;
            request.QueueMousePacket = (flags & 0x20) ? nullptr : PortStandIn::QueuePacket;
            std::memcpy(buffer.data(), &request, sizeof(request));
            hook = {request.IsrRoutine != nullptr, request.Context, request.IsrWritePort, request.CallContext};
        }

        bool connected = filter().ClassConnection.ClassService != nullptr;
        CONNECT_DATA connectionBefore = filter().ClassConnection;
        size_t below = port_.internalRequests;
        std::vector<UCHAR> sent = buffer;

        NTSTATUS expected;
        bool passesDown = false;
        switch (code) {
            case IOCTL_INTERNAL_MOUSE_CONNECT:
                if (connected) {
                    expected = STATUS_SHARING_VIOLATION;
                } else if (length < sizeof(CONNECT_DATA) || null || connect.ClassService == nullptr) {
                    expected = STATUS_INVALID_PARAMETER;
                } else {
                    expected = STATUS_SUCCESS;
                    passesDown = true;
                }
                break;
            case IOCTL_INTERNAL_MOUSE_DISCONNECT:
                expected = STATUS_NOT_IMPLEMENTED;
                break;
            case IOCTL_INTERNAL_I8042_HOOK_MOUSE:
                expected =
                    length < sizeof(INTERNAL_I8042_HOOK_MOUSE) || null ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
                passesDown = expected == STATUS_SUCCESS;
                break;
            default:
                // The port stand-in knows no other code.
                expected = STATUS_INVALID_DEVICE_REQUEST;
                passesDown = true;
                break;
        }
        // The port driver sends its hook request to the top of the stack;
        // the class driver sends the others to the device below it.
        PDEVICE_OBJECT target = code == IOCTL_INTERNAL_I8042_HOOK_MOUSE ? class_->Device() : filterDevice_;
        InternalReply reply = SendInternalRequest(target, code, null || buffer.empty() ? nullptr : buffer.data(),
                                                  length, nullptr, 0, false);

        std::string what = "code " + StatusText(static_cast<NTSTATUS>(code)) + ", length " + std::to_string(length) +
                           (null ? " (null)" : "") + ": ";
        FUZZ_EXPECT(reply.status == expected,
                    what + "status " + StatusText(reply.status) + ", expected " + StatusText(expected));
        FUZZ_EXPECT(reply.information == 0, what + "information " + std::to_string(reply.information));
        FUZZ_EXPECT(port_.internalRequests == below + (passesDown ? 1 : 0),
                    what + (passesDown ? "did not go down" : "a refused request went down"));

        if (code == IOCTL_INTERNAL_MOUSE_CONNECT && passesDown) {
            // The filter stands between: it keeps the class driver's
            // connection and hands the port its own.
            FUZZ_EXPECT(filter().ClassConnection.ClassDeviceObject == connect.ClassDeviceObject &&
                            filter().ClassConnection.ClassService == connect.ClassService,
                        what + "the filter kept another connection");
            FUZZ_EXPECT(port_.connection && port_.connection->ClassDeviceObject == filterDevice_ &&
                            port_.connection->ClassService == reinterpret_cast<PVOID>(FilterServiceCallback),
                        what + "the port was not connected to the filter");
        } else {
            FUZZ_EXPECT(filter().ClassConnection.ClassDeviceObject == connectionBefore.ClassDeviceObject &&
                            filter().ClassConnection.ClassService == connectionBefore.ClassService,
                        what + "the connection changed");
        }
        if (code == IOCTL_INTERNAL_I8042_HOOK_MOUSE && passesDown) {
            FUZZ_EXPECT(port_.hook->IsrRoutine == FilterIsrHook && port_.hook->Context == filterDevice_,
                        what + "the hook below is not the filter's");
            INTERNAL_I8042_HOOK_MOUSE request;
            std::memcpy(&request, sent.data(), sizeof(request));
            FUZZ_EXPECT(port_.hook->IsrWritePort == request.IsrWritePort &&
                            port_.hook->QueueMousePacket == request.QueueMousePacket &&
                            port_.hook->CallContext == request.CallContext,
                        what + "the port driver's fields changed on the way down");
            FUZZ_EXPECT(
                std::equal(sent.begin() + sizeof(request), sent.end(), port_.hookBytesBelow.begin() + sizeof(request)),
                what + "bytes behind the hook structure changed");
            if (hook.upperRoutine) {
                upperInstalled_ = true;
                upperContext_ = hook.upperContext;
            }
            writePort_ = hook.writePort;
            callContext_ = hook.callContext;
        }
    }

    void CallHook() {
        UCHAR byte = in_.Byte();
        auto state = static_cast<MOUSE_STATE>(in_.Choose(7));
        uint8_t substateByte = in_.Byte();
        auto substate = static_cast<MOUSE_RESET_SUBSTATE>(substateByte < 0xF0 ? substateByte % 40 : 100 + substateByte);
        uint8_t answer = in_.Byte();
        if (!port_.hook || port_.hook->IsrRoutine == nullptr) return;
        upper_ = UpperRoutine{(answer & 1) != 0, (answer & 2) != 0, (answer & 4) != 0};

        INTERNAL_I8042_HOOK_MOUSE hook = *port_.hook;
        UCHAR sentByte = byte;
        MOUSE_STATE sentState = state;
        MOUSE_RESET_SUBSTATE sentSubstate = substate;
        BOOLEAN proceed = FALSE;
        BOOLEAN result = FALSE;
        MOUSE_INPUT_DATA input{};
        OUTPUT_PACKET output{};
        port_.writes.clear();
        kernel_.RequestInterrupt(kMouseIrql, [&] {
            result = hook.IsrRoutine(hook.Context, &input, &output, 0x21, &byte, &proceed, &state, &substate);
        });
        kernel_.Settle();

        std::string what = "byte " + std::to_string(sentByte) + " in state " + std::to_string(sentState) +
                           ", substate " + std::to_string(sentSubstate) + ": ";
        FUZZ_EXPECT(state == sentState, what + "the hook changed the port driver's state");
        FUZZ_EXPECT(port_.writes.size() <= 1,
                    what + std::to_string(port_.writes.size()) + " bytes written in one call");
        for (const auto& w : port_.writes) {
            FUZZ_EXPECT(writePort_ == PortStandIn::WritePort && w.context == callContext_,
                        what + "written through a routine or context the port driver did not give");
        }
        if (upperInstalled_) {
            FUZZ_EXPECT(upper_.calls == 1, what + "the upper routine ran " + std::to_string(upper_.calls) + " times");
            FUZZ_EXPECT(upper_.context == upperContext_, what + "the upper routine got another context than its own");
            // ContinueProcessing starts FALSE: an upper routine that leaves it
            // alone ends the byte too.
            bool stopped = !upper_.result || !(upper_.setsContinue && upper_.continueValue);
            if (stopped) {
                FUZZ_EXPECT(result == upper_.result, what + "the upper routine's result was not returned");
                FUZZ_EXPECT(byte == sentByte && substate == sentSubstate && port_.writes.empty() &&
                                proceed == (upper_.setsContinue ? upper_.continueValue : FALSE),
                            what + "the filter acted on a byte the upper routine ended");
                return;
            }
        } else {
            FUZZ_EXPECT(upper_.calls == 0, what + "an upper routine ran that was never installed");
        }
        FUZZ_EXPECT(result == TRUE, what + "the filter returned FALSE");
        if (sentState != MouseIdle && sentState != ZMovement && sentState != MouseResetting) {
            FUZZ_EXPECT(byte == sentByte && proceed && substate == sentSubstate && port_.writes.empty(),
                        what + "a byte outside packets and resets was not passed on untouched");
        }
        if (sentState != MouseResetting) {
            FUZZ_EXPECT(substate == sentSubstate && port_.writes.empty(), what + "the filter acted outside a reset");
        } else {
            FUZZ_EXPECT(substate == sentSubstate || substate == ExpectingReset || substate == EnableWheel,
                        what + "the filter set substate " + std::to_string(substate));
        }
    }

    void Deliver() {
        MOUSE_INPUT_DATA record{};
        record.ButtonFlags = in_.U16();
        record.LastX = static_cast<int8_t>(in_.Byte());
        record.LastY = static_cast<int8_t>(in_.Byte());
        if (!port_.connection) return;
        CONNECT_DATA connection = *port_.connection;
        bool reachesClass = filter().ClassConnection.ClassService == class_->Connection().ClassService;
        size_t before = class_->Records().size();
        ULONG consumed = 0;
        kernel_.QueueDpc([&] {
            reinterpret_cast<PMOUSE_CLASS_SERVICE_CALLBACK>(connection.ClassService)(connection.ClassDeviceObject,
                                                                                     &record, &record + 1, &consumed);
        });
        kernel_.Settle();
        if (!reachesClass) return;
        const auto& records = class_->Records();
        FUZZ_EXPECT(records.size() == before + 1 && consumed == 1, "a record did not reach the class driver");
        FUZZ_EXPECT(std::memcmp(&records.back().data, &record, sizeof(record)) == 0, "a record changed on its way");
    }

    void OpenOrClose(bool close) {
        if (close) {
            if (opens_ == 0) return;  // a class driver closes only what it opened
            NTSTATUS status = class_->Close();
            FUZZ_EXPECT(status == STATUS_SUCCESS, "a close failed: " + StatusText(status));
            --opens_;
            return;
        }
        NTSTATUS status = class_->Open();
        // The port driver answers the open; the filter counts it only with a
        // class connection.
        FUZZ_EXPECT(status == (port_.connection ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE),
                    "an open ended with " + StatusText(status));
        if (NT_SUCCESS(status)) ++opens_;
    }

    FuzzInput& in_;
    sim::Kernel& kernel_;
    PortStandIn port_;
    UpperRoutine upper_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT filterDevice_ = nullptr;
    std::unique_ptr<sim::MouseClassModel> class_;
    int opens_ = 0;
    bool upperInstalled_ = false;
    PVOID upperContext_ = nullptr;
    PI8042_ISR_WRITE_PORT writePort_ = nullptr;
    PVOID callContext_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint64_t seed = in.Byte();
    RunOnFreshKernel(kTarget, seed, [&](sim::Kernel&) { Session(in).Run(); });
    return 0;
}
