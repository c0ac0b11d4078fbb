// pivane: the companion app on the command line.
#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "usage: pivane COMMAND ...\n");
  return 2;
}
