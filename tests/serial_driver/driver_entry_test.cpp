// Driver entry and device creation of both serial drivers, each from its own
// image: the service key path copy and its allocation failures, the dispatch
// table, the state AddMouseDevice leaves, and the devices it refuses.
#include <cstring>
#include <optional>

#include "sim/wmi.h"
#include "tests/serial_driver/driver_fixture.h"

namespace {

// The driver loaded by hand from its image, before any device exists.
class DriverEntryTest : public SerialDriverTest {
  protected:
    void SetUp() override {
        SerialDriverTest::SetUp();
        image_ = std::make_unique<sim::DriverImage>(sim::DriverImage::PathOf(GetParam().service));
    }
    PDRIVER_OBJECT Load(const std::wstring& path, NTSTATUS* status = nullptr) {
        driver_ = kernel().LoadDriver(DriverName(), image_->Entry(), path, status);
        return driver_;
    }
    PUNICODE_STRING PathCopy() {
        return static_cast<PUNICODE_STRING>(IoGetDriverObjectExtension(driver_, reinterpret_cast<PVOID>(1)));
    }
    void EndObjects() override {
        if (kernel().Failures().empty()) {
            if (enumerator_present_ && Pdo()->AttachedDevice != nullptr) sim::RemoveDevice(Pdo());
            if (driver_ != nullptr) kernel().UnloadDriver(driver_);
        }
        driver_ = nullptr;
        SerialDriverTest::EndObjects();
    }
    void BuildPort() {
        Build("");
        enumerator_present_ = true;
    }

    std::unique_ptr<sim::DriverImage> image_;
    PDRIVER_OBJECT driver_ = nullptr;
    bool enumerator_present_ = false;
};

// ---- the service key path copy

struct EntryCase {
    const char* name;
    std::optional<sim::FaultSite> failing;  // the allocation that fails, if any
    bool extension;
    bool copied;
};

class DriverEntryCopyTest : public DriverEntryTest {};

TEST_P(DriverEntryCopyTest, KeepsTheServiceKeyPathWithATerminatingNulOrLoadsWithout) {
    static const EntryCase cases[] = {
        {"copied", std::nullopt, true, true},
        {"no extension", sim::FaultSite::DriverExtension, false, false},
        {"no buffer", sim::FaultSite::Pool, true, false},
    };
    // A path of 20 bytes with no NUL of its own (characters are wider on the
    // host than on Windows, so fewer of them).
    const std::wstring path = std::wstring(L"\\Services\\serwheel").substr(0, 20 / sizeof(WCHAR));
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failing) kernel().FailNth(*c.failing, 1);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        ASSERT_NE(Load(path, &status), nullptr);
        kernel().ClearFaults();
        EXPECT_EQ(status, STATUS_SUCCESS);
        PUNICODE_STRING copy = PathCopy();
        ASSERT_EQ(copy != nullptr, c.extension);
        if (copy != nullptr) {
            EXPECT_EQ(copy->Length, c.copied ? 20u : 0u);
            EXPECT_EQ(copy->MaximumLength, c.copied ? 20u + sizeof(WCHAR) : 0u);
            ASSERT_EQ(copy->Buffer != nullptr, c.copied);
            if (c.copied) {
                EXPECT_EQ(std::memcmp(copy->Buffer, path.data(), 20), 0);
                EXPECT_EQ(copy->Buffer[20 / sizeof(WCHAR)], L'\0') << "the copy ends with a NUL";
            }
        }
        // The routines are set whatever became of the copy.
        EXPECT_NE(driver_->DriverUnload, nullptr);
        EXPECT_NE(driver_->DriverExtension->AddDevice, nullptr);
        // Unloading frees the copy: the pool check at the end sees no leak.
        kernel().UnloadDriver(driver_);
        driver_ = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverEntryCopyTest, ::testing::ValuesIn(kSerialDrivers), SerialDriverName);

// ---- the dispatch table and the device AddMouseDevice creates

class AddMouseDeviceTest : public DriverEntryTest {};

TEST_P(AddMouseDeviceTest, LeavesTheDeviceReadyAboveThePortStack) {
    BuildPort();
    ASSERT_NE(Load(sim::Registry::ServiceKeyPath(Service())), nullptr);
    // The driver serves seven major functions; every other one keeps the I/O
    // manager's default.
    PDRIVER_DISPATCH defaultRoutine = driver_->MajorFunction[IRP_MJ_READ];
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_INTERNAL_DEVICE_CONTROL,
                        IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL, IRP_MJ_PNP}) {
        EXPECT_NE(driver_->MajorFunction[major], defaultRoutine) << "major function " << int(major);
    }
    for (UCHAR major : {IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP}) {
        EXPECT_EQ(driver_->MajorFunction[major], defaultRoutine) << "major function " << int(major);
    }

    CCHAR below = Pdo()->StackSize;
    ASSERT_EQ(sim::AddDevice(driver_, Pdo()), STATUS_SUCCESS);
    PDEVICE_OBJECT self = Pdo()->AttachedDevice;
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->DriverObject, driver_);
    EXPECT_EQ(self->DeviceType, static_cast<decltype(self->DeviceType)>(FILE_DEVICE_SERIAL_MOUSE_PORT));
    EXPECT_EQ(self->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING),
              static_cast<ULONG>(DO_BUFFERED_IO | DO_POWER_PAGABLE));
    DeviceState& device = State();
    EXPECT_EQ(device.Self, self);
    EXPECT_EQ(device.LowerDevice, Pdo());
    EXPECT_EQ(device.PhysicalDevice, Pdo());
    EXPECT_EQ(device.PowerState, PowerDeviceD0);
    EXPECT_EQ(device.OpenCount, 0);
    EXPECT_FALSE(device.RemovePending || device.Halted || device.Started || device.MouseLost ||
                 device.MonitorActive || device.PoweringDown);
    ASSERT_NE(device.ReadRequest, nullptr);
    EXPECT_EQ(device.ReadRequest->StackCount, below + 1) << "one location more than the stack below";
    EXPECT_EQ(device.WaitMaskRequest, nullptr);
    EXPECT_EQ(device.Decoder, nullptr);
    EXPECT_EQ(device.ClassConnection.ClassService, nullptr);
    EXPECT_TRUE(sim::WmiRegistered(self));
    EXPECT_EQ(device.WmiContext.GuidCount, 1u);
    // Nothing went to the port.
    EXPECT_TRUE(port().Requests().empty());

    // The requests the driver does not serve fail as the I/O manager's
    // default fails them.
    for (UCHAR major : {IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL}) {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = major == IRP_MJ_DEVICE_CONTROL
                       ? IoBuildDeviceIoControlRequest(IOCTL_SERIAL_GET_MODEMSTATUS, self, nullptr, 0, nullptr, 0,
                                                       FALSE, &event, &iosb)
                       : IoBuildSynchronousFsdRequest(major, self, nullptr, 0, nullptr, &event, &iosb);
        EXPECT_EQ(IoCallDriver(self, irp), STATUS_INVALID_DEVICE_REQUEST) << "major function " << int(major);
    }
}

struct RefusalCase {
    const char* name;
    sim::FaultSite site;
    NTSTATUS status;
};

class AddMouseDeviceRefusalTest : public DriverEntryTest {};

TEST_P(AddMouseDeviceRefusalTest, LeavesNothingBehind) {
    static const RefusalCase cases[] = {
        {"device object", sim::FaultSite::DeviceObject, STATUS_INSUFFICIENT_RESOURCES},
        {"attach", sim::FaultSite::Attach, STATUS_DEVICE_NOT_CONNECTED},
        {"read request", sim::FaultSite::Irp, STATUS_INSUFFICIENT_RESOURCES},
    };
    BuildPort();
    ASSERT_NE(Load(sim::Registry::ServiceKeyPath(Service())), nullptr);
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        kernel().FailNth(c.site, 1);
        EXPECT_EQ(sim::AddDevice(driver_, Pdo()), c.status);
        kernel().ClearFaults();
        EXPECT_EQ(Pdo()->AttachedDevice, nullptr) << "no device left on the stack";
        EXPECT_EQ(driver_->DeviceObject, nullptr) << "no device left with the driver";
    }
    // The next AddDevice succeeds: nothing of the refused ones is in the way.
    EXPECT_EQ(sim::AddDevice(driver_, Pdo()), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Drivers, AddMouseDeviceTest, ::testing::ValuesIn(kSerialDrivers), SerialDriverName);
INSTANTIATE_TEST_SUITE_P(Drivers, AddMouseDeviceRefusalTest, ::testing::ValuesIn(kSerialDrivers), SerialDriverName);

}  // namespace
