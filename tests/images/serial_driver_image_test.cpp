// serwheel.sys and serfive.sys on an emulated i386: DriverEntry with a
// service key path (the dispatch table, the driver object extension and the
// path copy), AddMouseDevice with a physical device (the device, its
// DeviceState in the i386 layout, the attach, the read request, the remove
// lock, the timer and the WMI registration), and UnloadDriver; each with the
// initialisation code unmapped once DriverEntry returned.
#include <cstring>
#include <map>

#include "serial_core/device_state.h"
#include "tests/images/image_fixture.h"

namespace images {
namespace {

// Stdcall binding for the two-argument entry points called here, DriverEntry and AddDevice; the 8
// matches their two 32-bit arguments.
constexpr Binding kDispatch{Convention::Stdcall, 8};
// Stdcall binding for UnloadDriver, whose single 32-bit argument is the driver object.
constexpr Binding kUnload{Convention::Stdcall, 4};
// A service key path of 20 bytes.
const std::u16string kServiceKey = u"\\Services\\";

// Runs each test once per driver image named by the parameter; every test starts with the image
// loaded at kDriverBase, a fresh driver object and the service key string in emulated memory.
class SerialDriverImage : public ImageTest, public ::testing::WithParamInterface<const char*> {
  protected:
    // The image must be loaded before the kernel objects are created, because the tests later read
    // those objects through the image's i386 layout offsets.
    void SetUp() override {
        LOAD_IMAGE(GetParam(), kDriverBase);
        driver_ = kernel().CreateDriverObject();
        path_ = kernel().CreateUnicodeString(kServiceKey);
    }

    // The tests that must call DriverEntry more than once call it by address instead, because this
    // helper discards INIT and DriverEntry lives there.
    uint32_t RunDriverEntry() {
        uint32_t status = Call("DriverEntry", kDispatch, {driver_, path_});
        // The loader frees the initialisation code once DriverEntry returned.
        image().Discard("INIT");
        return status;
    }
    // MajorFunction is an array of 32-bit pointers, so entry `major` lies 4 * major bytes into it;
    // for example, major 2 is at +8.
    uint32_t Slot(uint32_t major) { return machine().Dword(driver_ + Offset("DRIVER_OBJECT.MajorFunction") + 4 * major); }
    uint32_t DriverExtension() { return machine().Dword(driver_ + Offset("DRIVER_OBJECT.DriverExtension")); }
    // Checks the platform's invalid-request routine first, then zero, and only then asks the image
    // for a symbol name, so any address outside those two cases must resolve to a name.
    std::string RoutineAt(uint32_t address) {
        return address == kernel().invalidDeviceRequest() ? "(platform default)" : address == 0 ? "(none)" : NameAt(address);
    }

    // The AddDevice routine that DriverEntry registered.
    uint32_t AddDevice(uint32_t pdo) {
        // Valid only after RunDriverEntry, which is what stores this pointer in the driver
        // extension; the routine is then called with the same stdcall binding as DriverEntry.
        uint32_t addDevice = machine().Dword(DriverExtension() + Offset("DRIVER_EXTENSION.AddDevice"));
        return machine().Call(addDevice, kDispatch, {driver_, pdo});
    }
    uint32_t Extension(uint32_t device) { return machine().Dword(device + Offset("DEVICE_OBJECT.DeviceExtension")); }
    // Gives an emulated address: the device's extension pointer plus the field's offset in the
    // i386 DeviceState layout.
    uint32_t Field(uint32_t device, const std::string& field) { return Extension(device) + Offset("DeviceState." + field); }

    // Both are emulated addresses set in SetUp.
    uint32_t driver_ = 0, path_ = 0;
};

TEST_P(SerialDriverImage, DriverEntryRegistersTheDriversRoutines) {
    ASSERT_EQ(RunDriverEntry(), uint32_t(STATUS_SUCCESS));
    // Majors listed here must hold the driver's own routine; every other index up to
    // IRP_MJ_MAXIMUM_FUNCTION must keep the platform default.
    const std::map<uint32_t, std::string> served = {
        {IRP_MJ_CREATE, "DispatchCreate"},
        {IRP_MJ_CLOSE, "DispatchClose"},
        {IRP_MJ_FLUSH_BUFFERS, "DispatchFlush"},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, "DispatchInternalIoctl"},
        {IRP_MJ_POWER, "DispatchPower"},
        {IRP_MJ_SYSTEM_CONTROL, "DispatchSystemControl"},
        {IRP_MJ_PNP, "DispatchPnp"},
    };
    // The bound is inclusive because IRP_MJ_MAXIMUM_FUNCTION is itself the last valid index.
    for (uint32_t major = 0; major <= layout().Value("IRP_MJ_MAXIMUM_FUNCTION"); ++major) {
        auto it = served.find(major);
        EXPECT_EQ(RoutineAt(Slot(major)), it == served.end() ? "(platform default)" : it->second) << "MajorFunction[" << major << "]";
    }
    EXPECT_EQ(RoutineAt(machine().Dword(driver_ + Offset("DRIVER_OBJECT.DriverUnload"))), "UnloadDriver");
    EXPECT_EQ(RoutineAt(machine().Dword(DriverExtension() + Offset("DRIVER_EXTENSION.AddDevice"))), "AddMouseDevice");
    // No registered routine may lie in the initialisation code.
    for (uint32_t major = 0; major <= layout().Value("IRP_MJ_MAXIMUM_FUNCTION"); ++major) {
        // Runs after INIT was discarded and looks only at the stored addresses, so it catches a
        // slot that points at initialisation code which is no longer mapped.
        EXPECT_NE(image().SectionOf(Slot(major)), "INIT") << "MajorFunction[" << major << "]";
    }
}

TEST_P(SerialDriverImage, DriverEntryKeepsAZeroTerminatedCopyOfTheServiceKeyPath) {
    ASSERT_EQ(RunDriverEntry(), uint32_t(STATUS_SUCCESS));
    // DriverEntry must allocate exactly one driver object extension, keyed by this driver with
    // client id 1 and sized to hold a UNICODE_STRING.
    ASSERT_EQ(kernel().extensions.size(), 1u);
    const auto& extension = kernel().extensions[0];
    EXPECT_EQ(extension.driver, driver_);
    EXPECT_EQ(extension.clientId, 1u);
    EXPECT_EQ(extension.size, Size("UNICODE_STRING"));
    uint32_t copy = extension.address;
    // kServiceKey has ten UTF-16 units, which gives a Length of 20 bytes; MaximumLength of 22 adds
    // room for one zero unit.
    EXPECT_EQ(machine().Word(copy + Offset("UNICODE_STRING.Length")), 20);
    EXPECT_EQ(machine().Word(copy + Offset("UNICODE_STRING.MaximumLength")), 22);
    uint32_t buffer = machine().Dword(copy + Offset("UNICODE_STRING.Buffer"));
    // The only pool block is the path buffer, so its tag, type and size can be checked directly.
    ASSERT_EQ(kernel().pool.size(), 1u);
    const auto& block = kernel().pool[0];
    EXPECT_EQ(block.address, buffer);
    EXPECT_EQ(block.type, 0u);  // NonPagedPool
    EXPECT_EQ(block.size, 22u);
    EXPECT_EQ(block.tag, uint32_t(SERIAL_MOUSE_POOL_TAG));
    // The expected buffer is the 20 path bytes followed by two zero bytes, so comparing all 22
    // bytes also checks the terminator.
    std::vector<uint8_t> expected(22, 0);
    std::memcpy(expected.data(), kServiceKey.data(), 20);
    EXPECT_EQ(Hex(machine().Bytes(buffer, 22)), Hex(expected));

    // Unloading frees the copy.
    machine().Call(machine().Dword(driver_ + Offset("DRIVER_OBJECT.DriverUnload")), kUnload, {driver_});
    // pool[0] is the path buffer found above, so this checks that UnloadDriver released exactly
    // that block.
    EXPECT_TRUE(kernel().pool[0].freed);
}

TEST_P(SerialDriverImage, DriverEntryLoadsWithoutItsPathCopy) {
    // `failing` names the import whose next call is made to fail; `extension` is true when the
    // extension itself still exists, so its contents can be checked.
    struct Case {
        const char* failing;
        bool extension;
    };
    for (Case c : {Case{"ExAllocatePoolWithTag", true}, Case{"IoAllocateDriverObjectExtension", false}}) {
        SCOPED_TRACE(c.failing);
        // Each case gets a new driver object and cleared records, so index 0 of extensions and
        // pool always refers to this case.
        uint32_t driver = kernel().CreateDriverObject();
        kernel().extensions.clear();
        kernel().pool.clear();
        kernel().FailNext(c.failing);
        // DriverEntry must still report success and register UnloadDriver whichever allocation
        // failed.
        EXPECT_EQ(machine().Call(Address("DriverEntry"), kDispatch, {driver, path_}), uint32_t(STATUS_SUCCESS));
        EXPECT_EQ(RoutineAt(machine().Dword(driver + Offset("DRIVER_OBJECT.DriverUnload"))), "UnloadDriver");
        ASSERT_EQ(kernel().extensions.size(), 1u);
        // When only the buffer allocation failed, the extension must hold an empty string: zero
        // length, zero capacity and a null buffer.
        if (c.extension) {
            uint32_t copy = kernel().extensions[0].address;
            EXPECT_EQ(machine().Word(copy + Offset("UNICODE_STRING.Length")), 0);
            EXPECT_EQ(machine().Word(copy + Offset("UNICODE_STRING.MaximumLength")), 0);
            EXPECT_EQ(machine().Dword(copy + Offset("UNICODE_STRING.Buffer")), 0u);
        }
        // Unloading frees nothing it did not allocate.
        machine().Call(machine().Dword(driver + Offset("DRIVER_OBJECT.DriverUnload")), kUnload, {driver});
    }
}

TEST_P(SerialDriverImage, AddMouseDeviceCreatesTheDeviceAboveThePortsStack) {
    ASSERT_EQ(RunDriverEntry(), uint32_t(STATUS_SUCCESS));
    // The stack below has two locations, which is why the read request is expected to have 2 + 1 =
    // 3.
    uint32_t pdo = kernel().CreatePhysicalDevice(2);
    // Captured before AddDevice attaches the new device, so it names the device that was on top
    // when the driver attached; LowerDevice must equal it.
    uint32_t top = kernel().TopOfStack(pdo);
    ASSERT_EQ(AddDevice(pdo), uint32_t(STATUS_SUCCESS));

    ASSERT_EQ(kernel().creations.size(), 1u);
    const auto& created = kernel().creations[0];
    uint32_t device = created.device;
    EXPECT_EQ(created.driver, driver_);
    EXPECT_EQ(created.extensionSize, Size("DeviceState"));
    // A name of 0 means the device is created unnamed; characteristics and exclusive must also be
    // zero.
    EXPECT_EQ(created.name, 0u);
    EXPECT_EQ(created.type, uint32_t(FILE_DEVICE_SERIAL_MOUSE_PORT));
    EXPECT_EQ(created.characteristics, 0u);
    EXPECT_EQ(created.exclusive, 0u);
    ASSERT_EQ(kernel().attachments.size(), 1u);
    EXPECT_EQ(kernel().attachments[0].source, device);
    EXPECT_EQ(kernel().attachments[0].target, pdo);

    // The read request: one more stack location than the stack below.
    ASSERT_EQ(kernel().irps.size(), 1u);
    EXPECT_EQ(kernel().irps[0].stackSize, 3);
    EXPECT_EQ(kernel().irps[0].chargeQuota, 0);
    ASSERT_EQ(kernel().removeLocks.size(), 1u);
    const auto& lock = kernel().removeLocks[0];
    // The remove lock must be initialised in place inside DeviceState, with the driver's pool tag,
    // no lock-time limit and a high watermark of 10.
    EXPECT_EQ(lock.lock, Field(device, "RemoveLock"));
    EXPECT_EQ(lock.tag, uint32_t(SERIAL_MOUSE_POOL_TAG));
    EXPECT_EQ(lock.maxLockedMinutes, 0u);
    EXPECT_EQ(lock.highWatermark, 10u);
    EXPECT_EQ(lock.size, Size("IO_REMOVE_LOCK"));
    // Exactly one timer is initialised, and it is the one embedded in DeviceState.
    EXPECT_EQ(kernel().timers, std::vector<uint32_t>{Field(device, "DelayTimer")});
    // The removal monitor's events: its request idle, its lock free.
    ASSERT_EQ(kernel().events.size(), 2u);
    EXPECT_EQ(kernel().events[0].event, Field(device, "MonitorIdle"));
    EXPECT_EQ(kernel().events[0].type, uint32_t(NotificationEvent));
    // A state of 1 means both events start signalled.
    EXPECT_EQ(kernel().events[0].state, 1u);
    EXPECT_EQ(kernel().events[1].event, Field(device, "MonitorLock"));
    EXPECT_EQ(kernel().events[1].type, uint32_t(SynchronizationEvent));
    EXPECT_EQ(kernel().events[1].state, 1u);
    ASSERT_EQ(kernel().wmiRegistrations.size(), 1u);
    EXPECT_EQ(kernel().wmiRegistrations[0].device, device);
    EXPECT_EQ(kernel().wmiRegistrations[0].action, 1u);  // WMIREG_ACTION_REGISTER

    // DeviceState: the fields AddMouseDevice sets, every other byte zero
    // (the remove lock, the timer and the events are the platform's to fill).
    uint32_t size = Size("DeviceState");
    std::vector<uint8_t> expected(size, 0), actual = machine().Bytes(Extension(device), size);
    // Every field written here is 32 bits wide, so each put overwrites exactly 4 bytes of the
    // expected image.
    auto put = [&](const std::string& field, uint32_t value) {
        std::memcpy(&expected[Offset("DeviceState." + field)], &value, 4);
    };
    put("Self", device);
    put("LowerDevice", top);
    put("PhysicalDevice", pdo);
    put("ReadRequest", kernel().irps[0].irp);
    put("PowerState", 1);  // PowerDeviceD0
    put("WmiContext.GuidCount", 1);
    put("WmiContext.GuidList", Address("PortInfoGuidList"));
    // The callbacks are checked by the symbol each address names rather than by a fixed address;
    // the actual values are then copied into `expected` so the byte comparison below passes over
    // them.
    const std::pair<const char*, const char*> callbacks[] = {{"QueryWmiRegInfo", "PortInfoQueryRegInfo"},
                                                             {"QueryWmiDataBlock", "PortInfoQueryDataBlock"},
                                                             {"SetWmiDataBlock", "PortInfoSetDataBlock"},
                                                             {"SetWmiDataItem", "PortInfoSetDataItem"}};
    for (const auto& [member, routine] : callbacks) {
        uint32_t at = Offset(std::string("DeviceState.WmiContext.") + member);
        uint32_t address;
        std::memcpy(&address, &actual[at], 4);
        EXPECT_EQ(NameAt(address), routine) << member;
        std::memcpy(&expected[at], &address, 4);
    }
    // These objects' bytes are copied from the actual record, so the whole-record comparison
    // ignores their contents; their initialisation was checked above through the kernel's records.
    for (const auto& [field, type] : {std::pair<const char*, const char*>{"RemoveLock", "IO_REMOVE_LOCK"},
                                      {"DelayTimer", "KTIMER"},
                                      {"MonitorIdle", "KEVENT"},
                                      {"MonitorLock", "KEVENT"}}) {
        uint32_t at = Offset(std::string("DeviceState.") + field);
        std::memcpy(&expected[at], &actual[at], Size(type));
    }
    // Comparing as hex strings shows the differing bytes when the check fails.
    EXPECT_EQ(Hex(actual), Hex(expected));

    // Flags must be exactly these two bits, with no other bit set.
    EXPECT_EQ(machine().Dword(device + Offset("DEVICE_OBJECT.Flags")), uint32_t(DO_BUFFERED_IO | DO_POWER_PAGABLE));
}

TEST_P(SerialDriverImage, AddMouseDeviceWithoutAReadRequestLeavesNoDevice) {
    ASSERT_EQ(RunDriverEntry(), uint32_t(STATUS_SUCCESS));
    // A one-location stack; the test only needs AddDevice to get as far as allocating the read
    // request.
    uint32_t pdo = kernel().CreatePhysicalDevice(1);
    // Making the IRP allocation fail drives AddMouseDevice into its cleanup path after the device
    // has been created and attached.
    kernel().FailNext("IoAllocateIrp");
    EXPECT_EQ(AddDevice(pdo), sim::emulator::KernelBoundary::kStatusInsufficientResources);
    ASSERT_EQ(kernel().creations.size(), 1u);
    // Cleanup must detach the device from the stack it attached to and delete the device it
    // created, and it must not register with WMI.
    EXPECT_EQ(kernel().detached, std::vector<uint32_t>{pdo});
    EXPECT_EQ(kernel().deleted, std::vector<uint32_t>{kernel().creations[0].device});
    EXPECT_TRUE(kernel().wmiRegistrations.empty());
}

// The name generator keeps the text before the first dot, so "serwheel.sys" becomes "serwheel",
// because test names may not contain dots.
INSTANTIATE_TEST_SUITE_P(Drivers, SerialDriverImage, ::testing::Values("serwheel.sys", "serfive.sys"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

}  // namespace
}  // namespace images
