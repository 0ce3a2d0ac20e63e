// IoAllocateErrorLogEntry and IoWriteErrorLogEntry, and the event log's view
// of the entries.
#include "sim/error_log.h"

#include <cstdio>
#include <cstdlib>

#include "kernel_internal.h"

namespace sim {

namespace {

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// "\Driver\serwheel" -> "serwheel": the event log's source name.
std::wstring SourceName(const std::wstring& driverName) {
    size_t slash = driverName.rfind(L'\\');
    return slash == std::wstring::npos ? driverName : driverName.substr(slash + 1);
}

// Length counts bytes, so it is divided by sizeof(WCHAR): a Length of 16 gives 8 characters. A
// null Buffer gives an empty string.
std::wstring Text(const UNICODE_STRING& s) {
    return s.Buffer == nullptr ? std::wstring() : std::wstring(s.Buffer, s.Length / sizeof(WCHAR));
}

}  // namespace

// Entries that were allocated but never written are still owned here and are freed with the log.
ErrorLog::~ErrorLog() {
    for (auto& [entry, allocation] : allocated_) std::free(entry);
}

void ErrorLog::RegisterMessageTable(const std::wstring& driverName, const MessageTableEntry* table, size_t count) {
    // Tables are keyed by the source name, so "\Driver\serwheel" and "serwheel" share one table.
    // Registering again replaces the earlier table.
    tables_[SourceName(driverName)].assign(table, table + count);
}

std::optional<std::string> ErrorLog::Message(const ErrorLogEntry& entry) const {
    auto table = tables_.find(SourceName(entry.driverName));
    if (table == tables_.end()) return std::nullopt;
    ULONG code = static_cast<ULONG>(entry.Packet().ErrorCode);
    // The first message whose id equals the ErrorCode wins.
    for (const MessageTableEntry& message : table->second) {
        if (message.id != code) continue;
        std::string text = message.text;
        std::string device = Narrow(entry.deviceName);
        // The search resumes after the inserted name, so a device name that itself holds "%1" is
        // not expanded again. For example, "%1 failed" with device "\Device\x" gives "\Device\x
        // failed".
        for (size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at + device.size())) {
            text.replace(at, 2, device);
        }
        return text;
    }
    return std::nullopt;
}

std::string ErrorLog::Describe(const ErrorLogEntry& entry) const {
    if (std::optional<std::string> text = Message(entry)) return *text;
    char notice[160];
    // Only the low 16 bits of ErrorCode are shown, so 0xC0040005 is reported as Event ID 5.
    std::snprintf(notice, sizeof(notice), "The description for Event ID ( %u ) in Source ( %s ) cannot be found.",
                  static_cast<unsigned>(entry.Packet().ErrorCode & 0xFFFF),
                  Narrow(SourceName(entry.driverName)).c_str());
    return notice;
}

void* ErrorLog::Allocate(PVOID ioObject, UCHAR entrySize) {
    // The object is a device object (type 3) or a driver object (type 4). A
    // device without a name of its own is shown by its driver's name.
    Allocation allocation{ioObject, entrySize, L"", L""};
    // The object's first field is read as its type, and any value other than 3 is handled as a
    // driver object.
    auto type = *static_cast<CSHORT*>(ioObject);
    if (type == 3) {
        PDRIVER_OBJECT driver = static_cast<PDEVICE_OBJECT>(ioObject)->DriverObject;
        allocation.driverName = Text(driver->DriverName);
    } else {
        allocation.driverName = Text(static_cast<PDRIVER_OBJECT>(ioObject)->DriverName);
    }
    // The device name is always the driver's name, so %1 shows the driver's name.
    allocation.deviceName = allocation.driverName;
    // The block is zeroed, so packet fields the driver leaves unset read as zero when written.
    void* entry = std::calloc(1, entrySize);
    allocated_[entry] = allocation;
    return entry;
}

bool ErrorLog::Write(void* entry, LONGLONG now) {
    auto it = allocated_.find(entry);
    // A pointer that was never allocated, or was already written, is rejected here.
    if (it == allocated_.end()) return false;
    auto* bytes = static_cast<UCHAR*>(entry);
    entries_.push_back(ErrorLogEntry{std::vector<UCHAR>(bytes, bytes + it->second.size), it->second.driverName,
                                     it->second.deviceName, now, it->second.ioObject});
    // The record is erased and the block freed before observers run, so observers see only the
    // stored copy.
    allocated_.erase(it);
    std::free(entry);
    for (auto& observer : observers_) observer(entries_.back());
    return true;
}

}  // namespace sim

extern "C" {

// Null above ERROR_LOG_MAXIMUM_SIZE, below the packet's header, or when the
// platform has no memory for it (fault injection).
PVOID NTAPI IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    sim::Point("IoAllocateErrorLogEntry");
    sim::Kernel& kernel = sim::Kernel::Current();
    sim::CheckIrql("IoAllocateErrorLogEntry", DISPATCH_LEVEL);
    if (IoObject == nullptr) return nullptr;
    // A size below the packet header is not refused here.
    if (EntrySize > ERROR_LOG_MAXIMUM_SIZE) return nullptr;
    if (kernel.faults().ShouldFail(sim::FaultSite::ErrorLogEntry)) return nullptr;
    return kernel.errorLog().Allocate(IoObject, EntrySize);
}

VOID NTAPI IoWriteErrorLogEntry(PVOID ElEntry) {
    sim::Point("IoWriteErrorLogEntry");
    sim::Kernel& kernel = sim::Kernel::Current();
    sim::CheckIrql("IoWriteErrorLogEntry", DISPATCH_LEVEL);
    // A false return means the entry was not allocated or was already written, and it stops the
    // machine.
    if (!kernel.errorLog().Write(ElEntry, kernel.Now())) {
        kernel.Fail(sim::rule::kObjectMisuse, "IoWriteErrorLogEntry of an entry not allocated");
    }
}

}  // extern "C"
