// A small demonstration of what the engine offers so far; replaced by the harness later.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("VARSEK engine demo, database directory %s\n", argc > 1 ? argv[1] : ".");
  return 0;
}
