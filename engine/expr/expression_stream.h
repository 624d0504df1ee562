// The serialized expression tree: how a tree travels on the wire (a client's filter in
// REQUEST_ADDEXPRFILTER, the expressions of field descriptors a server sends).
//
// The tree is one contiguous buffer of node records in pre-order: a node, its left subtree,
// its right subtree, then each argument's subtree. Every field of a record is a 32-bit
// little-endian length followed by that many bytes; per node, in order:
//   TokenText; TokenKind (1); OperatorCode (1); OptimizeLevel (1); ColumnName; FieldNumber (2);
//   ValueSize (4); Value (ValueSize bytes); IsNull (1); PartialLength (4); CaseInsensitive (1);
//   the spare flag (1); DataType (1); SubType (1); Scale (1); offset of the left child (4);
//   offset of the right child (4); number of arguments (4); offset of the first argument (4).
// Offsets count from the start of the buffer, 0 meaning absent; the arguments follow one
// another. TableQualifier and the references (source table, sub-query, parent) are not
// written.
//
// Peers of version 40500 or older number the kinds differently (4 as 12, 5 as 4, 6 as 5, 7 as
// 6, 8 as 10); the writer renumbers for them and the reader maps back.
//
// The reader trusts nothing: every length and offset is checked against the buffer, every
// record must stand exactly where the pre-order places it (so no node is read twice), and
// every node must have the shape of its kind and code (operands present, argument counts,
// CASE lists, constant values as long as their type needs), the tree within the limits of
// expression_token.h. Code that works on a tree read this way can rely on its shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/expr/expression_token.h"

namespace varsek {

// Bytes of length prefixes in every node record (19 fields of 4 bytes).
inline constexpr size_t kTreeNodePrefixBytes = 76;
// The last peer version that uses the old kind numbers.
inline constexpr uint32_t kLastLegacyTreeKindVersion = 40500;

inline constexpr bool UsesLegacyTreeKinds(uint32_t peer_version) {
  return peer_version <= kLastLegacyTreeKindVersion;
}

// Writes the tree. Empty argument slots are left out (no tree the parser or the reader makes
// has one).
std::vector<uint8_t> WriteExpressionTree(const TExpToken& root, bool legacy_kinds);

// Reads a tree that fills the whole buffer. Returns the tree, or none with the byte offset of
// the first fault in error_offset.
std::unique_ptr<TExpToken> ReadExpressionTree(std::span<const uint8_t> data, bool legacy_kinds,
                                              size_t& error_offset);

// True when the node has the shape its kind and code require (children present or absent,
// argument count, a constant's value long enough for its type). Children are not examined.
bool HasValidShape(const TExpToken& node);

}  // namespace varsek
