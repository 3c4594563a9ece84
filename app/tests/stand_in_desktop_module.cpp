// Stands in for the desktop program's module in the loader's tests: says where it was loaded from
// and what it was given, and ends with a status of its own.
#include <cstdio>

#include <dlfcn.h>

#include "app/desktop_module.hpp"

extern "C" int vandrelle_run_desktop(int argc, char** argv) {
  Dl_info self{};
  ::dladdr(reinterpret_cast<void*>(&vandrelle_run_desktop), &self);
  std::printf("stand-in desktop from %s:", self.dli_fname ? self.dli_fname : "?");
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  std::fflush(stdout);
  return 7;
}
