// Finds and loads the desktop program's module. Only desktop mode comes here, so the daemon and the
// clipboard helper start without mapping the window toolkit's web engine and its closure.
#include <system_error>

#include <dlfcn.h>

#include "app/desktop_module.hpp"
#include "base/program_module.hpp"

namespace vandrelle::app {

namespace fs = std::filesystem;

std::vector<fs::path> desktop_module_places(const fs::path& executable) {
  return base::program_module_places(executable, kDesktopModuleName);
}

int run_desktop_module(int argc, char** argv, std::string& why) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    why = "vandrelle: cannot find the program's own file to load the desktop program: " + ec.message();
    return 1;
  }
  const auto places = desktop_module_places(exe);
  for (const fs::path& place : places) {
    if (!fs::exists(place, ec)) continue;
    // Bound at once, so a library the module needs that is missing is said here, not at a later call.
    void* module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* error = ::dlerror();
      why = "vandrelle: cannot load the desktop program (" + place.string() +
            "): " + (error ? error : "unknown error");
      return 1;
    }
    auto* run = reinterpret_cast<decltype(&vandrelle_run_desktop)>(::dlsym(module, kDesktopEntryName));
    if (run == nullptr) {
      why = "vandrelle: " + place.string() + " is not this version's desktop program (no " +
            kDesktopEntryName + ")";
      return 1;
    }
    return run(argc, argv);
  }
  why = "vandrelle: the desktop program is not installed: no " + std::string(kDesktopModuleName) + " in " +
        places[0].parent_path().string() + " or " + places[1].parent_path().lexically_normal().string() +
        " (the backend daemon runs without it: vandrelle --mode daemon)";
  return 1;
}

}  // namespace vandrelle::app
