// The verifier: each broken rule stops the machine at once with the rule's
// name, and leaks are reported at teardown.
#include <functional>
#include <memory>
#include <string>

#include "sim/registry.h"
#include "tests/support/lambda_device.h"
#include "tests/support/sim_test.h"

namespace {

// Each case pairs a rule name with a callback that breaks that rule, and the test expects a bug
// check that carries exactly that name; the callback gets both devices of a two-device stack, and
// most cases only use the lower one.
struct ViolationCase {
    const char* rule;
    std::function<void(LambdaDevice& lower, LambdaDevice& upper)> provoke;
};

NTSTATUS NTAPI KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) {
    // STATUS_MORE_PROCESSING_REQUIRED stops completion from going any further, so the IRP stays
    // with the sender that allocated it, and a case can still touch or free it afterwards.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a driver-allocated IRP to `device`; the owner's routine keeps it.
PIRP SendOwnIrp(PDEVICE_OBJECT device, CCHAR stackSize, UCHAR major = IRP_MJ_READ) {
    // stackSize must give one stack location to each device the IRP will pass through; the sender
    // itself needs none.
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    // On a freshly allocated IRP, the next location is the one the first called driver reads as
    // its current location.
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    // The three TRUEs make the routine run on success, on error and on cancel, so the IRP is kept
    // in every outcome.
    IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    return irp;
}

VOID PageableRoutine() {
    // PAGED_CODE checks that the IRQL is at most APC_LEVEL, so calling this after raising to
    // DISPATCH_LEVEL breaks the rule.
    PAGED_CODE();
}

const ViolationCase kCases[] = {
    {sim::rule::kIrpCompletedTwice,
     [](LambdaDevice& lower, LambdaDevice&) {
         lower.set([](PDEVICE_OBJECT, PIRP irp) {
             CompleteIrp(irp, STATUS_SUCCESS);
             // The first call has already completed the IRP; this second completion is the
             // violation.
             return CompleteIrp(irp, STATUS_SUCCESS);
         });
         SendOwnIrp(lower.device(), 1);
     }},
    {sim::rule::kIrpFreedInUse,
     [](LambdaDevice& lower, LambdaDevice&) {
         lower.set([](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             return STATUS_PENDING;
         });
         // The lower driver has pended the IRP and never completes it, so freeing it here releases
         // an IRP that a driver still holds.
         IoFreeIrp(SendOwnIrp(lower.device(), 1));
     }},
    {sim::rule::kNoStackLocation,
     [](LambdaDevice& lower, LambdaDevice& upper) {
         upper.set([&](PDEVICE_OBJECT, PIRP irp) {
             // Copying to the next location needs a location below the current one, and with a
             // stack size of 1 there is none for the lower device.
             IoCopyCurrentIrpStackLocationToNext(irp);
             return IoCallDriver(upper.lower(), irp);
         });
         SendOwnIrp(upper.device(), 1);  // the stack needs 2
     }},
    {sim::rule::kCompletedWithCancelRoutine,
     [](LambdaDevice& lower, LambdaDevice&) {
         lower.set([](PDEVICE_OBJECT, PIRP irp) {
             IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
             // The cancel routine is still set when the IRP is completed.
             return CompleteIrp(irp, STATUS_SUCCESS);
         });
         SendOwnIrp(lower.device(), 1);
     }},
    {sim::rule::kPendingNotMarked,
     [](LambdaDevice& lower, LambdaDevice&) {
         // It is static so the captureless dispatch lambda can store the IRP and the case can
         // complete it after IoCallDriver returns.
         static PIRP held;
         lower.set([](PDEVICE_OBJECT, PIRP irp) {
             held = irp;
             // Returns STATUS_PENDING without IoMarkIrpPending; the rule fires when the IRP is
             // completed later.
             return STATUS_PENDING;
         });
         SendOwnIrp(lower.device(), 1);
         CompleteIrp(held, STATUS_SUCCESS);
     }},
    {sim::rule::kMarkedNotPending,
     [](LambdaDevice& lower, LambdaDevice&) {
         lower.set([](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             // The IRP is marked pending, but the routine returns CompleteIrp's status rather than
             // STATUS_PENDING.
             return CompleteIrp(irp, STATUS_SUCCESS);
         });
         SendOwnIrp(lower.device(), 1);
     }},
    {sim::rule::kIrqlChangedByDispatch,
     [](LambdaDevice& lower, LambdaDevice&) {
         lower.set([](PDEVICE_OBJECT, PIRP irp) {
             // The IRQL is raised and never lowered, so the dispatch routine returns at a
             // different IRQL than it was entered at.
             KfRaiseIrql(DISPATCH_LEVEL);
             return CompleteIrp(irp, STATUS_SUCCESS);
         });
         SendOwnIrp(lower.device(), 1);
     }},
    {sim::rule::kWaitAboveApcLevel,
     [](LambdaDevice&, LambdaDevice&) {
         KEVENT event;
         // The event starts signaled, so the wait would return at once; only the raised IRQL
         // breaks the rule, not any real blocking.
         KeInitializeEvent(&event, NotificationEvent, TRUE);
         KfRaiseIrql(DISPATCH_LEVEL);
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
     }},
    {sim::rule::kPageableAboveApcLevel,
     [](LambdaDevice&, LambdaDevice&) {
         KfRaiseIrql(DISPATCH_LEVEL);
         PageableRoutine();
     }},
    {sim::rule::kRemoveLockBadTag,
     [](LambdaDevice&, LambdaDevice&) {
         static IO_REMOVE_LOCK lock;
         int held = 0, other = 0;
         IoInitializeRemoveLockEx(&lock, 0x7265734D, 0, 10, sizeof(lock));
         IoAcquireRemoveLockEx(&lock, &held, __FILE__, __LINE__, sizeof(lock));
         // The release passes the address of `other`, a tag that was never used to acquire, while
         // `held` is still held.
         IoReleaseRemoveLockEx(&lock, &other, sizeof(lock));
     }},
    {sim::rule::kDoubleFree,
     [](LambdaDevice&, LambdaDevice&) {
         void* p = ExAllocatePoolWithTag(NonPagedPool, 16, 0x7265734D);
         ExFreePool(p);
         ExFreePool(p);
     }},
    {sim::rule::kDeadlock,
     [](LambdaDevice&, LambdaDevice&) {
         static KEVENT never;
         KeInitializeEvent(&never, NotificationEvent, FALSE);
         // The event is never signaled and there is no timeout, so this wait can never end.
         KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
     }},
};

// The LambdaStackTest fixture supplies the lower and upper members that the test assigns.
class VerifierRuleTest : public LambdaStackTest, public ::testing::WithParamInterface<ViolationCase> {};

TEST_P(VerifierRuleTest, BrokenRuleStopsTheMachineWithItsName) {
    // By default the lower device completes every IRP with success, and cases replace that with
    // set(); upper has no handler and sits on top of lower, which is what upper.lower() returns in
    // the stack-location case.
    lower = std::make_unique<LambdaDevice>([](PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); });
    upper = std::make_unique<LambdaDevice>(nullptr, lower.get());
    ExpectBugCheck(GetParam().rule, [&] { GetParam().provoke(*lower, *upper); });
}

INSTANTIATE_TEST_SUITE_P(Rules, VerifierRuleTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ViolationCase>& info) {
                             // gtest test names may hold only letters, digits and underscores, so
                             // every other character becomes '_'; for example "a.b c" becomes
                             // "a_b_c".
                             std::string name = info.param.rule;
                             for (char& c : name) {
                                 // The cast to unsigned char keeps isalnum defined for characters
                                 // whose char value is negative.
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST(VerifierTeardownTest, LeakedPoolAndIrpsAreReportedByTagAtShutdown) {
    sim::KernelOptions options;
    // This keeps the report out of the test output; Shutdown returns the same text, which is
    // checked here.
    options.reportToStderr = false;
    sim::Kernel kernel(options);
    // The block and the IRP below are never freed, so Shutdown has exactly one 24-byte block and
    // one IRP to report.
    ExAllocatePoolWithTag(PagedPool, 24, 0x7265734D);
    IoAllocateIrp(2, FALSE);
    std::string report = kernel.Shutdown();
    EXPECT_NE(report.find(std::string(sim::rule::kPoolLeak) + ": 1 block(s), 24 bytes with tag 'Mser'"),
              std::string::npos) << report;
    EXPECT_NE(report.find(sim::rule::kIrpLeak), std::string::npos) << report;
}

TEST(VerifierTeardownTest, ViolationOnAnotherProcessorStopsMainAtItsNextKernelCall) {
    sim::KernelOptions options;
    options.reportToStderr = false;
    sim::Kernel kernel(options);
    kernel.QueueDpc([] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        // A negative value means a relative timeout in 100 ns units, so -10 is 1 µs. The wait
        // still breaks the rule because the routine runs as a DPC, above APC_LEVEL.
        timeout.QuadPart = -10;
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    try {
        kernel.Settle();
        // This is reached only if Settle returns normally; the expected path is a BugCheck thrown
        // from Settle on the main thread.
        ADD_FAILURE() << "the machine did not stop";
    } catch (const sim::BugCheck& bugCheck) {
        EXPECT_EQ(bugCheck.rule(), sim::rule::kWaitAboveApcLevel);
        // The message names the thread the violation happened on, here the DPC's thread.
        EXPECT_NE(std::string(bugCheck.what()).find("thread 'dpc"), std::string::npos) << bugCheck.what();
    }
}

}  // namespace

namespace {

// ---- fault injection: each site fails the allocation it names, and counts
// every attempt, so a sweep can fail each of them in turn.

struct FaultSiteCase {
    sim::FaultSite site;
    // Attempts the allocation once; true when it succeeded (and undoes it).
    std::function<bool(LambdaDevice& device)> attempt;
};

// Each attempt undoes whatever it made, so repeated calls start from the same state.
// IoWriteErrorLogEntry hands the entry back to the kernel, and Attach detaches the device it
// added.
const FaultSiteCase kFaultSiteCases[] = {
    {sim::FaultSite::Pool,
     [](LambdaDevice&) {
         PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, 0x74736554);  // "Test"
         if (p != nullptr) ExFreePool(p);
         return p != nullptr;
     }},
    {sim::FaultSite::Irp,
     [](LambdaDevice&) {
         PIRP irp = IoAllocateIrp(1, FALSE);
         if (irp != nullptr) IoFreeIrp(irp);
         return irp != nullptr;
     }},
    {sim::FaultSite::WorkItem,
     [](LambdaDevice& device) {
         PIO_WORKITEM item = IoAllocateWorkItem(device.device());
         if (item != nullptr) IoFreeWorkItem(item);
         return item != nullptr;
     }},
    {sim::FaultSite::ErrorLogEntry,
     [](LambdaDevice& device) {
         PVOID entry = IoAllocateErrorLogEntry(device.device(), sizeof(IO_ERROR_LOG_PACKET));
         if (entry != nullptr) IoWriteErrorLogEntry(entry);
         return entry != nullptr;
     }},
    {sim::FaultSite::Attach,
     [](LambdaDevice& device) {
         LambdaDevice above([](PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); });
         PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(above.device(), device.device());
         if (lower != nullptr) IoDetachDevice(lower);
         return lower != nullptr;
     }},
    {sim::FaultSite::DeviceObject,
     [](LambdaDevice& device) {
         PDEVICE_OBJECT created = nullptr;
         NTSTATUS status = IoCreateDevice(device.device()->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                          &created);
         if (NT_SUCCESS(status)) IoDeleteDevice(created);
         return NT_SUCCESS(status);
     }},
    {sim::FaultSite::DriverExtension,
     [](LambdaDevice& device) {
         // A new client identification each time: one may hold one extension.
         static int id;
         ++id;
         PVOID extension = nullptr;
         return NT_SUCCESS(IoAllocateDriverObjectExtension(device.device()->DriverObject,
                                                           reinterpret_cast<PVOID>(static_cast<intptr_t>(id)), 8,
                                                           &extension));
     }},
    {sim::FaultSite::RegistryOpen,
     [](LambdaDevice& device) {
         HANDLE key = nullptr;
         NTSTATUS status = IoOpenDeviceRegistryKey(device.device(), PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
         if (NT_SUCCESS(status)) ZwClose(key);
         return NT_SUCCESS(status);
     }},
    {sim::FaultSite::RegistryQuery,
     [](LambdaDevice&) {
         ULONG value = 0;
         // The second entry is left zeroed to end the table; with RTL_QUERY_REGISTRY_DIRECT the
         // DWORD is written straight into `value`.
         RTL_QUERY_REGISTRY_TABLE table[2] = {};
         table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
         table[0].Name = const_cast<PWSTR>(L"Value");
         table[0].EntryContext = &value;
         return NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\Test", table,
                                                  nullptr, nullptr));
     }},
};

class FaultSiteTest : public SimTest, public ::testing::WithParamInterface<FaultSiteCase> {};

TEST_P(FaultSiteTest, FailsTheNthAttemptAtItsSiteAndCountsEveryAttempt) {
    const FaultSiteCase& c = GetParam();
    // This gives the RegistryQuery case a value to read, and the key created two lines below gives
    // the RegistryOpen case a device key to open.
    kernel().registry().SetDword(L"\\Registry\\Machine\\Test", L"Value", 1);
    LambdaDevice device([](PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); });
    kernel().registry().CreateKey(kernel().registry().DeviceKeyPath(device.device()));
    uint64_t before = kernel().FaultSiteReached(c.site);
    EXPECT_TRUE(c.attempt(device));
    // The plan counts attempts from this call on: the first attempt after it succeeds, the second
    // fails, and the third succeeds again. Together with the attempt before the plan, that makes
    // the four attempts counted.
    kernel().FailNth(c.site, 2);
    EXPECT_TRUE(c.attempt(device));
    EXPECT_FALSE(c.attempt(device)) << "the second attempt from the plan on fails";
    EXPECT_TRUE(c.attempt(device));
    EXPECT_EQ(kernel().FaultSiteReached(c.site), before + 4);
}

// An exemption covers the attempts of the thread that holds it: they are
// neither counted nor failed, while another thread's attempt meanwhile is
// both.
TEST_P(FaultSiteTest, AnExemptThreadsAttemptsAreNeitherCountedNorFailed) {
    const FaultSiteCase& c = GetParam();
    kernel().registry().SetDword(L"\\Registry\\Machine\\Test", L"Value", 1);
    LambdaDevice device([](PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); });
    kernel().registry().CreateKey(kernel().registry().DeviceKeyPath(device.device()));
    uint64_t before = kernel().FaultSiteReached(c.site);
    // With a plan of 1, the first attempt counted after the plan is the one that fails.
    kernel().FailNth(c.site, 1);
    {
        sim::FaultExemption exempt;
        EXPECT_TRUE(c.attempt(device));
        EXPECT_EQ(kernel().FaultSiteReached(c.site), before);
        bool done = false, succeeded = true;
        kernel().CreateThread("other", [&] {
            succeeded = c.attempt(device);
            done = true;
        });
        while (!done) kernel().RunFor(sim::Milliseconds(1));
        EXPECT_FALSE(succeeded) << "the other thread's attempt is the first one counted";
    }
    // Only the other thread's attempt was counted; the exempt attempt made before it left the
    // count unchanged.
    EXPECT_EQ(kernel().FaultSiteReached(c.site), before + 1);
    // The plan has already failed its one attempt, so later attempts succeed.
    EXPECT_TRUE(c.attempt(device));
}

INSTANTIATE_TEST_SUITE_P(Sites, FaultSiteTest, ::testing::ValuesIn(kFaultSiteCases),
                         [](const ::testing::TestParamInfo<FaultSiteCase>& info) {
                             return std::string(sim::FaultSiteName(info.param.site));
                         });

}  // namespace
