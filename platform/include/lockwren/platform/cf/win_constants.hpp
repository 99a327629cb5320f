/*
 * Turns Windows' numeric vocabulary into compile-time constants, with no state and no order of
 * calls to respect. Status values become signed 32-bit codes through hr, while masks, flags and
 * enumerations stay unsigned. The types do not keep the families apart: HResult and NtStatus are
 * the same integer type and the rest are plain integers, so a flag passed to the wrong call still
 * compiles. Some families are bits to combine with | and test with &, others are plain codes to
 * compare with ==, and one number often recurs with another meaning.
 */
#pragma once
// The Windows numbers the Cloud Files seam speaks: HRESULTs, NTSTATUS
// completion codes, file attributes, access and share masks, dispositions,
// Cloud Files callback and operation types and flags, pin and in-sync states,
// and watcher actions. Each keeps its Windows name (lower-cased into k-style)
// and its Windows value, so code written against the Windows calls reads the
// same above the seam.
#include <cstddef>
#include <cstdint>

namespace lockwren::platform::cf {

using HResult = std::int32_t;
using NtStatus = std::int32_t;

// Keeps the bit pattern and changes only how it reads: a value with the top bit set becomes
// negative, so hr(0x80070002) is -2147024894. Compare a result with these constants, not with a
// wider unsigned literal, which would not equal the negative number.
constexpr HResult hr(std::uint32_t value) { return static_cast<HResult>(value); }

// HRESULTs the model gives (0x80070000 + Win32 error).
inline constexpr HResult kErrorFileNotFound = hr(0x80070002);
inline constexpr HResult kErrorPathNotFound = hr(0x80070003);
inline constexpr HResult kErrorAccessDenied = hr(0x80070005);
inline constexpr HResult kErrorInvalidData = hr(0x8007000D);
inline constexpr HResult kErrorNotSameDevice = hr(0x80070011);
inline constexpr HResult kErrorGenFailure = hr(0x8007001F);  // other backing I/O error
inline constexpr HResult kErrorSharingViolation = hr(0x80070020);
inline constexpr HResult kErrorNotSupported = hr(0x80070032);  // no /dev/fuse or mount refused
inline constexpr HResult kErrorFileExists = hr(0x80070050);
inline constexpr HResult kErrorInvalidParameter = hr(0x80070057);
inline constexpr HResult kErrorDiskFull = hr(0x80070070);
inline constexpr HResult kErrorInvalidName = hr(0x8007007B);
inline constexpr HResult kErrorDirNotEmpty = hr(0x80070091);
inline constexpr HResult kErrorAlreadyExists = hr(0x800700B7);
inline constexpr HResult kErrorOplockNotGranted = hr(0x8007012C);
// The low 16 bits hold the Win32 error: 0x8007016A less 0x80070000 is 0x16A, error 362.
inline constexpr HResult kErrorCloudFileProviderNotRunning = hr(0x8007016A);
inline constexpr HResult kErrorCloudFileNotInSync = hr(0x80070179);
inline constexpr HResult kErrorCloudFileAlreadyConnected = hr(0x8007017A);
inline constexpr HResult kErrorCloudFileOverlappingRegistration = hr(0x8007017C);
inline constexpr HResult kErrorNotACloudFile = hr(0x80070178);
inline constexpr HResult kErrorCloudFileUnsuccessful = hr(0x80070185);
inline constexpr HResult kErrorCloudFileNotUnderSyncRoot = hr(0x80070186);
inline constexpr HResult kErrorCloudFileInUse = hr(0x80070187);
inline constexpr HResult kErrorCloudFilePinned = hr(0x80070188);
inline constexpr HResult kErrorCloudFileAccessDenied = hr(0x8007018B);
inline constexpr HResult kErrorCloudFileRequestAborted = hr(0x8007018E);  // late transfer
inline constexpr HResult kErrorNotACloudSyncRoot = hr(0x80070195);
inline constexpr HResult kErrorOperationAborted = hr(0x800703E3);
// Win32 error 1168 (0x490), distinct from kErrorFileNotFound, which is error 2; a caller that
// tests for one does not catch the other.
inline constexpr HResult kErrorNotFound = hr(0x80070490);
// Does not follow the 0x80070000 pattern, so taking the low 16 bits as a Win32 error would misread
// it: 0x000A is not an error number here.
inline constexpr HResult kEPending = hr(0x8000000A);
// Zero is success; the error codes above have the top bit set and so are negative.
inline constexpr HResult kSOk = 0;

// NTSTATUS completion codes a provider answers with.
inline constexpr NtStatus kStatusSuccess = 0;
// hr serves here too because both aliases are std::int32_t. An NTSTATUS failure starts with 0xC,
// an HRESULT failure with 0x8, so the two codes for one condition never compare equal and need an
// explicit mapping.
inline constexpr NtStatus kStatusUnsuccessful = hr(0xC0000001);
inline constexpr NtStatus kStatusCloudFileNetworkUnavailable = hr(0xC000CF11);
inline constexpr NtStatus kStatusCloudFileUnsuccessful = hr(0xC000CF12);
inline constexpr NtStatus kStatusCloudFileInUse = hr(0xC000CF14);
inline constexpr NtStatus kStatusCloudFileAccessDenied = hr(0xC000CF18);

// File attributes.
inline constexpr std::uint32_t kFileAttributeReadonly = 0x1;
inline constexpr std::uint32_t kFileAttributeHidden = 0x2;
inline constexpr std::uint32_t kFileAttributeSystem = 0x4;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;
// Windows uses this value only on its own, to say that no other attribute is set; it is not a bit
// to add to others.
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;
inline constexpr std::uint32_t kFileAttributeTemporary = 0x100;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kFileAttributeOffline = 0x1000;
inline constexpr std::uint32_t kFileAttributeNotContentIndexed = 0x2000;
inline constexpr std::uint32_t kFileAttributePinned = 0x80000;
inline constexpr std::uint32_t kFileAttributeUnpinned = 0x100000;
// Left out of kSettableAttributes, as are Directory, Normal and ReparsePoint. That mask, 0x183127,
// is Unpinned 0x100000 + Pinned 0x80000 + NotContentIndexed 0x2000 + Offline 0x1000 + Temporary
// 0x100 + Archive 0x20 + System, Hidden and Readonly 0x7.
inline constexpr std::uint32_t kFileAttributeRecallOnDataAccess = 0x400000;
// The attributes SetFileAttributesW may change; the rest are the model's.
inline constexpr std::uint32_t kSettableAttributes = 0x183127;

// The base tag. Windows also has cloud tags that differ from it in the bits of 0xF000, which a
// plain == with this value does not match.
inline constexpr std::uint32_t kIoReparseTagCloud = 0x9000001A;

// Access rights.
inline constexpr std::uint32_t kFileReadData = 0x1;  // FILE_LIST_DIRECTORY on a folder
// The same bit as kFileReadData; whether it means reading bytes or listing entries depends on
// whether the handle is on a file or a folder.
inline constexpr std::uint32_t kFileListDirectory = 0x1;
inline constexpr std::uint32_t kFileWriteData = 0x2;
inline constexpr std::uint32_t kFileAppendData = 0x4;
inline constexpr std::uint32_t kFileReadAttributes = 0x80;
inline constexpr std::uint32_t kFileWriteAttributes = 0x100;
inline constexpr std::uint32_t kDelete = 0x10000;
// A generic right shares no bit with the specific ones: 0x80000000 & kFileReadData is 0. A check
// for read access must therefore test this bit as well or expand it to kFileGenericRead first.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kFileGenericRead = 0x120089;
// Holds kFileWriteData, kFileAppendData and kFileWriteAttributes, but not kDelete. It shares
// 0x120000 with kFileGenericRead, so testing a mask against either with "!= 0" cannot tell reading
// from writing; test the specific bits.
inline constexpr std::uint32_t kFileGenericWrite = 0x120116;

// Share modes.
inline constexpr std::uint32_t kFileShareRead = 0x1;
inline constexpr std::uint32_t kFileShareWrite = 0x2;
inline constexpr std::uint32_t kFileShareDelete = 0x4;
// The three share bits together: 0x1 | 0x2 | 0x4 = 0x7.
inline constexpr std::uint32_t kFileShareAll = 0x7;

// Creation dispositions.
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kCreateAlways = 2;
// Dispositions are codes, not bits: 3 is not kCreateNew | kCreateAlways, so compare with ==.
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kOpenAlways = 4;
inline constexpr std::uint32_t kTruncateExisting = 5;

// CreateFileW flags the model looks at.
inline constexpr std::uint32_t kFileFlagBackupSemantics = 0x2000000;
// The same number as kGenericWrite; this one belongs in the flags argument, that one in the access
// argument.
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;

// MoveFileExW flags.
inline constexpr std::uint32_t kMovefileReplaceExisting = 0x1;

// ReadDirectoryChangesW.
inline constexpr std::uint32_t kFileNotifyChangeFileName = 0x1;
inline constexpr std::uint32_t kFileNotifyChangeDirName = 0x2;
inline constexpr std::uint32_t kFileNotifyChangeAttributes = 0x4;
inline constexpr std::uint32_t kFileNotifyChangeSize = 0x8;
inline constexpr std::uint32_t kFileNotifyChangeLastWrite = 0x10;
// From here on the values are action codes, one per change record, unlike the filter bits above: 3
// is Modified, not Added together with Removed.
inline constexpr std::uint32_t kFileActionAdded = 1;
inline constexpr std::uint32_t kFileActionRemoved = 2;
inline constexpr std::uint32_t kFileActionModified = 3;
// Windows reports a rename within the watched tree as this record followed by one with the new
// name.
inline constexpr std::uint32_t kFileActionRenamedOldName = 4;
inline constexpr std::uint32_t kFileActionRenamedNewName = 5;

// Cloud Files callback types; the table ends with kCfCallbackTypeNone.
inline constexpr std::uint32_t kCfCallbackTypeFetchData = 0;
inline constexpr std::uint32_t kCfCallbackTypeValidateData = 1;
inline constexpr std::uint32_t kCfCallbackTypeCancelFetchData = 2;
inline constexpr std::uint32_t kCfCallbackTypeFetchPlaceholders = 3;
inline constexpr std::uint32_t kCfCallbackTypeCancelFetchPlaceholders = 4;
// The numbers jump from 4 to 9, so an array indexed by callback type would have gaps.
inline constexpr std::uint32_t kCfCallbackTypeNotifyDelete = 9;
inline constexpr std::uint32_t kCfCallbackTypeNotifyDeleteCompletion = 10;
inline constexpr std::uint32_t kCfCallbackTypeNotifyRename = 11;
// All bits set rather than 0, because 0 is kCfCallbackTypeFetchData: a zeroed last entry would
// read as another fetch callback instead of the end.
inline constexpr std::uint32_t kCfCallbackTypeNone = 0xFFFFFFFF;

inline constexpr std::uint32_t kCfCallbackDeleteFlagIsDirectory = 0x1;
inline constexpr std::uint32_t kCfCallbackRenameFlagIsDirectory = 0x1;
inline constexpr std::uint32_t kCfCallbackRenameFlagSourceInScope = 0x2;
// The scope bits combine: a folder moved out of the sync root carries 0x1 | 0x2 = 0x3, a file
// moved into it 0x4 alone.
inline constexpr std::uint32_t kCfCallbackRenameFlagTargetInScope = 0x4;

inline constexpr std::uint32_t kCfConnectFlagRequireProcessInfo = 0x2;
inline constexpr std::uint32_t kCfConnectFlagRequireFullFilePath = 0x4;

// Cloud Files operation types (CfExecute).
inline constexpr std::uint32_t kCfOperationTypeTransferData = 0;
// Operation types number differently from callback types: 4 here transfers placeholders, while
// callback type 4 cancels fetching them.
inline constexpr std::uint32_t kCfOperationTypeTransferPlaceholders = 4;
inline constexpr std::uint32_t kCfOperationTypeAckDelete = 6;
inline constexpr std::uint32_t kCfOperationTypeAckRename = 7;
// Disabling on-demand population is a different bit in each call: 0x2 here, 0x1 when creating a
// placeholder and 0x10 when updating one.
inline constexpr std::uint32_t kCfOperationTransferPlaceholdersFlagDisableOnDemandPopulation = 0x2;

// Placeholder creation, update, conversion.
inline constexpr std::uint32_t kCfCreateFlagNone = 0;
inline constexpr std::uint32_t kCfPlaceholderCreateFlagDisableOnDemandPopulation = 0x1;
inline constexpr std::uint32_t kCfPlaceholderCreateFlagMarkInSync = 0x2;
inline constexpr std::uint32_t kCfUpdateFlagVerifyInSync = 0x1;
inline constexpr std::uint32_t kCfUpdateFlagMarkInSync = 0x2;
inline constexpr std::uint32_t kCfUpdateFlagDehydrate = 0x4;
inline constexpr std::uint32_t kCfUpdateFlagDisableOnDemandPopulation = 0x10;
inline constexpr std::uint32_t kCfUpdateFlagClearInSync = 0x40;
// Marking in sync is 0x1 here but 0x2 on creation and update, so the flag cannot be carried from
// one call to another.
inline constexpr std::uint32_t kCfConvertFlagMarkInSync = 0x1;

// CfOpenFileWithOplock.
inline constexpr std::uint32_t kCfOpenFileFlagExclusive = 0x1;
inline constexpr std::uint32_t kCfOpenFileFlagWriteAccess = 0x2;

// Pin and in-sync states.
inline constexpr std::uint32_t kCfPinStateUnspecified = 0;
inline constexpr std::uint32_t kCfPinStatePinned = 1;
inline constexpr std::uint32_t kCfPinStateUnpinned = 2;
// Pin states are codes, so 3 is not Pinned with Unpinned; they also differ from the attribute bits
// kFileAttributePinned and kFileAttributeUnpinned and need translating.
inline constexpr std::uint32_t kCfPinStateExcluded = 3;
inline constexpr std::uint32_t kCfPinStateInherit = 4;
inline constexpr std::uint32_t kCfInSyncStateNotInSync = 0;
inline constexpr std::uint32_t kCfInSyncStateInSync = 1;

// CF_PLACEHOLDER_STATE bits.
inline constexpr std::uint32_t kCfPlaceholderStateNoStates = 0;
inline constexpr std::uint32_t kCfPlaceholderStatePlaceholder = 0x1;
inline constexpr std::uint32_t kCfPlaceholderStateSyncRoot = 0x2;
// Not interchangeable with kCfInSyncStateInSync, whose value 1 would read here as the placeholder
// bit. A placeholder that is in sync has 0x1 | 0x8 = 0x9.
inline constexpr std::uint32_t kCfPlaceholderStateInSync = 0x8;
inline constexpr std::uint32_t kCfPlaceholderStatePartial = 0x10;
inline constexpr std::uint32_t kCfPlaceholderStatePartiallyOnDisk = 0x20;

// The largest identity a placeholder carries.
inline constexpr std::size_t kCfPlaceholderMaxFileIdentityLength = 4096;

}  // namespace lockwren::platform::cf
