// The snapshot image: one CDisplaySetup as little-endian bytes (header, section table, records,
// and each display path followed by its tagged parts). There is no magic number and no version:
// the element sizes in the section table are the image's only format check.
#pragma once

#include <cstdint>

#include "engine/DisplaySetup.h"

constexpr uint32_t kSnapshotHeaderSize = 352;
constexpr uint32_t kSnapshotTableSize = 48; // six {u32 count, u32 element size}
constexpr uint32_t kSnapshotFixedSize = kSnapshotHeaderSize + kSnapshotTableSize;

// Tags in front of the parts of a stored path.
constexpr uint32_t kSnapshotTagTargets = 24;
constexpr uint32_t kSnapshotTagDetails = 128;
constexpr uint32_t kSnapshotTagSourceMode = 32;
constexpr uint32_t kSnapshotTagAdapterId = 8;

// Bytes of the image of setup (the sections whose bit is set). Saturates at 0xFFFFFFFF.
uint32_t GetSnapshotSize(const CDisplaySetup& setup);

// Writes the image from *cursor up to end; the cursor ends after the last byte written.
// False when there is no cursor or a piece does not fit (the bytes written so far stay).
bool WriteSnapshot(const CDisplaySetup& setup, uint8_t** cursor, const uint8_t* end);

// Parses an image: setup is emptied first, then filled section by section; the cursor ends after
// the last byte read. False at the first fault (short data, wrong element size, wrong tag, no
// memory): sections read before it stay valid, the failing one keeps its bit clear.
bool ReadSnapshot(CDisplaySetup& setup, const uint8_t** cursor, const uint8_t* end);
