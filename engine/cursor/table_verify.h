// Verification and repair of the table a closed cursor names, opened exclusively for the pass.
// The cursor's RepairTable forwards here.
#pragma once

namespace varsek {

class TDataCursor;

class TTableVerifier {
 public:
  explicit TTableVerifier(TDataCursor& cursor) : cursor_(cursor) {}

  // Verifies (verify_only) or repairs what the pass finds; true when nothing was wrong.
  bool RepairTable(bool verify_only, bool force_index_rebuild);

 private:
  TDataCursor& cursor_;
};

}  // namespace varsek
