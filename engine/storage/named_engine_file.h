// An engine file that messages may name by the file's name alone: a server's client is told a
// file it named (an import, an export, a backup) without the server's directory.
#pragma once

#include <string>
#include <string_view>

#include "engine/storage/engine_file.h"

namespace varsek {

class TNamedEngineFile : public TEngineFile {
 public:
  // name_only: messages give the part after the last path delimiter.
  TNamedEngineFile(TStorageEngine& engine, std::string_view file_name, bool name_only)
      : TEngineFile(engine, file_name) {
    if (!name_only) return;
    const size_t delimiter = file_name.find_last_of("\\/");
    display_name_ = std::string(
        delimiter == std::string_view::npos ? file_name : file_name.substr(delimiter + 1));
  }
  std::string GetDisplayName() const override {
    return display_name_.empty() ? TEngineFile::GetDisplayName() : display_name_;
  }

 private:
  std::string display_name_;
};

}  // namespace varsek
