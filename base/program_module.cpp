/*
 * Turns a module's file name into a function address by reading where the running executable lies,
 * trying the two candidate paths in order and looking the symbol up in the first file that exists.
 */
#include "base/program_module.hpp"

#include <system_error>

#include <dlfcn.h>

namespace vandrelle::base {

namespace fs = std::filesystem;

// Pure path arithmetic, the disk is not asked: /opt/v/bin/vandrelle with m.so gives
// /opt/v/bin/m.so, then /opt/v/lib/vandrelle/m.so.
std::vector<fs::path> program_module_places(const fs::path& executable, std::string_view name) {
  const fs::path folder = executable.parent_path();
  return {folder / name, folder.parent_path() / "lib" / "vandrelle" / name};
}

std::expected<void*, ModuleError> open_program_module(std::string_view name, const char* entry) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ModuleError{"cannot find the program's own file: " + ec.message()});
  const auto places = program_module_places(exe, name);
  for (const fs::path& place : places) {
    // Only an absent file leads on to the next place; one that exists but fails to load ends the
    // search with its error.
    if (!fs::exists(place, ec)) continue;
    // Bound at once, so a library the module needs that is missing is said here, not at a later call.
    void* module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* error = ::dlerror();
      return std::unexpected(
          ModuleError{"cannot load " + place.string() + ": " + (error ? error : "unknown error")});
    }
    void* address = ::dlsym(module, entry);
    if (address == nullptr) return std::unexpected(ModuleError{place.string() + " has no " + entry});
    return address;
  }
  // Both folders are named by index, so this relies on at least two places.
  return std::unexpected(ModuleError{"no " + std::string(name) + " in " + places[0].parent_path().string() +
                                     " or " + places[1].parent_path().lexically_normal().string()});
}

}  // namespace vandrelle::base
