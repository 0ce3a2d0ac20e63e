// The serial mouse device's internal requests, as class drivers send them:
// any control code with input and output buffers of any length and content,
// at PASSIVE_LEVEL through the I/O manager or at DISPATCH_LEVEL on an IRP of
// the sender's own, mixed with opens, closes and flushes, so that a
// connection the fuzzer made is also used. Every answer is checked against
// the request table of the class connection; a connected and opened device
// must deliver the mouse's movement to the connected class driver.
//
// Input: a byte for the schedule's seed, then steps until the input ends:
//   0 request: code selector, input length, output length, flags (bit 0
//     null input buffer, bit 1 at DISPATCH_LEVEL, bits 2-3 the connection
//     pointers: the class driver's own, service null, both null), then the
//     input buffer's bytes
//   1 open, and a movement of the mouse when it succeeded
//   2 close (only while opened)
//   3 flush
#include <cstring>
#include <vector>

#include "fuzz/harness/fuzz_support.h"
#include "fuzz/harness/internal_request.h"
#include "tests/support/serial_frame.h"

namespace {

const char kTarget[] = "serial internal requests";

[[noreturn]] void Fail(const std::string& what) { FuzzFailure(kTarget, what); }

// The codes a class driver sends, the others of the mouse request set, and
// anything at all.
ULONG PickCode(FuzzInput& in) {
    static const ULONG kKnown[] = {IOCTL_MOUSE_QUERY_ATTRIBUTES, IOCTL_INTERNAL_MOUSE_CONNECT,
                                   IOCTL_INTERNAL_MOUSE_DISCONNECT, IOCTL_INTERNAL_MOUSE_ENABLE,
                                   IOCTL_INTERNAL_MOUSE_DISABLE};
    return PickMouseCode(in, kKnown);
}

// What the table of the class connection says about one request.
struct Expected {
    NTSTATUS status;
    ULONG_PTR information;
};

Expected Rule(ULONG code, ULONG inputLength, ULONG outputLength, bool inputNull, bool connected) {
    switch (code) {
        case IOCTL_MOUSE_QUERY_ATTRIBUTES:
            if (outputLength < sizeof(MOUSE_ATTRIBUTES)) return {STATUS_BUFFER_TOO_SMALL, 0};
            return {STATUS_SUCCESS, sizeof(MOUSE_ATTRIBUTES)};
        case IOCTL_INTERNAL_MOUSE_CONNECT:
            if (connected) return {STATUS_SHARING_VIOLATION, 0};
            if (inputLength < sizeof(CONNECT_DATA) || inputNull) return {STATUS_INVALID_PARAMETER, 0};
            return {STATUS_SUCCESS, 0};
        case IOCTL_INTERNAL_MOUSE_DISCONNECT:
            return {STATUS_NOT_IMPLEMENTED, 0};
        case IOCTL_INTERNAL_MOUSE_ENABLE:
        case IOCTL_INTERNAL_MOUSE_DISABLE:
            return {STATUS_NOT_SUPPORTED, 0};
        default:
            return {STATUS_INVALID_DEVICE_REQUEST, 0};
    }
}

constexpr UCHAR kUntouched = 0xA5;

class Session {
  public:
    explicit Session(FuzzInput& in) : in_(in) {}

    void Run() {
        for (int step = 0; step < 24 && !in_.Empty(); ++step) {
            switch (in_.Choose(4)) {
                case 0:
                    Request();
                    break;
                case 1:
                    Open();
                    break;
                case 2:
                    Close();
                    break;
                default:
                    Flush();
                    break;
            }
        }
        while (opens_ > 0) Close();
    }

  private:
    void Request() {
        ULONG code = PickCode(in_);
        ULONG inputLength = in_.Length();
        ULONG outputLength = in_.Length();
        uint8_t flags = in_.Byte();
        bool inputNull = (flags & 1) != 0 && inputLength != 0;
        bool atDispatch = (flags & 2) != 0;
        std::vector<UCHAR> input = in_.Bytes(inputLength);
        input.resize(inputLength);
        if (code == IOCTL_INTERNAL_MOUSE_CONNECT && inputLength >= sizeof(CONNECT_DATA)) {
            // The pointers are the sender's own, or null: a class driver
            // hands over its device and service, or nothing.
            CONNECT_DATA connect = stack_.mouseClass().Connection();
            switch ((flags >> 2) & 3) {
                case 1:
                    connect.ClassService = nullptr;
                    break;
                case 2:
                    connect = CONNECT_DATA{};
                    break;
                default:
                    break;
            }
            std::memcpy(input.data(), &connect, sizeof(connect));
        }
        std::vector<UCHAR> output(outputLength, kUntouched);

        DeviceState& state = stack_.state();
        bool connected = state.ClassConnection.ClassService != nullptr;
        CONNECT_DATA before = state.ClassConnection;
        MOUSE_ATTRIBUTES attributes = state.Attributes;
        size_t portRequests = stack_.port().Requests().size();
        Expected expected = Rule(code, inputLength, outputLength, inputNull, connected);

        InternalReply reply =
            SendInternalRequest(state.Self, code, inputNull || input.empty() ? nullptr : input.data(), inputLength,
                                output.empty() ? nullptr : output.data(), outputLength, atDispatch);

        std::string what = "code " + StatusText(static_cast<NTSTATUS>(code)) + ", input " +
                           std::to_string(inputLength) + (inputNull ? " (null)" : "") + ", output " +
                           std::to_string(outputLength) + (atDispatch ? ", at DISPATCH_LEVEL" : "") + ": ";
        FUZZ_EXPECT(reply.status == expected.status,
                    what + "status " + StatusText(reply.status) + ", expected " + StatusText(expected.status));
        FUZZ_EXPECT(reply.information == expected.information, what + "information " +
                                                                   std::to_string(reply.information) + ", expected " +
                                                                   std::to_string(expected.information));
        FUZZ_EXPECT(stack_.port().Requests().size() == portRequests, what + "an internal request reached the port");

        // The attributes come whole or not at all; nothing else is written.
        size_t copied = code == IOCTL_MOUSE_QUERY_ATTRIBUTES && NT_SUCCESS(reply.status) ? sizeof(attributes) : 0;
        FUZZ_EXPECT(copied == 0 || std::memcmp(output.data(), &attributes, copied) == 0, what + "attributes differ");
        for (size_t i = copied; i < output.size(); ++i) {
            FUZZ_EXPECT(output[i] == kUntouched, what + "output byte " + std::to_string(i) + " written");
        }

        const CONNECT_DATA& now = state.ClassConnection;
        if (code == IOCTL_INTERNAL_MOUSE_CONNECT && reply.status == STATUS_SUCCESS) {
            CONNECT_DATA sent;
            std::memcpy(&sent, input.data(), sizeof(sent));
            FUZZ_EXPECT(now.ClassDeviceObject == sent.ClassDeviceObject && now.ClassService == sent.ClassService,
                        what + "the connection is not what was sent");
        } else {
            FUZZ_EXPECT(now.ClassDeviceObject == before.ClassDeviceObject && now.ClassService == before.ClassService,
                        what + "a refused request changed the connection");
        }
    }

    void Open() {
        bool connected = stack_.state().ClassConnection.ClassService != nullptr;
        NTSTATUS status = stack_.mouseClass().Open();
        if (!connected) {
            FUZZ_EXPECT(!NT_SUCCESS(status), "an open before a connection succeeded");
            return;
        }
        FUZZ_EXPECT(status == STATUS_SUCCESS, "the open of a connected device failed: " + StatusText(status));
        ++opens_;
        // The connection is in use: a movement reaches the class driver.
        int dx = static_cast<int8_t>(in_.Byte() | 1);
        size_t before = stack_.mouseClass().Records().size();
        stack_.mouse()->Move(dx, 0);
        sim::Kernel::Current().RunFor(sim::Milliseconds(100));
        const auto& records = stack_.mouseClass().Records();
        FUZZ_EXPECT(records.size() == before + 1,
                    "a movement gave " + std::to_string(records.size() - before) + " records instead of 1");
        FUZZ_EXPECT(records.back().data.LastX == dx,
                    "a movement of " + std::to_string(dx) + " arrived as " + std::to_string(records.back().data.LastX));
    }

    void Close() {
        if (opens_ == 0) return;  // a class driver closes only what it opened
        NTSTATUS status = stack_.mouseClass().Close();
        FUZZ_EXPECT(status == STATUS_SUCCESS, "a close failed: " + StatusText(status));
        --opens_;
    }

    void Flush() {
        NTSTATUS status = stack_.mouseClass().Flush();
        FUZZ_EXPECT(status == STATUS_SUCCESS, "a flush failed: " + StatusText(status));
    }

    FuzzInput& in_;
    SerialFrameStack stack_;
    int opens_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint64_t seed = in.Byte();
    RunOnFreshKernel(kTarget, seed, [&](sim::Kernel&) { Session(in).Run(); });
    return 0;
}
