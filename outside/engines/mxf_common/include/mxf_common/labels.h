// Universal labels of the MXF structure: partitions, primer, index tables, header metadata sets,
// essence elements, data definitions, essence containers and picture codings.
#pragma once

#include "mxf_common/klv.h"

namespace mxf {

// Keys (byte 7, the version, is ignored when matching).
inline constexpr UL kPartitionPackKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D,
                                         0x01, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00};  // 13: kind, 14: status
inline constexpr UL kPrimerPackKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                      0x0D, 0x01, 0x02, 0x01, 0x01, 0x05, 0x01, 0x00};
inline constexpr UL kRandomIndexPackKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                           0x0D, 0x01, 0x02, 0x01, 0x01, 0x11, 0x01, 0x00};
inline constexpr UL kIndexSegmentKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01,
                                        0x0D, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00};
inline constexpr UL kFillKey = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x02,
                                0x03, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00};
// Header metadata sets: byte 14 names the set.
inline constexpr UL kLocalSetKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01,
                                    0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00};
// Essence elements: bytes 12..15 are the track number (item type, count, element type, number).
inline constexpr UL kEssenceElementKey = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01,
                                          0x0D, 0x01, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00};

enum PartitionKind : uint8_t { kHeaderPartition = 2, kBodyPartition = 3, kFooterPartition = 4 };

// Set types (byte 14 of a header metadata set key).
enum SetType : uint8_t {
  kSetSourceClip = 0x11,
  kSetTimecode = 0x14,
  kSetContentStorage = 0x18,
  kSetSequence = 0x0F,
  kSetEssenceContainerData = 0x23,
  kSetGenericPicture = 0x27,
  kSetCdci = 0x28,
  kSetRgba = 0x29,
  kSetPreface = 0x2F,
  kSetIdentification = 0x30,
  kSetMaterialPackage = 0x36,
  kSetSourcePackage = 0x37,
  kSetEventTrack = 0x39,
  kSetStaticTrack = 0x3A,
  kSetTimelineTrack = 0x3B,
  kSetGenericSound = 0x42,
  kSetMultipleDescriptor = 0x44,
  kSetAes3Descriptor = 0x47,
  kSetWaveDescriptor = 0x48,
  kSetMpeg2Video = 0x51,
  kSetJpeg2000Sub = 0x5A,
  kSetAvcSub = 0x6E,
};

// Item types of essence elements (byte 12 of the key).
enum ItemType : uint8_t {
  kItemCpSystem = 0x04,
  kItemCpPicture = 0x05,
  kItemCpSound = 0x06,
  kItemCpData = 0x07,
  kItemGcSystem = 0x14,
  kItemGcPicture = 0x15,
  kItemGcSound = 0x16,
  kItemGcData = 0x17,
  kItemGcCompound = 0x18,
};

// Static local tags used by the structural and descriptive sets.
enum LocalTag : uint16_t {
  kTagInstanceUid = 0x3C0A,
  kTagGenerationUid = 0x0102,
  kTagContentStorage = 0x3B03,
  kTagOperationalPattern = 0x3B09,
  kTagEssenceContainers = 0x3B0A,
  kTagPackages = 0x1901,
  kTagEssenceContainerData = 0x1902,
  kTagLinkedPackageUid = 0x2701,
  kTagIndexSid = 0x3F06,
  kTagBodySid = 0x3F07,
  kTagPackageUid = 0x4401,
  kTagPackageName = 0x4402,
  kTagTracks = 0x4403,
  kTagPackageModified = 0x4404,
  kTagPackageCreated = 0x4405,
  kTagDescriptor = 0x4701,
  kTagTrackId = 0x4801,
  kTagTrackNumber = 0x4804,
  kTagTrackSequence = 0x4803,
  kTagEditRate = 0x4B01,
  kTagOrigin = 0x4B02,
  kTagDataDefinition = 0x0201,
  kTagDuration = 0x0202,
  kTagStructuralComponents = 0x1001,
  kTagStartPosition = 0x1201,
  kTagSourcePackageId = 0x1101,
  kTagSourceTrackId = 0x1102,
  kTagLinkedTrackId = 0x3006,
  kTagSampleRate = 0x3001,
  kTagContainerDuration = 0x3002,
  kTagEssenceContainer = 0x3004,
  kTagCodec = 0x3005,
  kTagSubDescriptors = 0x3F01,
  kTagFrameLayout = 0x320C,
  kTagStoredWidth = 0x3203,
  kTagStoredHeight = 0x3202,
  kTagAspectRatio = 0x320E,
  kTagPictureCoding = 0x3201,
  kTagAudioSamplingRate = 0x3D03,
  kTagChannelCount = 0x3D07,
  kTagQuantizationBits = 0x3D01,
  kTagSoundCompression = 0x3D06,
  kTagBlockAlign = 0x3D0A,
  kTagAvgBps = 0x3D09,
  kTagLocked = 0x3D02,
  kTagIndexEditRate = 0x3F0B,
  kTagIndexStartPosition = 0x3F0C,
  kTagIndexDuration = 0x3F0D,
  kTagEditUnitByteCount = 0x3F05,
  kTagSliceCount = 0x3F08,
  kTagPosTableCount = 0x3F0E,
  kTagDeltaEntryArray = 0x3F09,
  kTagIndexEntryArray = 0x3F0A,
};

// Data definitions of tracks: bytes 8..12.
inline constexpr uint8_t kDataDefPicture[5] = {0x01, 0x03, 0x02, 0x02, 0x01};
inline constexpr uint8_t kDataDefSound[5] = {0x01, 0x03, 0x02, 0x02, 0x02};
inline constexpr UL kPictureDataDef = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01,
                                       0x01, 0x03, 0x02, 0x02, 0x01, 0x00, 0x00, 0x00};
inline constexpr UL kSoundDataDef = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01,
                                     0x01, 0x03, 0x02, 0x02, 0x02, 0x00, 0x00, 0x00};

// Generic container labels: bytes 8..12 = 0D 01 03 01 02, byte 13 the mapping.
enum ContainerMapping : uint8_t {
  kMapD10 = 0x01,
  kMapDv = 0x02,
  kMapMpegEs = 0x04,
  kMapAudio = 0x06,  // 14: 01 BWF frame, 02 BWF clip, 03 AES3 frame, 04 AES3 clip
  kMapJpeg2000 = 0x0C,
  kMapAvc = 0x10,
  kMapVc3 = 0x11,
  kMapMultiple = 0x7F,
};
inline constexpr uint8_t kGenericContainerPrefix[5] = {0x0D, 0x01, 0x03, 0x01, 0x02};

// Builds a generic container label for a mapping and its two last bytes.
UL ContainerLabel(uint8_t mapping, uint8_t b14, uint8_t b15);

}  // namespace mxf
