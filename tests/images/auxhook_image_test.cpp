// auxhook.sys on an emulated i386: its driver entry and filter device as the
// image creates them, its interception of the connect and hook requests in
// the i386 layouts, and FilterIsrHook compared byte for byte with the host
// build's through the activation exchange and packet rewriting.
#include <functional>
#include <map>

#include "auxhook/auxhook.h"
#include "tests/images/image_fixture.h"

namespace images {
namespace {

// Each binding gives the calling convention and the bytes of arguments: 8 for two 32-bit arguments
// (DriverEntry, AddDevice and dispatch routines), 32 for the hook's eight, 16 for the service
// callback's four, and 8 for the write routine's context and byte, a UCHAR taking a full stack
// slot.
constexpr Binding kDispatch{Convention::Stdcall, 8};
constexpr Binding kIsrHook{Convention::Stdcall, 32};
constexpr Binding kServiceCallback{Convention::Stdcall, 16};
constexpr Binding kWritePort{Convention::Stdcall, 8};

// Each test starts with auxhook.sys loaded and its DriverEntry already run once on a fresh
// emulated driver object, with the INIT section dropped as the loader drops it, so every later
// call goes into the resident or pageable code only.
class AuxhookImage : public ImageTest {
  protected:
    void SetUp() override {
        LOAD_IMAGE("auxhook.sys", kDriverBase);
        driver_ = kernel().CreateDriverObject();
        uint32_t path = kernel().CreateUnicodeString(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\auxhook");
        // The image's own status is kept for the comparison with the host build's in
        // DriverEntryRegistersWhatTheHostBuildRegisters.
        entryStatus_ = Call("DriverEntry", kDispatch, {driver_, path});
        // The loader frees the initialisation code once DriverEntry returned.
        image().Discard("INIT");
    }

    // MajorFunction is an array of 4-byte pointers in the i386 layout, so the slot of major
    // function 3 lies 12 bytes past the array's start.
    uint32_t Slot(uint32_t major) { return machine().Dword(driver_ + Offset("DRIVER_OBJECT.MajorFunction") + 4 * major); }
    uint32_t DriverExtension() { return machine().Dword(driver_ + Offset("DRIVER_OBJECT.DriverExtension")); }
    uint32_t Extension(uint32_t device) { return machine().Dword(device + Offset("DEVICE_OBJECT.DeviceExtension")); }
    // The address of the field, not its value: a caller reads it with Dword, Word or Byte by the
    // field's width, e.g. Dword(Field(device, "IsrWritePort")).
    uint32_t Field(uint32_t device, const std::string& field) { return Extension(device) + Offset("FilterState." + field); }

    // The Plug and Play manager's call of the AddDevice routine that
    // DriverEntry registered; returns the new device.
    uint32_t AddDevice(uint32_t pdo, uint32_t* status = nullptr) {
        // The routine pointer DriverEntry stored in the driver extension; it is called in
        // emulation with the driver object and the physical device, as the Plug and Play manager
        // passes them.
        uint32_t addDevice = machine().Dword(DriverExtension() + Offset("DRIVER_EXTENSION.AddDevice"));
        uint32_t result = machine().Call(addDevice, kDispatch, {driver_, pdo});
        if (status != nullptr) *status = result;
        // The device is taken from the kernel's record of created devices, its last entry; 0 comes
        // back only while nothing has been recorded at all.
        return kernel().creations.empty() ? 0 : kernel().creations.back().device;
    }

    // An internal device control request as the device above sends it,
    // through the dispatch table; returns the dispatch routine's status.
    uint32_t InternalIoctl(uint32_t device, uint32_t code, uint32_t buffer, uint32_t length, uint32_t* irpOut = nullptr) {
        // The IRP gets one stack location per StackSize of the device, so the filter has a
        // location below its own to pass the request on with.
        uint32_t irp = kernel().CreateIrp(machine().Byte(device + Offset("DEVICE_OBJECT.StackSize")));
        uint32_t stack = kernel().CurrentStackLocation(irp);
        machine().PutByte(stack + Offset("IO_STACK_LOCATION.MajorFunction"), IRP_MJ_INTERNAL_DEVICE_CONTROL);
        machine().PutDword(stack + Offset("IO_STACK_LOCATION.Parameters.DeviceIoControl.IoControlCode"), code);
        machine().PutDword(stack + Offset("IO_STACK_LOCATION.Parameters.DeviceIoControl.InputBufferLength"), length);
        // Internal device control requests carry the caller's buffer pointer in Type3InputBuffer,
        // which is where the filter reads the connect and hook data from.
        machine().PutDword(stack + Offset("IO_STACK_LOCATION.Parameters.DeviceIoControl.Type3InputBuffer"), buffer);
        machine().PutDword(stack + Offset("IO_STACK_LOCATION.DeviceObject"), device);
        // Status and Information start as a value no routine is expected to write, so a test can
        // tell whether the dispatch routine or a completion set them.
        machine().PutDword(irp + Offset("IRP.IoStatus.Status"), 0xDEADBEEF);
        machine().PutDword(irp + Offset("IRP.IoStatus.Information"), 0xDEADBEEF);
        if (irpOut != nullptr) *irpOut = irp;
        // Calls whatever DriverEntry put in the internal device control slot, not a routine chosen
        // by name, so a wrong registration shows up here too.
        return machine().Call(Slot(IRP_MJ_INTERNAL_DEVICE_CONTROL), kDispatch, {device, irp});
    }

    uint32_t driver_ = 0;
    uint32_t entryStatus_ = 0;
};

// The host build's routines by name, to compare what each build registers.
std::string HostRoutineName(const void* routine) {
    // Built once; maps the host build's function addresses to the names NameAt gives for the
    // image's symbols, so both tables compare as strings.
    static const std::map<const void*, std::string> names = {
        {reinterpret_cast<const void*>(FilterAddDevice), "FilterAddDevice"},
        {reinterpret_cast<const void*>(FilterPassThrough), "FilterPassThrough"},
        {reinterpret_cast<const void*>(FilterCreateClose), "FilterCreateClose"},
        {reinterpret_cast<const void*>(FilterInternalIoctl), "FilterInternalIoctl"},
        {reinterpret_cast<const void*>(FilterPnp), "FilterPnp"},
        {reinterpret_cast<const void*>(FilterPower), "FilterPower"},
        {reinterpret_cast<const void*>(FilterUnload), "FilterUnload"},
    };
    // A null slot in the host's driver object means the platform's default handling, which the
    // image side shows as the kernel's invalid-device-request routine.
    if (routine == nullptr) return "(platform default)";
    auto it = names.find(routine);
    return it == names.end() ? "(unknown host routine)" : it->second;
}

TEST_F(AuxhookImage, DriverEntryRegistersWhatTheHostBuildRegisters) {
    DRIVER_EXTENSION hostExtension{};
    DRIVER_OBJECT hostDriver{};
    hostDriver.DriverExtension = &hostExtension;
    // The host DriverEntry fills a host driver object and extension; its registry path is not read
    // here, so null is passed.
    EXPECT_EQ(DriverEntry(&hostDriver, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(entryStatus_, uint32_t(STATUS_SUCCESS));

    // Both builds must agree on the last major function, or the loop below would compare different
    // numbers of slots.
    ASSERT_EQ(layout().Value("IRP_MJ_MAXIMUM_FUNCTION"), uint32_t(IRP_MJ_MAXIMUM_FUNCTION));
    // The emulated kernel pre-fills unregistered slots with its invalid-device-request routine;
    // naming it like the host's null makes the two defaults compare equal.
    auto imageName = [&](uint32_t routine) {
        return routine == kernel().invalidDeviceRequest() ? "(platform default)" : NameAt(routine);
    };
    // The bound is inclusive: IRP_MJ_MAXIMUM_FUNCTION is itself a valid slot.
    for (uint32_t major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        EXPECT_EQ(imageName(Slot(major)), HostRoutineName(reinterpret_cast<const void*>(hostDriver.MajorFunction[major])))
            << "MajorFunction[" << major << "]";
    }
    EXPECT_EQ(imageName(machine().Dword(driver_ + Offset("DRIVER_OBJECT.DriverUnload"))),
              HostRoutineName(reinterpret_cast<const void*>(hostDriver.DriverUnload)));
    EXPECT_EQ(imageName(machine().Dword(DriverExtension() + Offset("DRIVER_EXTENSION.AddDevice"))),
              HostRoutineName(reinterpret_cast<const void*>(hostExtension.AddDevice)));
}

// Code that may run at DISPATCH_LEVEL or above stays resident; the rest is
// pageable, and only the entry is discarded after initialisation.
TEST_F(AuxhookImage, RoutinesLieInTheSectionsTheirIrqlAllows) {
    // Routine and section pairs; the ISR hook, the service callback, the completion routine and
    // pass-through are expected in .text, the rest in PAGE, DriverEntry in INIT.
    const std::pair<const char*, const char*> placement[] = {
        {"FilterIsrHook", ".text"},     {"FilterServiceCallback", ".text"}, {"StartCompletion", ".text"},
        {"FilterPassThrough", ".text"}, {"FilterAddDevice", "PAGE"},        {"FilterCreateClose", "PAGE"},
        {"FilterInternalIoctl", "PAGE"}, {"FilterPnp", "PAGE"},              {"FilterPower", "PAGE"},
        {"FilterUnload", "PAGE"},       {"DriverEntry", "INIT"},
    };
    for (const auto& [routine, section] : placement) {
        EXPECT_EQ(image().SectionOf(Address(routine)), section) << routine;
    }
}

TEST_F(AuxhookImage, ExtendedModeRatesAreTheHostBuildsRates) {
    // The table is compared as raw bytes, its length taken from the host array, so both its place
    // in read-only data and every value must match.
    uint32_t rates = Address("ExtendedModeRates");
    EXPECT_EQ(image().SectionOf(rates), ".rdata");
    EXPECT_EQ(Hex(machine().Bytes(rates, sizeof ExtendedModeRates)),
              Hex(std::vector<uint8_t>(ExtendedModeRates, ExtendedModeRates + sizeof ExtendedModeRates)));
}

TEST_F(AuxhookImage, AddDeviceCreatesTheFilterDeviceAboveTheStack) {
    // A physical device with a lower filter above it: the filter attaches to
    // the top of the stack, not to the physical device itself.
    uint32_t pdo = kernel().CreatePhysicalDevice(2);
    uint32_t top = kernel().TopOfStack(pdo);
    // Preset to a value AddDevice is not expected to return, so the assertion below sees the
    // routine's own status.
    uint32_t status = 0xFFFFFFFF;
    uint32_t device = AddDevice(pdo, &status);
    ASSERT_EQ(status, uint32_t(STATUS_SUCCESS));

    ASSERT_EQ(kernel().creations.size(), 1u);
    const auto& created = kernel().creations[0];
    EXPECT_EQ(created.driver, driver_);
    EXPECT_EQ(created.extensionSize, Size("FilterState"));
    // A name of 0 means an unnamed device, as a filter in a Plug and Play stack is created.
    EXPECT_EQ(created.name, 0u);
    EXPECT_EQ(created.type, uint32_t(FILE_DEVICE_MOUSE));
    EXPECT_EQ(created.characteristics, 0u);
    EXPECT_EQ(created.exclusive, 0u);
    ASSERT_EQ(kernel().attachments.size(), 1u);
    EXPECT_EQ(kernel().attachments[0].source, device);
    // The attach is asked for the physical device; what the kernel hands back, the top of the
    // stack, is what the extension keeps as LowerDevice below.
    EXPECT_EQ(kernel().attachments[0].target, pdo);

    // The extension: the three device pointers and PowerDeviceD0, every
    // other byte zero.
    std::vector<uint8_t> expected(Size("FilterState"), 0);
    auto put = [&](const char* field, uint32_t value) {
        std::memcpy(&expected[Offset(std::string("FilterState.") + field)], &value, 4);
    };
    put("Self", device);
    put("PhysicalDevice", pdo);
    put("LowerDevice", top);
    put("PowerState", PowerDeviceD0);
    EXPECT_EQ(Hex(machine().Bytes(Extension(device), Size("FilterState"))), Hex(expected));

    // Exactly these two flags: the device does buffered I/O and takes power requests at passive
    // level.
    EXPECT_EQ(machine().Dword(device + Offset("DEVICE_OBJECT.Flags")), uint32_t(DO_BUFFERED_IO | DO_POWER_PAGABLE));
    EXPECT_EQ(layout().Value("DO_BUFFERED_IO"), uint32_t(DO_BUFFERED_IO));
    EXPECT_EQ(layout().Value("DO_POWER_PAGABLE"), uint32_t(DO_POWER_PAGABLE));
    // One more than the top device's stack size, so the two-device stack here gives 3 and an IRP
    // sent down has a location for each driver.
    EXPECT_EQ(machine().Byte(device + Offset("DEVICE_OBJECT.StackSize")), 3);
}

TEST_F(AuxhookImage, AddDeviceReturnsTheFailureOfIoCreateDevice) {
    // Only the next IoCreateDevice call fails, with the emulated kernel's insufficient-resources
    // status.
    kernel().FailNext("IoCreateDevice");
    uint32_t status = 0;
    AddDevice(kernel().CreatePhysicalDevice(1), &status);
    EXPECT_EQ(status, sim::emulator::KernelBoundary::kStatusInsufficientResources);
    // With no device there is nothing to attach, so the attach list must stay empty.
    EXPECT_TRUE(kernel().attachments.empty());
}

// CONNECT_DATA is 8 bytes in the i386 layout: a connect request of 7 bytes
// is refused and one of 8 goes down with the filter in between.
TEST_F(AuxhookImage, ConnectRequestTakesTheEightByteConnectData) {
    // Two 32-bit pointers, the class device object and its service routine.
    ASSERT_EQ(Size("CONNECT_DATA"), 8u);
    uint32_t classDevice = kernel().CreatePhysicalDevice(1);
    std::vector<uint32_t> serviceCalls;
    // Stands in for the class driver's service routine and records its four arguments for every
    // call.
    uint32_t classService = machine().AddTrap("class service", kServiceCallback, [&](sim::emulator::TrapCall& call) {
        for (size_t i = 0; i < 4; ++i) serviceCalls.push_back(call.Arg(i));
        return 0u;
    });

    struct Case {
        uint32_t length, status;
        bool passedDown;
    };
    // One byte short of CONNECT_DATA and exactly its size.
    for (Case c : {Case{7, uint32_t(STATUS_INVALID_PARAMETER), false}, Case{8, uint32_t(STATUS_SUCCESS), true}}) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        // Each case gets its own filter device, so the first case's refusal leaves no state in the
        // second.
        uint32_t device = AddDevice(kernel().CreatePhysicalDevice(1));
        uint32_t connect = machine().Allocate(8);
        machine().PutDword(connect + Offset("CONNECT_DATA.ClassDeviceObject"), classDevice);
        machine().PutDword(connect + Offset("CONNECT_DATA.ClassService"), classService);
        kernel().passedDown.clear();
        kernel().completions.clear();
        uint32_t irp = 0;
        EXPECT_EQ(InternalIoctl(device, IOCTL_INTERNAL_MOUSE_CONNECT, connect, c.length, &irp), c.status);
        EXPECT_EQ(kernel().passedDown.size(), c.passedDown ? 1u : 0u);
        if (!c.passedDown) {
            ASSERT_EQ(kernel().completions.size(), 1u);
            EXPECT_EQ(kernel().completions[0].status, c.status);
            EXPECT_EQ(kernel().completions[0].information, 0u);
            // Offset 4 is ClassService in the 8-byte layout: a refused request is left as it came.
            EXPECT_EQ(machine().Dword(connect + 4), classService);
            continue;
        }
        // Passed down, the request now names the filter and its callback, so the port driver
        // connects to the filter instead of the class driver.
        EXPECT_EQ(machine().Dword(connect + Offset("CONNECT_DATA.ClassDeviceObject")), device);
        EXPECT_EQ(NameAt(machine().Dword(connect + Offset("CONNECT_DATA.ClassService"))), "FilterServiceCallback");
        // The class driver's service routine is saved in the second dword of the filter's
        // ClassConnection copy.
        EXPECT_EQ(machine().Dword(Field(device, "ClassConnection") + 4), classService);

        // The port driver delivers through the filter's service callback,
        // which passes everything on to the class driver's service.
        uint32_t records = machine().Allocate(2 * Size("MOUSE_INPUT_DATA")), consumed = machine().Allocate(4);
        // Calls what the request now holds, FilterServiceCallback, with the range of two records
        // and the consumed counter as the port driver would.
        machine().Call(machine().Dword(connect + 4), kServiceCallback,
                       {device, records, records + 2 * Size("MOUSE_INPUT_DATA"), consumed});
        // The callback forwards the same range and counter but swaps the filter device back for
        // the class device saved at connect time.
        EXPECT_EQ(serviceCalls,
                  (std::vector<uint32_t>{classDevice, records, records + 2 * Size("MOUSE_INPUT_DATA"), consumed}));
    }
}

// The port driver's hook request: five pointers, 20 bytes in the i386
// layout.
TEST_F(AuxhookImage, HookRequestInstallsTheHookInTheTwentyByteRequest) {
    // Five 4-byte pointers in the i386 layout.
    ASSERT_EQ(Size("INTERNAL_I8042_HOOK_MOUSE"), 20u);
    for (uint32_t length : {19u, 20u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        uint32_t device = AddDevice(kernel().CreatePhysicalDevice(1));
        uint32_t hook = machine().Allocate(20);
        // Distinct values so that each field saved or left in place can be told from the others.
        const uint32_t values[5] = {0x11110000, 0x22220000, 0x33330000, 0x44440000, 0x55550000};
        const char* fields[5] = {"Context", "IsrRoutine", "IsrWritePort", "QueueMousePacket", "CallContext"};
        for (int i = 0; i < 5; ++i) {
            machine().PutDword(hook + Offset(std::string("INTERNAL_I8042_HOOK_MOUSE.") + fields[i]), values[i]);
        }
        uint32_t status = InternalIoctl(device, IOCTL_INTERNAL_I8042_HOOK_MOUSE, hook, length);
        auto request = [&](const char* field) {
            return machine().Dword(hook + Offset(std::string("INTERNAL_I8042_HOOK_MOUSE.") + field));
        };
        // A short request is refused before anything is read or written: the request keeps its
        // routine and the extension its zeroed write routine.
        if (length < 20) {
            EXPECT_EQ(status, uint32_t(STATUS_INVALID_PARAMETER));
            EXPECT_EQ(request("IsrRoutine"), values[1]);
            EXPECT_EQ(machine().Dword(Field(device, "IsrWritePort")), 0u);
            continue;
        }
        EXPECT_EQ(status, uint32_t(STATUS_SUCCESS));
        // The filter puts itself in the chain: the port driver will now call FilterIsrHook with
        // the filter device as context, and the previous hook and its context are kept to call on.
        EXPECT_EQ(request("Context"), device);
        EXPECT_EQ(NameAt(request("IsrRoutine")), "FilterIsrHook");
        EXPECT_EQ(machine().Dword(Field(device, "UpperIsrContext")), values[0]);
        EXPECT_EQ(machine().Dword(Field(device, "UpperIsrRoutine")), values[1]);
        EXPECT_EQ(machine().Dword(Field(device, "IsrWritePort")), values[2]);
        EXPECT_EQ(machine().Dword(Field(device, "QueueMousePacket")), values[3]);
        EXPECT_EQ(machine().Dword(Field(device, "CallContext")), values[4]);
    }
}

// ---- FilterIsrHook, the image's against the host build's.

// What a filter above does when the hook chains to it.
struct UpperAction {
    // The result it returns, the *ContinueProcessing it leaves and a mask XORed into *Byte.
    bool result;
    bool proceed;
    UCHAR byteXor;
};

// One call of the hook as the port driver makes it.
struct HookInput {
    ULONG state;
    ULONG substate;
    UCHAR byte;
    UCHAR statusByte;
    // Also the basis for the MouseState and ResetSubState pointers, both passed to the hook by
    // address.
    bool proceedBefore;  // *ContinueProcessing as the port driver left it
    UpperAction upper;
};

// Everything a call leaves behind that the two builds must agree on.
struct HookOutcome {
    UCHAR result;
    UCHAR byte;
    UCHAR proceed;
    ULONG substate;
    std::vector<UCHAR> written;
    int upperCalls = 0;
    // Empty unless a call back from the hook got a context or pointers other than the ones this
    // run supplied.
    std::string callProblems;  // what was wrong with the arguments of the upper or the write routine
    // FilterState's activation fields.
    std::string rateTable;
    ULONG rateIndex, stepAfterRates, resendCount, activationStep, deviceId, savedFirstByte, activationDone,
        failedActivations;

    // Outcomes compare equal only when neither side recorded a call problem, so bad callback
    // arguments fail the comparison even when every value matches.
    bool operator==(const HookOutcome& o) const {
        return result == o.result && byte == o.byte && proceed == o.proceed && substate == o.substate &&
               written == o.written && upperCalls == o.upperCalls && callProblems.empty() && o.callProblems.empty() &&
               rateTable == o.rateTable && rateIndex == o.rateIndex && stepAfterRates == o.stepAfterRates &&
               resendCount == o.resendCount && activationStep == o.activationStep && deviceId == o.deviceId &&
               savedFirstByte == o.savedFirstByte && activationDone == o.activationDone &&
               failedActivations == o.failedActivations;
    }

    std::string Differences(const HookOutcome& other) const {
        std::ostringstream out;
        // Writes a field only when the two builds differ, so the message names just the differing
        // fields.
        auto field = [&](const char* name, unsigned long mine, unsigned long theirs) {
            if (mine != theirs) out << " " << name << " " << mine << " (i386) vs " << theirs << " (host);";
        };
        field("result", result, other.result);
        field("*Byte", byte, other.byte);
        field("*ContinueProcessing", proceed, other.proceed);
        field("*ResetSubState", substate, other.substate);
        if (written != other.written) out << " written " << Hex(written) << " (i386) vs " << Hex(other.written) << " (host);";
        field("upper routine calls", upperCalls, other.upperCalls);
        if (!callProblems.empty()) out << " i386 " << callProblems << ";";
        if (!other.callProblems.empty()) out << " host " << other.callProblems << ";";
        if (rateTable != other.rateTable) out << " RateTable " << rateTable << " (i386) vs " << other.rateTable << " (host);";
        field("RateIndex", rateIndex, other.rateIndex);
        field("StepAfterRates", stepAfterRates, other.stepAfterRates);
        field("ResendCount", resendCount, other.resendCount);
        field("ActivationStep", activationStep, other.activationStep);
        field("DeviceId", deviceId, other.deviceId);
        field("SavedFirstByte", savedFirstByte, other.savedFirstByte);
        field("ActivationDone", activationDone, other.activationDone);
        field("FailedActivations", failedActivations, other.failedActivations);
        return out.str();
    }
};

// Renders the whole history of the run, not only the failing call, since the hook's state depends
// on every byte before it.
std::string Describe(const std::vector<HookInput>& inputs, bool withUpper) {
    std::ostringstream out;
    out << (withUpper ? "with" : "without") << " an upper routine; calls (MouseState/ResetSubState/byte"
        << (withUpper ? "/upper result,proceed,xor" : "") << ", *ContinueProcessing before):";
    for (const HookInput& in : inputs) {
        char text[64];
        std::snprintf(text, sizeof text, " %lu/%lu/%02X", (unsigned long)in.state, (unsigned long)in.substate, in.byte);
        out << text;
        if (withUpper) out << "/" << in.upper.result << "," << in.upper.proceed << "," << int(in.upper.byteXor);
        out << "," << in.proceedBefore;
    }
    return out.str();
}

// The host build's hook on a host FilterState, set up as the hook request
// leaves it.
class HostHook {
  public:
    // Mirrors what the hook request leaves in a host FilterState; CallContext is this object, so
    // Write can find the run's outcome, and without an upper routine UpperIsrRoutine stays null.
    explicit HostHook(bool withUpper) {
        device_.DeviceExtension = &state_;
        state_.Self = &device_;
        state_.IsrWritePort = Write;
        state_.CallContext = this;
        state_.UpperIsrContext = &upperContext_;
        if (withUpper) state_.UpperIsrRoutine = Upper;
    }

    HookOutcome Run(const HookInput& in) {
        // The callbacks are plain functions, so the object of the call in progress is reached
        // through this static.
        current_ = this;
        outcome_ = HookOutcome{};
        input_ = in;
        // State and sub-state live in locals of this call and are passed by address, as the port
        // driver passes its own.
        MOUSE_STATE state = MOUSE_STATE(in.state);
        MOUSE_RESET_SUBSTATE substate = MOUSE_RESET_SUBSTATE(in.substate);
        byte_ = in.byte;
        proceed_ = in.proceedBefore;
        outcome_.result = FilterIsrHook(&device_, &inputData_, &output_, in.statusByte, &byte_, &proceed_, &state, &substate);
        outcome_.byte = byte_;
        outcome_.proceed = proceed_;
        outcome_.substate = ULONG(substate);
        // The table pointer cannot be compared across builds, so it is reduced to which table it
        // is.
        outcome_.rateTable = state_.RateTable == nullptr             ? "null"
                             : state_.RateTable == ExtendedModeRates ? "ExtendedModeRates"
                                                                     : "elsewhere";
        outcome_.rateIndex = state_.RateIndex;
        outcome_.stepAfterRates = state_.StepAfterRates;
        // Cut to 16 bits because the image side reads ResendCount as a word.
        outcome_.resendCount = USHORT(state_.ResendCount);
        outcome_.activationStep = state_.ActivationStep;
        outcome_.deviceId = state_.DeviceId;
        outcome_.savedFirstByte = state_.SavedFirstByte;
        outcome_.activationDone = state_.ActivationDone;
        outcome_.failedActivations = state_.FailedActivations;
        return outcome_;
    }

  private:
    static VOID NTAPI Write(PVOID context, UCHAR value) {
        HostHook* self = static_cast<HostHook*>(context);
        // The context must be this object, the CallContext stored in the constructor.
        if (self != current_) current_->outcome_.callProblems += "write routine called with another context";
        self->outcome_.written.push_back(value);
    }
    static BOOLEAN NTAPI Upper(PVOID context, PMOUSE_INPUT_DATA input, POUTPUT_PACKET output, UCHAR status, PUCHAR byte,
                               PBOOLEAN proceed, PMOUSE_STATE state, PMOUSE_RESET_SUBSTATE substate) {
        HostHook& self = *current_;
        self.outcome_.upperCalls++;
        // Each pointer must be the very storage Run passed to FilterIsrHook, i.e. the hook chains
        // to the upper routine with its own arguments unchanged.
        if (context != &self.upperContext_ || input != &self.inputData_ || output != &self.output_ ||
            status != self.input_.statusByte || byte != &self.byte_ || proceed != &self.proceed_) {
            self.outcome_.callProblems += "upper routine called with other arguments";
        }
        *byte ^= self.input_.upper.byteXor;
        *proceed = self.input_.upper.proceed;
        return self.input_.upper.result;
    }

    static inline HostHook* current_ = nullptr;
    DEVICE_OBJECT device_{};
    FilterState state_{};
    int upperContext_ = 0;
    MOUSE_INPUT_DATA inputData_{};
    OUTPUT_PACKET output_{};
    UCHAR byte_ = 0;
    BOOLEAN proceed_ = 0;
    HookInput input_{};
    HookOutcome outcome_;
};

class AuxhookIsrHook : public AuxhookImage {
  protected:
    void SetUp() override {
        AuxhookImage::SetUp();
        // Nothing below is set up when the base fixture was skipped or failed fatally.
        if (IsSkipped() || HasFatalFailure()) return;
        // The port driver's write routine as a trap: it checks the context and records each byte
        // the image writes to the mouse.
        write_ = machine().AddTrap("IsrWritePort", kWritePort, [this](sim::emulator::TrapCall& call) {
            if (call.Arg(0) != kCallContext) outcome_.callProblems += "write routine called with another context";
            outcome_.written.push_back(UCHAR(call.Arg(1)));
            return 0u;
        });
        upper_ = machine().AddTrap("upper hook", kIsrHook, [this](sim::emulator::TrapCall& call) {
            outcome_.upperCalls++;
            const uint32_t expected[6] = {kUpperContext, input_, output_, current_.statusByte, byte_, proceed_};
            for (size_t i = 0; i < 6; ++i) {
                uint32_t argument = call.Arg(i);
                // The status is a UCHAR in a 4-byte stack slot; only its low byte is defined.
                if (i == 3) argument &= 0xFF;
                if (argument != expected[i]) outcome_.callProblems += "upper routine argument " + std::to_string(i) + " differs;";
            }
            // The state and sub-state pointers are checked separately from the six arguments
            // above.
            if (call.Arg(6) != state_ || call.Arg(7) != substate_) outcome_.callProblems += "upper routine state pointers differ;";
            machine().PutByte(byte_, machine().Byte(byte_) ^ current_.upper.byteXor);
            machine().PutByte(proceed_, current_.upper.proceed);
            return uint32_t(current_.upper.result ? 1 : 0) | 0xABCDEF00;  // a BOOLEAN is only AL
        });
        // Fixed buffers reused by every call; the hook gets their addresses as its pointer
        // arguments.
        input_ = machine().Allocate(Size("MOUSE_INPUT_DATA"));
        output_ = machine().Allocate(64);
        byte_ = machine().Allocate(1);
        proceed_ = machine().Allocate(1);
        state_ = machine().Allocate(4);
        substate_ = machine().Allocate(4);
    }

    // A filter device of the image, hooked by the port driver's request as
    // the image itself handles it; returns the hook and its context from the
    // request.
    void Install(bool withUpper) {
        device_ = AddDevice(kernel().CreatePhysicalDevice(1));
        uint32_t hook = machine().Allocate(Size("INTERNAL_I8042_HOOK_MOUSE"));
        auto put = [&](const char* field, uint32_t value) {
            machine().PutDword(hook + Offset(std::string("INTERNAL_I8042_HOOK_MOUSE.") + field), value);
        };
        put("Context", kUpperContext);
        // A null IsrRoutine leaves the filter with no routine above to chain to.
        put("IsrRoutine", withUpper ? upper_ : 0);
        put("IsrWritePort", write_);
        put("QueueMousePacket", 0x0BAD0000);
        put("CallContext", kCallContext);
        ASSERT_EQ(InternalIoctl(device_, IOCTL_INTERNAL_I8042_HOOK_MOUSE, hook, Size("INTERNAL_I8042_HOOK_MOUSE")),
                  uint32_t(STATUS_SUCCESS));
        // The image has rewritten the request; what the port driver would now call and with which
        // context is read back from it.
        isr_ = machine().Dword(hook + Offset("INTERNAL_I8042_HOOK_MOUSE.IsrRoutine"));
        isrContext_ = machine().Dword(hook + Offset("INTERNAL_I8042_HOOK_MOUSE.Context"));
    }

    // The image's hook, called by the port driver's interrupt handling (at
    // the device IRQL the caller set).
    HookOutcome Run(const HookInput& in) {
        current_ = in;
        outcome_ = HookOutcome{};
        machine().PutByte(byte_, in.byte);
        machine().PutByte(proceed_, in.proceedBefore);
        // The port driver's state and sub-state are set afresh for each call; only what the filter
        // keeps in its own extension carries over between calls.
        machine().PutDword(state_, in.state);
        machine().PutDword(substate_, in.substate);
        uint32_t result = machine().Call(isr_, kIsrHook, {isrContext_, input_, output_, in.statusByte, byte_, proceed_,
                                                          state_, substate_});
        // Only AL carries the BOOLEAN, so the high bytes of EAX are dropped.
        outcome_.result = UCHAR(result);
        outcome_.byte = machine().Byte(byte_);
        outcome_.proceed = machine().Byte(proceed_);
        outcome_.substate = machine().Dword(substate_);
        auto field = [&](const char* name) { return Field(device_, name); };
        uint32_t table = machine().Dword(field("RateTable"));
        outcome_.rateTable = table == 0 ? "null" : table == Address("ExtendedModeRates") ? "ExtendedModeRates" : "elsewhere";
        // Each field is read at its width in the i386 FilterState: bytes, two words and the dword
        // ActivationStep.
        outcome_.rateIndex = machine().Byte(field("RateIndex"));
        outcome_.stepAfterRates = machine().Word(field("StepAfterRates"));
        outcome_.resendCount = machine().Word(field("ResendCount"));
        outcome_.activationStep = machine().Dword(field("ActivationStep"));
        outcome_.deviceId = machine().Byte(field("DeviceId"));
        outcome_.savedFirstByte = machine().Byte(field("SavedFirstByte"));
        outcome_.activationDone = machine().Byte(field("ActivationDone"));
        outcome_.failedActivations = machine().Byte(field("FailedActivations"));
        return outcome_;
    }

    static constexpr uint32_t kUpperContext = 0x0C0C0000, kCallContext = 0x0CA10000;
    HookInput current_{};
    HookOutcome outcome_;
    uint32_t write_ = 0, upper_ = 0, device_ = 0, isr_ = 0, isrContext_ = 0;
    uint32_t input_ = 0, output_ = 0, byte_ = 0, proceed_ = 0, state_ = 0, substate_ = 0;
};

// The port driver's side of a run: its state and sub-state for the next
// byte, and the byte the mouse sends. The scripted walk plays a mouse that
// answers what the filter writes (mostly ACKs, now and then a RESEND or a
// wrong answer; its ID after the filter's get-device-ID, mostly 5), reset
// sequences and packets in between. The random walk mixes states,
// sub-states and answers freely.
class PortDriverWalk {
  public:
    PortDriverWalk(std::mt19937& random, bool scripted) : random_(random), scripted_(scripted) {}

    HookInput Next(const HookOutcome* last) {
        HookInput in{};
        // Each call gets a random status byte, a random *ContinueProcessing before it and a random
        // upper action: result and proceed are each true 7 times in 8, and about 1 call in 6 draws
        // a random XOR mask, which itself may come out zero.
        in.statusByte = UCHAR(Pick(256));
        in.proceedBefore = Pick(2);
        in.upper = {Pick(8) != 0, Pick(8) != 0, UCHAR(Pick(6) == 0 ? Pick(256) : 0)};
        if (scripted_) {
            Scripted(in, last);
        } else {
            Random(in, last);
        }
        return in;
    }

  private:
    // Phases of the scripted walk: the reset's ACK, the port driver's ID, the filter's exchange,
    // the port driver's own wheel sequence, then packets.
    enum Phase { Reset, FirstId, Exchange, WheelAgain, Packets };

    // Uniform over 0 to n - 1; n must be at least 1.
    ULONG Pick(ULONG n) { return std::uniform_int_distribution<ULONG>(0, n - 1)(random_); }

    void Scripted(HookInput& in, const HookOutcome* last) {
        if (last != nullptr) Follow(*last);
        // Every phase but Packets sends its byte while the port driver is resetting.
        in.state = MouseResetting;
        switch (phase_) {
        case Reset:
            in.substate = ExpectingReset;
            in.byte = PS2_ACK;
            phase_ = FirstId;
            return;
        case FirstId: {
            // The answer to the port driver's own ID request.
            const UCHAR ids[] = {3, 3, 3, 3, 3, 3, 3, FIVE_BUTTON_WHEEL_ID, EXTENDED_MODE_ID, 0};
            in.substate = ExpectingGetDeviceId2Value;
            in.byte = ids[Pick(10)];
            phase_ = Exchange;
            return;
        }
        case Exchange: {
            in.substate = substate_;
            ULONG roll = Pick(100);
            // Right after get-device-ID was acknowledged: 80% the extended ID, 10% the ID 3 and
            // 10% any byte; otherwise 92% ACK, 6% RESEND and 2% any byte.
            if (idDue_) {
                in.byte = roll < 80 ? UCHAR(EXTENDED_MODE_ID) : roll < 90 ? UCHAR(3) : UCHAR(Pick(256));
            } else {
                in.byte = roll < 92 ? PS2_ACK : roll < 98 ? PS2_RESEND : UCHAR(Pick(256));
            }
            return;
        }
        case WheelAgain:
            // The port driver's own wheel sequence, then its ID request.
            in.substate = wheelBytes_ > 0 ? EnableWheel : ExpectingGetDeviceId2Value;
            in.byte = wheelBytes_ > 0 ? PS2_ACK : UCHAR(3);
            if (wheelBytes_-- == 0) {
                phase_ = Packets;
                // A whole number of four-byte packets, 20 to 116 bytes.
                packetBytes_ = 4 * (5 + Pick(25));
            }
            return;
        case Packets:
            // Counts the packet position down from a multiple of 4: 20 bytes left gives state 0,
            // 19 gives 1, 18 gives 2, 17 gives 3 and 16 state 0 again.
            in.state = (4 - packetBytes_ % 4) % 4;  // MouseIdle, XMovement, YMovement, ZMovement
            in.substate = substate_;
            in.byte = UCHAR(Pick(256));
            if (--packetBytes_ == 0) phase_ = Reset;
            return;
        }
    }

    // What the filter did with the last byte decides the next one.
    void Follow(const HookOutcome& last) {
        // The phases outside the exchange advance on their own; only during the exchange does the
        // filter's answer choose the next byte.
        if (phase_ == Packets || phase_ == WheelAgain || phase_ == Reset || phase_ == FirstId) return;
        substate_ = last.substate;
        // A write ends any pending ID; with no write, a held ACK right after get-device-ID means
        // the mouse's ID is the next byte.
        if (!last.written.empty()) {
            idDue_ = false;
            lastWritten_ = last.written.back();
        } else if (!last.proceed && lastWritten_ == PS2_GET_DEVICE_ID) {
            idDue_ = true;  // the ACK of get-device-ID was taken: the ID comes next
        }
        // A reset written by the filter or a sub-state back at ExpectingReset starts over, the
        // wheel sub-state hands over to the port driver's own sequence, and a byte passed on ends
        // the exchange.
        if (lastWritten_ == PS2_RESET || substate_ == ExpectingReset) {
            phase_ = Reset;
        } else if (substate_ == EnableWheel) {
            phase_ = WheelAgain;
            wheelBytes_ = 6;
        } else if (last.proceed) {
            // The filter handed the ID to the port driver, or stayed out.
            phase_ = Packets;
            packetBytes_ = 4 * (5 + Pick(25));
        }
        // Leaving the exchange clears its memory, so the next exchange starts with nothing
        // pending.
        if (phase_ != Exchange) {
            idDue_ = false;
            lastWritten_ = 0;
        }
    }

    void Random(HookInput& in, const HookOutcome* last) {
        if (last != nullptr && resetting_) {
            // A sub-state written by the hook is the port driver's new one.
            substate_ = last->substate;
            // While the filter keeps its exchange at ExpectingGetDeviceId2Value the walk stays
            // there; otherwise one time in three it leaves resetting, or it jumps to another
            // sub-state, two in five of them ExpectingGetDeviceId2Value and one a random value
            // below 32.
            if (!last->proceed && substate_ == ExpectingGetDeviceId2Value) {
                // The filter's exchange goes on at the same sub-state.
            } else if (Pick(3) == 0) {
                resetting_ = false;
                packetByte_ = 0;
            } else {
                const ULONG next[] = {ExpectingReset, EnableWheel, ExpectingGetDeviceId2Value, ExpectingGetDeviceId2Value,
                                      ULONG(Pick(32))};
                substate_ = next[Pick(5)];
            }
        } else if (last != nullptr && Pick(8) == 0) {
            resetting_ = true;
            substate_ = ExpectingReset;
        }
        if (resetting_) {
            ULONG roll = Pick(100);
            const UCHAR odd[] = {0x00, 0xAA, 0xFF, 0xFC};
            in.state = MouseResetting;
            in.substate = substate_;
            // During a reset: 40% ACK, 15% RESEND, 15% an ID of 3 to 5, 10% one of four fixed
            // bytes and 20% any byte.
            in.byte = roll < 40   ? PS2_ACK
                      : roll < 55 ? PS2_RESEND
                      : roll < 70 ? UCHAR(3 + Pick(3))
                      : roll < 80 ? odd[Pick(4)]
                                  : UCHAR(Pick(256));
        } else {
            // Four-byte packets, now and then a byte outside them.
            in.state = Pick(12) == 0 ? ULONG(Pick(8)) : ULONG(packetByte_++ % 4);
            in.substate = Pick(4) == 0 ? ULONG(Pick(32)) : substate_;
            in.byte = UCHAR(Pick(256));
        }
    }

    std::mt19937& random_;
    bool scripted_;
    // The scripted walk.
    Phase phase_ = Reset;
    bool idDue_ = false;
    UCHAR lastWritten_ = 0;
    int wheelBytes_ = 0;
    ULONG packetBytes_ = 0;
    // The random walk.
    bool resetting_ = true;
    ULONG packetByte_ = 0;
    ULONG substate_ = ExpectingReset;
};

// Many runs of a few hundred calls each, from a fresh filter device, each
// with or without a filter above, half of them following the exchange
// closely; every call's outcome must be the same in both builds.
TEST_F(AuxhookIsrHook, EveryCallAgreesWithTheHostBuild) {
    std::mt19937 random(Seed());
    // The run count comes from Inputs, with 600 as its argument; each run makes 300 calls.
    const size_t kRuns = Inputs(600), kCallsPerRun = 300;
    uint64_t calls = 0, switchedOver = 0, rewritten = 0;
    for (size_t run = 0; run < kRuns; ++run) {
        // One run in four has a filter above, and even runs follow the exchange closely while odd
        // ones are random.
        bool withUpper = run % 4 == 3;
        // Every run installs a new filter device, so the image's FilterState starts zeroed as the
        // host's does.
        Install(withUpper);
        ASSERT_FALSE(HasFatalFailure());
        HostHook host(withUpper);
        PortDriverWalk walk(random, run % 2 == 0);
        std::vector<HookInput> inputs;
        // The port driver's interrupt service routine runs at device IRQL.
        machine().SetIrql(5);
        HookOutcome last;
        for (size_t i = 0; i < kCallsPerRun; ++i) {
            // The walk follows the host's outcome, which equals the image's whenever the loop gets
            // this far.
            HookInput in = walk.Next(i == 0 ? nullptr : &last);
            inputs.push_back(in);
            HookOutcome fromImage = Run(in);
            HookOutcome fromHost = host.Run(in);
            // Stops at the first disagreement and prints the seed and the run's full history so
            // the run can be replayed.
            if (!(fromImage == fromHost)) {
                FAIL() << "SIM_SEED=" << Seed() << " run " << run << ", call " << i << ":"
                       << fromImage.Differences(fromHost) << "\n"
                       << Describe(inputs, withUpper);
            }
            last = fromHost;
            ++calls;
            // How often the walk reached what matters most: the switch to
            // the extended mode, and packet bytes rewritten in it.
            if (in.state == MouseResetting && in.byte == EXTENDED_MODE_ID && fromHost.byte == FIVE_BUTTON_WHEEL_ID) {
                ++switchedOver;
            }
            // Only counted without an upper routine, whose XOR mask could change a byte by itself.
            if (!withUpper && (in.state == MouseIdle || in.state == ZMovement) && fromHost.byte != in.byte) ++rewritten;
        }
        machine().SetIrql(0);
    }
    std::printf("FilterIsrHook: %llu calls agree; %llu switches to the extended mode, %llu packet bytes rewritten\n",
                (unsigned long long)calls, (unsigned long long)switchedOver, (unsigned long long)rewritten);
    // The walks must reach the switch in at least one run in four and rewrite at least ten packet
    // bytes per run, so agreement cannot come from never reaching these paths.
    EXPECT_GE(switchedOver, kRuns / 4);
    EXPECT_GE(rewritten, 10 * kRuns);
}

}  // namespace
}  // namespace images
