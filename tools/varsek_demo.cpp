// A small tour of what the engine offers so far, run on a fresh database directory: the engine
// object and a session, a file written through the file layer, a compressed copy restored byte
// for byte, and an encrypted buffer. The test harness replaces this program as the main job.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/storage/engine_file.h"
#include "platform/paths.h"

using namespace varsek;

int main(int argc, char** argv) {
  std::string directory = platform::FromOsPath(argc > 1 ? argv[1] : ".");
  if (directory.empty() || directory.back() != '\\') directory += '\\';
  try {
    TDataEngine engine;
    engine.Startup("varsek.lck");
    TDataSession* session = engine.CreateSession();
    session->AddPassword("secret");
    std::printf("VARSEK engine started: %zu locales, largest table file %lld bytes\n",
                engine.Locales().size(), static_cast<long long>(engine.MaxTableFileSize()));

    // A file of 200000 bytes of text-like content through the file layer.
    std::vector<uint8_t> content(200000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = "vorgang memo line "[i % 18];
    TEngineFile original(engine, directory + "demo.dat");
    original.Create();
    original.WriteBuffer(content.data(), content.size());

    // A compressed copy, and the copy restored into a third file.
    auto progress = [](const std::string& name, int32_t percent) {
      std::printf("  %s: %d%%\n", name.c_str(), percent);
    };
    original.CopyToFile(directory + "demo.cpy", 6, 50, progress);
    TEngineFile restored(engine, directory + "demo.res");
    restored.Create();
    restored.CopyFromFile(directory + "demo.cpy", 50, progress);

    TEngineFile copy(engine, directory + "demo.cpy");
    copy.Open();
    std::vector<uint8_t> check(content.size());
    restored.Seek(0, 0);
    restored.ReadBuffer(check.data(), check.size());
    std::printf("copy: %lld bytes compressed from %lld, restored %s\n",
                static_cast<long long>(copy.FileSize()), static_cast<long long>(restored.FileSize()),
                check == content ? "byte for byte" : "WITH DIFFERENCES");

    // A buffer enciphered under the session's password and deciphered again.
    const TDataPassword& password = *session->ActivePasswords().front();
    uint8_t block[20];
    std::memcpy(block, "twenty bytes of text", sizeof block);
    engine.EncryptBuffer(password.Context(), block, sizeof block);
    bool changed = std::memcmp(block, "twenty bytes of text", 16) != 0;
    engine.DecryptBuffer(password.Context(), block, sizeof block);
    std::printf("encryption: %s\n", changed && std::memcmp(block, "twenty bytes of text", 20) == 0
                                        ? "round trip ok" : "FAILED");
    engine.Shutdown();
    return check == content ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
}
