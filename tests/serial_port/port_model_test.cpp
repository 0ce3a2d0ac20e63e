// The serial port model and the mice where the driver depends on them: the
// serial interface's read-timeout rules, buffer checks, wait on mask, the
// line's framing and the mice's power-up answers in virtual time.
#include <string>

#include "sim/mice/line.h"
#include "tests/serial_port/port_fixture.h"

namespace {

using sim::Milliseconds;

// A read of `length` bytes from the driver's side, waited for.
struct ReadResult {
    // The status is the one the port finally set, taken from ioStatus when the read pended;
    // information is the byte count it reported; completedAt is the kernel's virtual time once the
    // wait ended, so a read that returns at once carries the time it was sent.
    NTSTATUS status;
    ULONG_PTR information;
    sim::Ticks completedAt;
};

// Talks to the port device in state()->LowerDevice directly, with no driver in between, so each
// result is the port model's own behavior.
class PortModelTest : public PortTest {
  protected:
    // Builds a synchronous read at offset zero into a local buffer; the bytes are thrown away and
    // only status, count and time come back.
    ReadResult Read(ULONG length) {
        std::vector<UCHAR> buffer(length);
        KEVENT event;
        IO_STATUS_BLOCK ioStatus{};
        LARGE_INTEGER offset{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, state()->LowerDevice, buffer.data(), length, &offset,
                                                &event, &ioStatus);
        NTSTATUS status = IoCallDriver(state()->LowerDevice, irp);
        // A pended request is completed later by the port, so the returned STATUS_PENDING is no
        // result; the real status is read from ioStatus after the event is signaled.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = ioStatus.Status;
        }
        return {status, ioStatus.Information, kernel().Now()};
    }
    // ASSERT_EQ here needs the void return; when it fails it leaves only this helper, and the test
    // goes on with whatever timeouts the port had.
    void SetTimeouts(SERIAL_TIMEOUTS timeouts) {
        ASSERT_EQ(Control(IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof(timeouts), nullptr, 0), STATUS_SUCCESS);
    }
};

// timeouts is in SERIAL_TIMEOUTS field order (interval, read multiplier, read constant, then the
// two write fields); buffered is already in the port's receive buffer before the read is sent;
// each entry of arrivalsMs schedules one more byte at that virtual time.
struct TimeoutCase {
    const char* name;
    SERIAL_TIMEOUTS timeouts;
    ULONG length;
    std::vector<UCHAR> buffered;
    std::vector<LONGLONG> arrivalsMs;
    NTSTATUS status;
    ULONG_PTR information;
    LONGLONG completedMs;
};

class ReadTimeoutTest : public PortModelTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeoutTest, ReadsFollowTheSerialTimeoutRules) {
    const TimeoutCase& c = GetParam();
    SetTimeouts(c.timeouts);
    port().Receive(c.buffered);
    // One byte is scheduled per arrival time, so the read can only be satisfied by bytes that
    // arrive while it is pending.
    for (LONGLONG at : c.arrivalsMs) port().ScheduleBytes({0x55}, Milliseconds(at), 0);
    ReadResult r = Read(c.length);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
    // Completion is compared to whole milliseconds through InMillisecond, since the timeouts end
    // on clock ticks rather than at exact millisecond counts.
    EXPECT_TRUE(InMillisecond(r.completedAt, c.completedMs));
}

// An interval of MAXULONG with zero totals means return at once with what is buffered; with
// MAXULONG in the read multiplier and a finite constant it means return as soon as one byte is
// there.
constexpr ULONG kMax = MAXULONG;

// Example: TotalTimeoutKeepsWhatCame asks for 3 bytes with multiplier 10 and constant 20, so the
// total timeout is 3 × 10 + 20 = 50 ms; the byte at 5 ms arrives, no other does, and the read ends
// at 50 ms with STATUS_TIMEOUT and 1 byte. With all zeros the read waits for both bytes and ends
// with the one at 900 ms.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadTimeoutTest,
    ::testing::Values(
        TimeoutCase{"NoTimeoutsWaitForEveryByte", {0, 0, 0, 0, 0}, 2, {}, {30, 900}, STATUS_SUCCESS, 2, 900},
        TimeoutCase{"ImmediateReturnsNothing", {kMax, 0, 0, 0, 0}, 1, {}, {30}, STATUS_SUCCESS, 0, 0},
        TimeoutCase{"ImmediateReturnsWhatIsBuffered", {kMax, 0, 0, 0, 0}, 4, {1, 2}, {}, STATUS_SUCCESS, 2, 0},
        TimeoutCase{"FirstByteBufferedAtOnce", {kMax, kMax, 200, 0, 0}, 3, {1}, {}, STATUS_SUCCESS, 1, 0},
        TimeoutCase{"FirstByteAsSoonAsItArrives", {kMax, kMax, 200, 0, 0}, 3, {}, {30, 35}, STATUS_SUCCESS, 1, 30},
        TimeoutCase{"FirstByteTimesOut", {kMax, kMax, 200, 0, 0}, 1, {}, {}, STATUS_TIMEOUT, 0, 200},
        TimeoutCase{"TotalTimeoutKeepsWhatCame", {0, 10, 20, 0, 0}, 3, {}, {5}, STATUS_TIMEOUT, 1, 50},
        // Timeouts end on clock ticks (10.0144 ms): 20 ms after the byte at
        // 15 ms is the tick at 40.06 ms.
        TimeoutCase{"IntervalRunsFromTheLastByte", {20, 0, 0, 0, 0}, 3, {}, {10, 15}, STATUS_TIMEOUT, 2, 40},
        TimeoutCase{"IntervalNotBeforeTheFirstByte", {20, 0, 0, 0, 0}, 1, {}, {100}, STATUS_SUCCESS, 1, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// Each public code's length is one byte under the ULONG or structure it carries (timeouts are five
// ULONGs, so 19 of 20), and the port must refuse it as too small rather than read past it.
TEST_F(PortModelTest, BufferSizesAndUnknownCodesAreCheckedAsASerialDriverChecksThem) {
    // One buffer is large enough for every length in the table; a zero length is sent as a null
    // pointer instead.
    UCHAR buffer[64] = {};
    struct Case {
        bool internal;
        ULONG code;
        ULONG in;
        ULONG out;
        NTSTATUS status;
    } cases[] = {
        {false, IOCTL_SERIAL_SET_BAUD_RATE, 3, 0, STATUS_BUFFER_TOO_SMALL},
        {false, IOCTL_SERIAL_SET_LINE_CONTROL, 2, 0, STATUS_BUFFER_TOO_SMALL},
        {false, IOCTL_SERIAL_SET_TIMEOUTS, 19, 0, STATUS_BUFFER_TOO_SMALL},
        {false, IOCTL_SERIAL_GET_TIMEOUTS, 0, 19, STATUS_BUFFER_TOO_SMALL},
        {false, IOCTL_SERIAL_SET_HANDFLOW, 15, 0, STATUS_BUFFER_TOO_SMALL},
        {false, IOCTL_SERIAL_GET_MODEMSTATUS, 0, 3, STATUS_BUFFER_TOO_SMALL},
        {false, IOCTL_SERIAL_WAIT_ON_MASK, 0, 3, STATUS_BUFFER_TOO_SMALL},
        {false, IOCTL_SERIAL_PURGE, 3, 0, STATUS_BUFFER_TOO_SMALL},
        {false, IOCTL_SERIAL_SET_FIFO_CONTROL, 3, 0, STATUS_BUFFER_TOO_SMALL},
        {true, IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, 0, 43, STATUS_BUFFER_TOO_SMALL},
        {true, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, 43, 0, STATUS_BUFFER_TOO_SMALL},
        {false, SIM_SERIAL_CTL(99), 0, 0, STATUS_INVALID_PARAMETER},
        {true, SIM_SERIAL_CTL(99), 0, 0, STATUS_INVALID_PARAMETER},
        // The same code means another request internally: no timeouts there.
        {true, IOCTL_SERIAL_SET_TIMEOUTS, 20, 0, STATUS_INVALID_PARAMETER},
        {false, IOCTL_SERIAL_WAIT_ON_MASK, 0, 4, STATUS_INVALID_PARAMETER},  // no wait mask set
    };
    // SCOPED_TRACE tags any failure with the control code, since one loop runs every case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        KEVENT event;
        IO_STATUS_BLOCK ioStatus{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // The first argument picks internal device control for the cases marked true, which is why
        // the same timeouts code is refused there.
        EXPECT_EQ(SendSerialRequest(c.internal, c.code, state()->LowerDevice, &event, &ioStatus,
                                    c.in ? buffer : nullptr, c.in, c.out ? buffer : nullptr, c.out),
                  c.status);
    }
}

TEST_F(PortModelTest, WaitOnMaskCompletesOnAWatchedLineChangeAndWithNothingWhenTheMaskChanges) {
    Attach("two-button");
    // Raising DTR and RTS powers the modeled mouse, which sends the 'M' counted below and holds
    // CTS and DSR up until it is unplugged.
    ASSERT_EQ(Control(IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(Control(IOCTL_SERIAL_SET_RTS, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    ULONG mask = SERIAL_EV_CTS | SERIAL_EV_DSR;
    ASSERT_EQ(Control(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask), nullptr, 0), STATUS_SUCCESS);

    // The mouse's answer bytes are no watched event; its unplugging is.
    ULONG events = 0xFFFF;
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SERIAL_WAIT_ON_MASK, state()->LowerDevice, nullptr, 0, &events,
                                             sizeof(events), FALSE, &event, &ioStatus);
    // Nothing watched has changed yet, so the wait has to pend.
    ASSERT_EQ(IoCallDriver(state()->LowerDevice, irp), STATUS_PENDING);
    kernel().RunFor(Milliseconds(300));
    EXPECT_EQ(port().Buffered(), 1u);  // the 'M'
    // A zero state means the event is still unsignaled: the answer byte arrived and did not
    // complete the wait.
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    // The unplug is scheduled ahead so that the wait below is what moves virtual time; 300 ms
    // already run plus 10 gives the 310 expected.
    kernel().ScheduleAfter(Milliseconds(10), [&] { mouse->Unplug(); });
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(InMillisecond(kernel().Now(), 310));
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(events, SERIAL_EV_CTS | SERIAL_EV_DSR);
    ULONG status = 0;
    ASSERT_EQ(Control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof(status)), STATUS_SUCCESS);
    // CTS and DSR themselves read as off since the mouse is gone; only their delta bits show that
    // they changed.
    EXPECT_EQ(status, ULONG{SERIAL_MSR_DCTS | SERIAL_MSR_DDSR});
    ASSERT_EQ(Control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof(status)), STATUS_SUCCESS);
    EXPECT_EQ(status, 0u) << "reading the register clears its delta bits";

    // A second wait stays pending until the mask changes.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    events = 0xFFFF;
    irp = IoBuildDeviceIoControlRequest(IOCTL_SERIAL_WAIT_ON_MASK, state()->LowerDevice, nullptr, 0, &events,
                                        sizeof(events), FALSE, &event, &ioStatus);
    ASSERT_EQ(IoCallDriver(state()->LowerDevice, irp), STATUS_PENDING);
    // While one wait is pending, a second WAIT_ON_MASK is refused at once rather than queued.
    EXPECT_EQ(Control(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &status, sizeof(status)), STATUS_INVALID_PARAMETER);
    // Setting the mask, here to the same value, completes the pending wait with no events, which
    // is why events drops from its preset to 0.
    ASSERT_EQ(Control(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask), nullptr, 0), STATUS_SUCCESS);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(events, 0u);
}

// Sends a request with no parameters, or a one-byte read, and waits.
NTSTATUS SendBare(PDEVICE_OBJECT port, UCHAR major) {
    // Only a read gets a buffer, one byte long; create, cleanup and close carry none.
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    UCHAR byte = 0;
    LARGE_INTEGER offset{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(major, port, major == IRP_MJ_READ ? &byte : nullptr,
                                            major == IRP_MJ_READ ? 1 : 0, &offset, &event, &ioStatus);
    NTSTATUS status = IoCallDriver(port, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

// A sweep fails each request a run sends in turn: the n-th one a serial
// driver could fail fails as a port short of what it needs fails it.
// Cleanup and close cannot fail, so they are not counted.
TEST_F(PortModelTest, TheNthFallibleRequestFailsWhileCleanupAndCloseAreNotCounted) {
    PDEVICE_OBJECT lower = state()->LowerDevice;
    // The fallible count is read before the sweep, so the check at the end counts only the
    // requests sent here.
    uint64_t before = port().FallibleRequests();
    // Counting from this call: create is first and SET_DTR second, cleanup and close are skipped,
    // so the first GET_MODEMSTATUS is the third and fails; the second GET_MODEMSTATUS is the
    // fourth and succeeds.
    port().FailNthRequest(3);
    EXPECT_EQ(SendBare(lower, IRP_MJ_CREATE), STATUS_SUCCESS);
    EXPECT_EQ(Control(IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(SendBare(lower, IRP_MJ_CLEANUP), STATUS_SUCCESS);
    EXPECT_EQ(SendBare(lower, IRP_MJ_CLOSE), STATUS_SUCCESS);
    ULONG status = 0;
    EXPECT_EQ(Control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof(status)),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof(status)), STATUS_SUCCESS)
        << "only the n-th fails";
    // Reads and writes fail as the line's errors fail them.
    port().FailNthRequest(1);
    EXPECT_EQ(SendBare(lower, IRP_MJ_READ), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(port().FallibleRequests(), before + 5);
}

// What a wait's completion finds in the register, read at once.
struct RegisterAtCompletion {
    // port is read directly at completion; status keeps what the register held at that moment, and
    // completed shows that the routine ran at all.
    sim::SerialPortModel* port;
    ULONG status = 0;
    bool completed = false;
};

// Reads the model's register directly, with no request that could let the lines move again;
// returning STATUS_MORE_PROCESSING_REQUIRED stops completion here so the test still owns the IRP
// and frees it itself.
NTSTATUS NTAPI ReadRegisterAtCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* seen = static_cast<RegisterAtCompletion*>(context);
    seen->status = seen->port->ModemStatus();
    seen->completed = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A contact glitch is over before anything can read the lines: from the
// moment the wait completes they read on, and only their change bits tell.
TEST_F(PortModelTest, AContactGlitchLatchesTheChangeBitsWithTheLinesBackOn) {
    Attach("two-button");
    ASSERT_EQ(Control(IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(Control(IOCTL_SERIAL_SET_RTS, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    ULONG status = 0;
    // The read clears delta bits left from the power-up, so the bits seen at completion come only
    // from the glitch.
    ASSERT_EQ(Control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof(status)), STATUS_SUCCESS);
    ULONG mask = SERIAL_EV_CTS | SERIAL_EV_DSR;
    ASSERT_EQ(Control(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask), nullptr, 0), STATUS_SUCCESS);

    ULONG events = 0;
    RegisterAtCompletion seen{&port()};
    // Built by hand so that a completion routine can be attached and the IRP kept; the port writes
    // the events straight into SystemBuffer.
    PIRP irp = IoAllocateIrp(state()->LowerDevice->StackSize, FALSE);
    irp->AssociatedIrp.SystemBuffer = &events;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_SERIAL_WAIT_ON_MASK;
    next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(events);
    // The routine runs on success, error and cancel alike, so seen.completed shows any completion.
    IoSetCompletionRoutine(irp, ReadRegisterAtCompletion, &seen, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(state()->LowerDevice, irp), STATUS_PENDING);

    mouse->Bounce();
    // Settle lets every hardware event, the glitch included, run to its end before the checks.
    kernel().Settle();
    ASSERT_TRUE(seen.completed);
    EXPECT_EQ(events, ULONG{SERIAL_EV_CTS | SERIAL_EV_DSR});
    // Both lines read on and both delta bits are set: the glitch left its mark only in the change
    // bits.
    EXPECT_EQ(seen.status, ULONG{SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_DCTS | SERIAL_MSR_DDSR});
    IoFreeIrp(irp);
}

TEST_F(PortModelTest, CleanupCancelsEveryPendingRequest) {
    // With only received characters watched and no mouse attached, nothing can complete the wait
    // or the read before the cleanup.
    ULONG mask = SERIAL_EV_RXCHAR;
    ASSERT_EQ(Control(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask), nullptr, 0), STATUS_SUCCESS);
    ULONG events = 0;
    KEVENT waitDone, readDone;
    IO_STATUS_BLOCK waitStatus{}, readStatus{};
    UCHAR byte = 0;
    LARGE_INTEGER offset{};
    KeInitializeEvent(&waitDone, NotificationEvent, FALSE);
    KeInitializeEvent(&readDone, NotificationEvent, FALSE);
    PIRP wait = IoBuildDeviceIoControlRequest(IOCTL_SERIAL_WAIT_ON_MASK, state()->LowerDevice, nullptr, 0, &events,
                                              sizeof(events), FALSE, &waitDone, &waitStatus);
    PIRP read = IoBuildSynchronousFsdRequest(IRP_MJ_READ, state()->LowerDevice, &byte, 1, &offset, &readDone,
                                             &readStatus);
    ASSERT_EQ(IoCallDriver(state()->LowerDevice, wait), STATUS_PENDING);
    ASSERT_EQ(IoCallDriver(state()->LowerDevice, read), STATUS_PENDING);
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP cleanup = IoBuildSynchronousFsdRequest(IRP_MJ_CLEANUP, state()->LowerDevice, nullptr, 0, nullptr, &event,
                                                &ioStatus);
    // The statuses are checked right after the call returns, so the cleanup must have completed
    // both pending requests before it returned.
    EXPECT_EQ(IoCallDriver(state()->LowerDevice, cleanup), STATUS_SUCCESS);
    EXPECT_EQ(waitStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(readStatus.Status, STATUS_CANCELLED);
    EXPECT_FALSE(port().ReadPending());
}

// The port is no WMI provider of the mouse's: a WMI request that reaches it
// ends there with the status the WMI service preset.
TEST_F(PortModelTest, AWmiRequestEndsAtThePortAsItCame) {
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SYSTEM_CONTROL, state()->LowerDevice, nullptr, 0, nullptr, &event,
                                            &ioStatus);
    // The WMI service sets the minor function and presets the status; the port must pass that
    // status back unchanged rather than write its own.
    IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_ALL_DATA;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    EXPECT_EQ(IoCallDriver(state()->LowerDevice, irp), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ioStatus.Status, STATUS_NOT_SUPPORTED);
}

// ---- the line

TEST(SerialLine, AByteAtOtherSettingsArrivesGarbledTheSameWayEveryTime) {
    // The mouse framing is 1200 baud, 7 data bits, no parity, one stop bit; the other two change
    // the word length or the speed.
    sim::SerialFraming ms{1200, 7, NO_PARITY, STOP_BIT_1};
    sim::SerialFraming eightBits{1200, 8, NO_PARITY, STOP_BIT_1};
    sim::SerialFraming fast{9600, 8, NO_PARITY, STOP_BIT_1};
    // Sender and receiver with the same framing see the byte as sent.
    EXPECT_EQ(sim::ReceivedByte('M', ms, ms), 'M');
    // The stop bit is taken for bit 7.
    EXPECT_EQ(sim::ReceivedByte('M', ms, eightBits), 0xCD);
    // An 8-bit byte read as 7 bits loses bit 7.
    EXPECT_EQ(sim::ReceivedByte(0x83, eightBits, ms), 0x03);
    // A receiver eight times faster spends its whole byte inside the start
    // bit and catches the first data bit as its bit 7.
    EXPECT_EQ(sim::ReceivedByte('M', ms, fast), 0x80);
    // A receiver eight times slower samples its start bit in the sender's
    // fourth data bit: 's' (bit 3 clear) passes as a start bit and the idle
    // line follows; 'O' (bit 3 set) shows no start bit at all.
    EXPECT_EQ(sim::ReceivedByte('s', fast, ms), 0x7F);
    // No start bit was seen, so no byte is received at all.
    EXPECT_EQ(sim::ReceivedByte('O', fast, ms), std::nullopt);
    // One start bit, 7 data bits and one stop bit are 9 bits; 9 / 1200 s is 7.5 ms, which is 15 ms
    // / 2.
    EXPECT_EQ(sim::ByteTime(ms), Milliseconds(15) / 2);
}

// ---- the mice

TEST_F(PortModelTest, AThreeButtonMouseAnswersFourteenMillisecondsAfterRtsRisesAndThreeSixtyThreeLater) {
    Attach("three-button");
    SERIAL_LINE_CONTROL sevenBits{STOP_BIT_1, NO_PARITY, 7};
    ASSERT_EQ(SetLineControl(state(), &sevenBits), STATUS_SUCCESS);
    PowerCycleMouse(state());  // RTS rises at 400 ms
    // The cycle leaves both answer bytes in the buffer before anything reads them.
    EXPECT_EQ(port().Buffered(), 2u);
    EXPECT_EQ(mouse->Transmitted(), (std::vector<UCHAR>{'M', '3'}));

    // Again by hand, to see each byte arrive.
    ASSERT_EQ(Control(IOCTL_SERIAL_CLR_RTS, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    // Purging drops the bytes of the first cycle, so the reads below see only the answer to this
    // RTS rise.
    ASSERT_EQ(PurgeReceiveBuffer(state()), STATUS_SUCCESS);
    // Taken before SET_RTS so both delays are measured from the rise.
    sim::Ticks risen = kernel().Now();
    ASSERT_EQ(Control(IOCTL_SERIAL_SET_RTS, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    UCHAR byte = 0;
    ASSERT_EQ(ReadSerialByte(state(), &byte), STATUS_SUCCESS);
    EXPECT_EQ(byte, 'M');
    EXPECT_TRUE(InMillisecond(kernel().Now() - risen, 14));
    ASSERT_EQ(ReadSerialByte(state(), &byte), STATUS_SUCCESS);
    EXPECT_EQ(byte, '3');
    // The second byte arrives 63 ms after the first, 77 ms after the rise.
    EXPECT_TRUE(InMillisecond(kernel().Now() - risen, 14 + 63));
}

struct AnswerCase {
    const char* model;
    UCHAR wordLength;
    // An empty answer means the mouse is expected to send nothing in this framing after its
    // power-up.
    std::string answer;  // the first bytes the port receives after power-up
};

class PowerUpAnswerTest : public PortModelTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(PowerUpAnswerTest, EachMouseAnswersItsPowerUpInItsFraming) {
    const AnswerCase& c = GetParam();
    Attach(c.model);
    SERIAL_LINE_CONTROL lc{STOP_BIT_1, NO_PARITY, c.wordLength};
    ASSERT_EQ(SetLineControl(state(), &lc), STATUS_SUCCESS);
    PowerCycleMouse(state());
    // A full second of virtual time lets the longest answer arrive before anything is read.
    kernel().RunFor(Milliseconds(1000));
    std::string got;
    UCHAR byte;
    // A short read timeout ends the loop once nothing more is buffered; the loop also stops at the
    // answer's length, so bytes after it are not compared.
    ASSERT_EQ(SetReadTimeout(state(), 1), STATUS_SUCCESS);
    while (got.size() < c.answer.size() && ReadSerialByte(state(), &byte) == STATUS_SUCCESS) got.push_back(byte);
    EXPECT_EQ(got, c.answer);
}

INSTANTIATE_TEST_SUITE_P(Models, PowerUpAnswerTest,
                         ::testing::Values(AnswerCase{"two-button", 7, "M"}, AnswerCase{"three-button", 7, "M3"},
                                           AnswerCase{"ballpoint", 7, "B"}, AnswerCase{"wheel", 7, "MZ(\x01$2MSH"},
                                           AnswerCase{"wheel5", 7, "MZD"}, AnswerCase{"five-byte", 8, "H"},
                                           AnswerCase{"c-series", 8, ""}, AnswerCase{"none", 7, ""}),
                         [](const auto& info) {
                             // Parameter names may not contain hyphens, so the model name is used
                             // without them.
                             std::string name = info.param.model;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST_F(PortModelTest, ACSeriesMouseAnswersOnlyAtItsCurrentBaudAndFollowsTheBaudCommands) {
    // The mouse starts at 4800 baud, so only a query at that rate can be answered.
    Attach("c-series@4800");
    SERIAL_LINE_CONTROL eightBits{STOP_BIT_1, NO_PARITY, 8};
    ASSERT_EQ(SetLineControl(state(), &eightBits), STATUS_SUCCESS);
    ASSERT_EQ(PowerUpCSeriesMouse(state()), STATUS_SUCCESS);
    ASSERT_EQ(SetReadTimeout(state(), 50), STATUS_SUCCESS);
    // Sets the port's baud, sends 's', drops what was received before, then returns the first byte
    // read within the 50 ms timeout, or 0 when none comes.
    auto query = [&](ULONG baud) {
        EXPECT_EQ(SetBaudRate(state(), baud), STATUS_SUCCESS);
        EXPECT_EQ(WriteSerialChar(state(), 's'), STATUS_SUCCESS);
        PurgeReceiveBuffer(state());
        UCHAR byte = 0;
        return ReadSerialByte(state(), &byte) == STATUS_SUCCESS ? byte : 0;
    };
    // At the wrong baud the answer is either garbled or missing, so it is never 'O'.
    EXPECT_NE(query(1200), 'O');
    EXPECT_NE(query(2400), 'O');
    EXPECT_EQ(query(4800), 'O');
    EXPECT_EQ(WriteSerialChar(state(), 'k'), STATUS_SUCCESS);
    UCHAR count = 0;
    ASSERT_EQ(ReadSerialByte(state(), &count), STATUS_SUCCESS);
    EXPECT_EQ(count & 0x0F, 3);
    // "*n" at 4800 takes it to 1200.
    EXPECT_EQ(WriteSerialString(state(), "*n"), STATUS_SUCCESS);
    // The baud command changes the mouse's own framing, so queries must now follow it to 1200.
    EXPECT_EQ(mouse->Framing().baud, 1200u);
    EXPECT_EQ(query(1200), 'O');
}

TEST_F(PortModelTest, AScriptedMoveArrivesAsPacketsOfTheMouseProtocol) {
    Attach("two-button");
    SERIAL_LINE_CONTROL sevenBits{STOP_BIT_1, NO_PARITY, 7};
    ASSERT_EQ(SetLineControl(state(), &sevenBits), STATUS_SUCCESS);
    // The power-up answer is purged, so only the bytes of the scripted move remain.
    PowerCycleMouse(state());
    ASSERT_EQ(PurgeReceiveBuffer(state()), STATUS_SUCCESS);
    // The script has a comment line, a button press, a move and a wait; it is accepted, while an
    // unknown command such as jump is refused.
    ASSERT_TRUE(mouse->Play("# one step right and up, with the left button\npress left\nmove 5 -3\nwait 100\n"));
    ASSERT_FALSE(mouse->Play("jump 3"));
    // 200 ms lets the whole packet arrive before the buffer is drained.
    kernel().RunFor(Milliseconds(200));
    std::vector<UCHAR> bytes;
    UCHAR byte;
    ASSERT_EQ(SetReadTimeout(state(), 1), STATUS_SUCCESS);
    while (ReadSerialByte(state(), &byte) == STATUS_SUCCESS) bytes.push_back(byte);
    // Y -3 is 0xFD: bits 7-6 into byte 0, bits 5-0 into byte 2.
    EXPECT_EQ(bytes, (std::vector<UCHAR>{0x40 | 0x20 | 0x0C, 0x05, 0x3D}));
}

}  // namespace
