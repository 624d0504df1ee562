/*
 * Turns a failed compression hook into an engine error raised through the engine's single raising
 * routine. Compression failures raise VARSEK_COMPRESS, and decompression failures raise
 * VARSEK_UNCOMPRESS.
 */
#include "engine/storage/storage_engine.h"

#include "engine/util/error_codes.h"

namespace varsek {

void TStorageEngine::Compress(const uint8_t* in, size_t in_length, uint8_t level,
                              std::vector<uint8_t>& out) {
  if (!Compression.Compress(in, in_length, level, out)) RaiseEngineError(VARSEK_COMPRESS);
}

void TStorageEngine::Decompress(const uint8_t* in, size_t in_length, std::vector<uint8_t>& out,
                                size_t out_limit) {
  // out_limit is passed straight to the hook, so the hook alone decides what exceeding it means.
  if (!Compression.Decompress(in, in_length, out, out_limit)) RaiseEngineError(VARSEK_UNCOMPRESS);
}

}  // namespace varsek
