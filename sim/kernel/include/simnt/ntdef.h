// Basic types and status codes of the simulated Windows 2000 kernel.
//
// The host build is 64-bit: pointer-sized types are 64-bit here, while ULONG
// and LONG keep the platform's 32 bits. WCHAR is the host's wchar_t so that
// L"" literals and wcslen work unchanged; byte counts come from sizeof(WCHAR).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

#define NTAPI
#define FASTCALL
// The calling-convention and parameter annotation macros above expand to nothing on the host;
// DECLSPEC_NORETURN becomes the standard attribute.
#define DECLSPEC_NORETURN [[noreturn]]
#define IN
#define OUT
#define OPTIONAL
// Casting to void uses the parameter, which silences unused-parameter warnings and generates no
// code.
#define UNREFERENCED_PARAMETER(P) ((void)(P))

typedef void VOID, *PVOID;
typedef char CHAR, *PCHAR;
typedef const char* PCSTR;
typedef unsigned char UCHAR, *PUCHAR;
typedef int16_t SHORT, CSHORT, *PSHORT;
typedef uint16_t USHORT, *PUSHORT;
// LONG and ULONG come from int32_t and uint32_t, not long, so they stay 32 bits on a 64-bit host
// where long may be 64.
typedef int32_t LONG, *PLONG;
typedef uint32_t ULONG, *PULONG;
typedef int64_t LONGLONG, *PLONGLONG;
typedef uint64_t ULONGLONG, *PULONGLONG;
typedef intptr_t LONG_PTR;
// SIZE_T and KAFFINITY are pointer-sized unsigned integers, 64 bits here.
typedef uintptr_t ULONG_PTR, *PULONG_PTR, SIZE_T, KAFFINITY;
// BOOLEAN is one unsigned byte, so TRUE and FALSE are plain small integers.
typedef UCHAR BOOLEAN, *PBOOLEAN;
typedef char CCHAR;
// WCHAR follows the host's wchar_t, so byte lengths scale with it: 10 characters are 20 bytes with
// a 2-byte wchar_t and 40 bytes with a 4-byte one.
typedef wchar_t WCHAR, *PWCHAR, *PWSTR, *PWCH;
typedef const wchar_t* PCWSTR;
// NTSTATUS is signed, so every status with the top bit set is negative.
typedef LONG NTSTATUS, *PNTSTATUS;
typedef ULONG ACCESS_MASK;
typedef PVOID HANDLE, *PHANDLE;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

#define MAXULONG 0xFFFFFFFFu
#define MAXUSHORT 0xFFFFu

// Both structs put LowPart before HighPart, so they overlay QuadPart's low and high halves only on
// a little-endian host.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Buffer need not end in a terminator; Length bounds the text.
typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// An empty list has Flink and Blink pointing at the head itself.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// Success means non-negative: STATUS_PENDING (0x103) counts as success, while warnings such as
// 0x80000005 do not.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// Only the top two bits decide: 0xC0000001 >> 30 is 3, an error; STATUS_BUFFER_OVERFLOW,
// 0x80000005 >> 30, is 2, neither an error nor a success.
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Steps back from a member's address to the start of the structure that contains it.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - offsetof(type, field)))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
// RtlFillMemory takes the length before the fill byte, the reverse of memset.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))

// Status values, with the platform's names and numbers.
#define STATUS_SUCCESS                  ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_0                   ((NTSTATUS)0x00000000L)
#define STATUS_TIMEOUT                  ((NTSTATUS)0x00000102L)
#define STATUS_PENDING                  ((NTSTATUS)0x00000103L)
#define STATUS_MORE_ENTRIES             ((NTSTATUS)0x00000105L)
#define STATUS_UNSUCCESSFUL             ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED          ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_PARAMETER        ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE           ((NTSTATUS)0xC000000EL)
#define STATUS_DRIVER_UNABLE_TO_LOAD    ((NTSTATUS)0xC000026CL)
#define STATUS_INVALID_DEVICE_REQUEST   ((NTSTATUS)0xC0000010L)
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_ACCESS_DENIED            ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL         ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_NOT_FOUND    ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION    ((NTSTATUS)0xC0000035L)
#define STATUS_SHARING_VIOLATION        ((NTSTATUS)0xC0000043L)
#define STATUS_DELETE_PENDING           ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES   ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_NOT_CONNECTED     ((NTSTATUS)0xC000009DL)
#define STATUS_IO_DEVICE_ERROR          ((NTSTATUS)0xC0000185L)
#define STATUS_NOT_SUPPORTED            ((NTSTATUS)0xC00000BBL)
#define STATUS_CANCELLED                ((NTSTATUS)0xC0000120L)
#define STATUS_INVALID_DEVICE_STATE     ((NTSTATUS)0xC0000184L)
#define STATUS_DEVICE_NOT_READY         ((NTSTATUS)0xC00000A3L)
#define STATUS_NO_SUCH_FILE             ((NTSTATUS)0xC000000FL)
#define STATUS_WMI_GUID_NOT_FOUND       ((NTSTATUS)0xC0000295L)
#define STATUS_WMI_INSTANCE_NOT_FOUND   ((NTSTATUS)0xC0000296L)
#define STATUS_WMI_ITEMID_NOT_FOUND     ((NTSTATUS)0xC0000297L)
#define STATUS_WMI_READ_ONLY            ((NTSTATUS)0xC00002C6L)
#define STATUS_WMI_SET_FAILURE          ((NTSTATUS)0xC00002C7L)
#define STATUS_BUFFER_OVERFLOW          ((NTSTATUS)0x80000005L)
