/*
 * Builds a table password, throwing when the crypto hook returns no context.
 */
#include "engine/storage/table_password.h"

#include "engine/util/database_error.h"
#include "engine/util/short_text.h"

namespace varsek {

// Members initialize in declaration order: the digest hashes the cut text, and the context comes
// from that digest.
TDataPassword::TDataPassword(const CryptoHooks& hooks, std::string_view text)
    : text_(CutShortText(text)),
      digest_(PasswordDigest(text_)),
      context_(hooks.ContextFor(digest_)) {
  if (!context_) throw EDatabaseError("The encryption hook made no context");
}

}  // namespace varsek
