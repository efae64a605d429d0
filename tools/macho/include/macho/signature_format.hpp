#pragma once

#include <cstdint>

// The embedded code signature's layout, as xnu's cs_blobs.h and the Security
// framework's headers publish it: one table for the code that reads
// signatures and the code that writes them. Every field is big-endian.
namespace macho::signature {

// Blob magics.
constexpr std::uint32_t kSuperBlobMagic = 0xFADE0CC0;
constexpr std::uint32_t kCodeDirectoryMagic = 0xFADE0C02;
constexpr std::uint32_t kRequirementSetMagic = 0xFADE0C01;
constexpr std::uint32_t kRequirementMagic = 0xFADE0C00;
constexpr std::uint32_t kEntitlementsMagic = 0xFADE7171;
constexpr std::uint32_t kDerEntitlementsMagic = 0xFADE7172;
constexpr std::uint32_t kCmsWrapperMagic = 0xFADE0B01;

// The SuperBlob index's slot types.
constexpr std::uint32_t kSlotCodeDirectory = 0;
constexpr std::uint32_t kSlotRequirements = 2;
constexpr std::uint32_t kSlotEntitlements = 5;
constexpr std::uint32_t kSlotDerEntitlements = 7;
constexpr std::uint32_t kSlotAlternateFirst = 0x1000;
constexpr std::uint32_t kSlotAlternateLast = 0x1004;
constexpr std::uint32_t kSlotCms = 0x10000;

// The special slots a code directory hashes, counted back from its code
// hashes: slot -n lies n hashes before hashOffset.
constexpr unsigned kSpecialInfoPlist = 1;
constexpr unsigned kSpecialRequirements = 2;
constexpr unsigned kSpecialResources = 3;
constexpr unsigned kSpecialApplication = 4;
constexpr unsigned kSpecialEntitlements = 5;
constexpr unsigned kSpecialRepSpecific = 6;
constexpr unsigned kSpecialDerEntitlements = 7;

// Code directory versions: the fields each adds.
constexpr std::uint32_t kVersionScatter = 0x20100;
constexpr std::uint32_t kVersionTeamId = 0x20200;
constexpr std::uint32_t kVersionCodeLimit64 = 0x20300;
constexpr std::uint32_t kVersionExecSegment = 0x20400;
constexpr std::uint32_t kVersionRuntime = 0x20500;

// Code directory byte offsets of the fixed fields (after magic and length).
constexpr unsigned kCdVersion = 8;
constexpr unsigned kCdFlags = 12;
constexpr unsigned kCdHashOffset = 16;
constexpr unsigned kCdIdentOffset = 20;
constexpr unsigned kCdSpecialSlots = 24;
constexpr unsigned kCdCodeSlots = 28;
constexpr unsigned kCdCodeLimit = 32;
constexpr unsigned kCdHashSize = 36;
constexpr unsigned kCdHashType = 37;
constexpr unsigned kCdPlatform = 38;
constexpr unsigned kCdPageSizeLog2 = 39;
constexpr unsigned kCdSpare2 = 40;
constexpr unsigned kCdScatterOffset = 44;     // 0x20100
constexpr unsigned kCdTeamOffset = 48;        // 0x20200
constexpr unsigned kCdSpare3 = 52;            // 0x20300
constexpr unsigned kCdCodeLimit64 = 56;       // 0x20300
constexpr unsigned kCdExecSegBase = 64;       // 0x20400
constexpr unsigned kCdExecSegLimit = 72;      // 0x20400
constexpr unsigned kCdExecSegFlags = 80;      // 0x20400
constexpr unsigned kCdRuntime = 88;           // 0x20500
constexpr unsigned kCdPreEncryptOffset = 92;  // 0x20500
constexpr unsigned kCdFixedSizeScatter = 48;
constexpr unsigned kCdFixedSizeTeamId = 52;
constexpr unsigned kCdFixedSizeCodeLimit64 = 64;
constexpr unsigned kCdFixedSizeExecSegment = 88;
constexpr unsigned kCdFixedSizeRuntime = 96;

// Code directory flags.
constexpr std::uint32_t kFlagAdhoc = 0x2;
constexpr std::uint32_t kFlagRuntime = 0x10000;
constexpr std::uint32_t kFlagLinkerSigned = 0x20000;

// Exec segment flags.
constexpr std::uint64_t kExecSegMainBinary = 0x1;

// Hash types and their lengths.
constexpr unsigned kHashSha1 = 1;
constexpr unsigned kHashSha256 = 2;
constexpr unsigned kHashSha256Truncated = 3;
constexpr unsigned kHashSha384 = 4;

// The page size Apple's tools sign with on macOS: 2^12.
constexpr unsigned kPageSizeLog2 = 12;

// The SuperBlob's alignment at the end of __LINKEDIT.
constexpr unsigned kSignatureAlignment = 16;

}  // namespace macho::signature
