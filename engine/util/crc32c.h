// CRC-32C (the Castagnoli polynomial, reflected, as iSCSI and ext4 use it): a checksum that
// catches a torn or stale run of bytes as well as any 32-bit CRC, and that x86-64 processors
// compute eight bytes per instruction. Where that instruction is missing, a table does it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varsek {

// The CRC-32C of `count` bytes appended to bytes whose CRC-32C is `crc` (0 for none): so that
// Crc32c(Crc32c(0, a, n), b, m) is the checksum of a followed by b.
uint32_t Crc32c(uint32_t crc, const void* bytes, size_t count);

// The same by the table alone, whatever the processor: for the tests.
uint32_t Crc32cByTable(uint32_t crc, const void* bytes, size_t count);

}  // namespace varsek
