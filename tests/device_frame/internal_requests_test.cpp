// The class driver's internal requests and flush: attributes with the
// buffer-size rule, the one connection for the life of the device, the
// requests that change nothing, and the remove lock's refusal.
#include "tests/device_frame/frame_fixture.h"

namespace {

// Every test here runs on the fixture's kernel started with seed 1 and on a stack built with the
// default "three-button" mouse, so the class model, port and device state all exist before the
// test body.
class InternalRequestTest : public FrameTest {
  protected:
    void SetUp() override {
        FrameTest::SetUp();
        Build();
    }
};

// One buffer-size row: the output length offered to the query, and the status and Information the
// driver must return for it.
struct AttributesCase {
    ULONG outputLength;
    NTSTATUS status;
    ULONG_PTR information;
};

class AttributesTest : public InternalRequestTest, public ::testing::WithParamInterface<AttributesCase> {};

// The reply is pre-filled with 0xAB and Information with 99, so any field or count the driver
// leaves alone shows as that pattern and not as a lucky zero.
TEST_P(AttributesTest, CopiesAllTwelveBytesOrNothing) {
    const AttributesCase& c = GetParam();
    state().Attributes.MouseIdentifier = WHEELMOUSE_SERIAL_HARDWARE;
    state().Attributes.NumberOfButtons = 3;
    state().Attributes.SampleRate = 40;
    MOUSE_ATTRIBUTES reply;
    std::memset(&reply, 0xAB, sizeof(reply));
    ULONG_PTR information = 99;
    EXPECT_EQ(mouseClass().QueryAttributes(&reply, c.outputLength, &information), c.status);
    EXPECT_EQ(information, c.information);
    if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(reply.MouseIdentifier, WHEELMOUSE_SERIAL_HARDWARE);
        EXPECT_EQ(reply.NumberOfButtons, 3);
        EXPECT_EQ(reply.SampleRate, 40);
        // The queue length was not set above, so the driver must report 0 for it rather than copy
        // whatever lay in the reply.
        EXPECT_EQ(reply.InputDataQueueLength, 0u);
    } else {
        // With the 0xAB fill, an untouched 16-bit identifier reads 0xABAB; any partial copy would
        // change it.
        EXPECT_EQ(reply.MouseIdentifier, 0xABAB) << "a short buffer gets nothing";
    }
}

// One byte short is refused with 0 bytes. An exact buffer and one 4 bytes larger both get 12, the
// structure's size, so the count follows what was copied and not what was offered.
INSTANTIATE_TEST_SUITE_P(BufferSizes, AttributesTest,
                         ::testing::Values(AttributesCase{sizeof(MOUSE_ATTRIBUTES) - 1, STATUS_BUFFER_TOO_SMALL, 0},
                                           AttributesCase{sizeof(MOUSE_ATTRIBUTES), STATUS_SUCCESS, 12},
                                           AttributesCase{sizeof(MOUSE_ATTRIBUTES) + 4, STATUS_SUCCESS, 12}));

// Nothing has started the device, so the state's attributes are still zero and the query copies
// those zeros over the 0xAB fill.
TEST_F(InternalRequestTest, AttributesBeforeAnyStartAreZero) {
    MOUSE_ATTRIBUTES reply;
    std::memset(&reply, 0xAB, sizeof(reply));
    ASSERT_EQ(mouseClass().QueryAttributes(&reply), STATUS_SUCCESS);
    EXPECT_EQ(reply.MouseIdentifier, 0);
    EXPECT_EQ(reply.NumberOfButtons, 0);
    EXPECT_EQ(reply.SampleRate, 0);
    EXPECT_EQ(reply.InputDataQueueLength, 0u);
}

TEST_F(InternalRequestTest, OneConnectionForTheLifeOfTheDevice) {
    // Taken before any connect, this is what a successful connect is expected to store in the
    // device state.
    CONNECT_DATA expected = mouseClass().Connection();
    // Too short first: refused, and nothing is kept.
    EXPECT_EQ(mouseClass().Connect(4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(state().ClassConnection.ClassService, nullptr);
    EXPECT_EQ(state().ClassConnection.ClassDeviceObject, nullptr);
    // Then a proper one.
    EXPECT_EQ(mouseClass().Connect(), STATUS_SUCCESS);
    EXPECT_EQ(state().ClassConnection.ClassDeviceObject, expected.ClassDeviceObject);
    EXPECT_EQ(state().ClassConnection.ClassService, expected.ClassService);
    // A second one, and a short one while connected: the connection test
    // comes first.
    EXPECT_EQ(mouseClass().Connect(), STATUS_SHARING_VIOLATION);
    EXPECT_EQ(mouseClass().Connect(4), STATUS_SHARING_VIOLATION);
    // Disconnecting is not implemented: the connection stays.
    EXPECT_EQ(mouseClass().SendInternal(IOCTL_INTERNAL_MOUSE_DISCONNECT), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(state().ClassConnection.ClassService, expected.ClassService);
}

// The connection's buffer is passed directly: a request that states a
// length but carries no buffer is refused, and a proper one still connects.
TEST_F(InternalRequestTest, AConnectWithALengthButNoBufferIsRefused) {
    // The request is built by hand because the class model's Connect always supplies a buffer.
    // Passing TRUE makes it an internal device control whose input length is sizeof(CONNECT_DATA)
    // but whose input buffer is null.
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_MOUSE_CONNECT, state().Self, nullptr, sizeof(CONNECT_DATA),
                                             nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    // The status comes back from the call itself, and the refusal stores no connection.
    EXPECT_EQ(IoCallDriver(state().Self, irp), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(state().ClassConnection.ClassService, nullptr);
    // Because the refused request kept nothing, this connect is the first real one and succeeds
    // instead of getting STATUS_SHARING_VIOLATION.
    EXPECT_EQ(mouseClass().Connect(), STATUS_SUCCESS);
}

TEST_F(InternalRequestTest, DisconnectLeavesDeliveryToTheConnectedClassDriver) {
    ASSERT_EQ(ConnectAndOpen(), STATUS_SUCCESS);
    EXPECT_EQ(mouseClass().SendInternal(IOCTL_INTERNAL_MOUSE_DISCONNECT), STATUS_NOT_IMPLEMENTED);
    // The connection kept after the unimplemented disconnect is still used: the mouse's move,
    // given 200 ms, must produce class records.
    mouse()->Move(5, 5);
    kernel().RunFor(sim::Milliseconds(200));
    EXPECT_FALSE(mouseClass().Records().empty());
}

struct OtherRequestCase {
    ULONG code;
    NTSTATUS status;
};

class OtherInternalRequestTest : public InternalRequestTest, public ::testing::WithParamInterface<OtherRequestCase> {};

// Each row's code is answered at once with its status. No connection is made and the port sees no
// request.
TEST_P(OtherInternalRequestTest, CompletesWithoutEffect) {
    EXPECT_EQ(mouseClass().SendInternal(GetParam().code), GetParam().status);
    EXPECT_EQ(state().ClassConnection.ClassService, nullptr);
    EXPECT_TRUE(port().Requests().empty()) << "no internal request goes to the port";
}

// The baud-rate code belongs to the serial port and not to the mouse's internal requests, so the
// class driver refuses it as an invalid device request.
INSTANTIATE_TEST_SUITE_P(
    Codes, OtherInternalRequestTest,
    ::testing::Values(OtherRequestCase{IOCTL_INTERNAL_MOUSE_ENABLE, STATUS_NOT_SUPPORTED},
                      OtherRequestCase{IOCTL_INTERNAL_MOUSE_DISABLE, STATUS_NOT_SUPPORTED},
                      OtherRequestCase{IOCTL_INTERNAL_MOUSE_DISCONNECT, STATUS_NOT_IMPLEMENTED},
                      OtherRequestCase{IOCTL_SERIAL_SET_BAUD_RATE, STATUS_INVALID_DEVICE_REQUEST}));

TEST_F(InternalRequestTest, FlushReachesThePortAndItsStatusComesBack) {
    EXPECT_EQ(mouseClass().Flush(), STATUS_SUCCESS);
    ASSERT_EQ(PortRequests(IRP_MJ_FLUSH_BUFFERS).size(), 1u);
    // From here on the port fails flushes (code 0, since a flush has no control code), and the
    // class driver must pass that status back unchanged.
    port().FailRequests(IRP_MJ_FLUSH_BUFFERS, 0, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(mouseClass().Flush(), STATUS_IO_DEVICE_ERROR);
}

TEST_F(InternalRequestTest, DuringRemovalEveryRequestGetsTheRemoveLocksRefusal) {
    // The drain thread now waits on the held acquisition, so each later acquisition fails with
    // STATUS_DELETE_PENDING. The fixture's teardown releases the hold so that removal can finish.
    BeginRemovalWhileHeld();
    MOUSE_ATTRIBUTES reply{};
    EXPECT_EQ(mouseClass().QueryAttributes(&reply), STATUS_DELETE_PENDING);
    EXPECT_EQ(mouseClass().Connect(), STATUS_DELETE_PENDING);
    EXPECT_EQ(mouseClass().Flush(), STATUS_DELETE_PENDING);
    EXPECT_EQ(mouseClass().Open(), STATUS_DELETE_PENDING);
    EXPECT_EQ(mouseClass().Close(), STATUS_DELETE_PENDING);
    // None of the refused requests took effect: no connection, no open counted, and nothing sent
    // on to the port.
    EXPECT_EQ(state().ClassConnection.ClassService, nullptr);
    EXPECT_EQ(state().OpenCount, 0);
    EXPECT_TRUE(port().Requests().empty());
}

}  // namespace
