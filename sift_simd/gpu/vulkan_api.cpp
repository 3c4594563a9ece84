/*
 * Opens the Vulkan loader at run time and fills a table of function pointers in two stages.
 * load_vulkan resolves the entry point and the functions that need no instance;
 * load_instance_functions resolves the rest, and must wait until the caller has created a
 * VkInstance. The library handle and the text of a failed open are shared by the whole process,
 * while each caller gets its own copy of the table.
 */
#include "sift_simd/gpu/vulkan_api.hpp"

#include <mutex>

#include <dlfcn.h>
#include <fmt/format.h>

namespace sift_simd::gpu {

// The debug functions do not count towards the result and may stay null, so callers test them
// before use.
bool VulkanApi::load_instance_functions(VkInstance instance) {
  bool ok = true;
// Every name is looked up even after one has failed; ok only remembers whether a required one was
// missing.
#define SIFT_VK_LOAD(name)                                                     \
  name = reinterpret_cast<PFN_##name>(vkGetInstanceProcAddr(instance, #name)); \
  ok = ok && name != nullptr;
  SIFT_VK_INSTANCE_FUNCTIONS(SIFT_VK_LOAD)
#undef SIFT_VK_LOAD
#define SIFT_VK_LOAD_OPTIONAL(name) \
  name = reinterpret_cast<PFN_##name>(vkGetInstanceProcAddr(instance, #name));
  SIFT_VK_DEBUG_FUNCTIONS(SIFT_VK_LOAD_OPTIONAL)
#undef SIFT_VK_LOAD_OPTIONAL
  return ok;
}

std::expected<VulkanApi, GpuError> load_vulkan() {
  // The handle is kept for the process: drivers start threads that outlive any one context.
  static void* handle = nullptr;
  static std::string open_error;
  static std::once_flag once;
  // A failed open is remembered as well: later calls find the null handle and return the same text
  // without trying again.
  std::call_once(once, [] {
    handle = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      open_error = fmt::format("cannot load libvulkan.so.1: {}", why != nullptr ? why : "unknown error");
    }
  });
  if (handle == nullptr) return std::unexpected(GpuError::no_device(open_error));
  VulkanApi api;
  api.vkGetInstanceProcAddr =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(handle, "vkGetInstanceProcAddr"));
  if (api.vkGetInstanceProcAddr == nullptr)
    return std::unexpected(GpuError::no_device("libvulkan.so.1 has no vkGetInstanceProcAddr"));
#define SIFT_VK_LOAD_GLOBAL(name) \
  api.name = reinterpret_cast<PFN_##name>(api.vkGetInstanceProcAddr(VK_NULL_HANDLE, #name));
  SIFT_VK_GLOBAL_FUNCTIONS(SIFT_VK_LOAD_GLOBAL)
#undef SIFT_VK_LOAD_GLOBAL
  if (api.vkCreateInstance == nullptr || api.vkEnumerateInstanceExtensionProperties == nullptr)
    return std::unexpected(GpuError::no_device("libvulkan.so.1 lacks the instance functions"));
  return api;
}

std::string vk_result_name(VkResult result) {
  switch (result) {
#define SIFT_VK_CASE(name) \
  case name:               \
    return #name;
    SIFT_VK_CASE(VK_SUCCESS)
    SIFT_VK_CASE(VK_NOT_READY)
    SIFT_VK_CASE(VK_TIMEOUT)
    SIFT_VK_CASE(VK_INCOMPLETE)
    SIFT_VK_CASE(VK_ERROR_OUT_OF_HOST_MEMORY)
    SIFT_VK_CASE(VK_ERROR_OUT_OF_DEVICE_MEMORY)
    SIFT_VK_CASE(VK_ERROR_INITIALIZATION_FAILED)
    SIFT_VK_CASE(VK_ERROR_DEVICE_LOST)
    SIFT_VK_CASE(VK_ERROR_MEMORY_MAP_FAILED)
    SIFT_VK_CASE(VK_ERROR_LAYER_NOT_PRESENT)
    SIFT_VK_CASE(VK_ERROR_EXTENSION_NOT_PRESENT)
    SIFT_VK_CASE(VK_ERROR_FEATURE_NOT_PRESENT)
    SIFT_VK_CASE(VK_ERROR_INCOMPATIBLE_DRIVER)
    SIFT_VK_CASE(VK_ERROR_TOO_MANY_OBJECTS)
    SIFT_VK_CASE(VK_ERROR_FORMAT_NOT_SUPPORTED)
    SIFT_VK_CASE(VK_ERROR_FRAGMENTED_POOL)
    SIFT_VK_CASE(VK_ERROR_OUT_OF_POOL_MEMORY)
    SIFT_VK_CASE(VK_ERROR_INVALID_SHADER_NV)
#undef SIFT_VK_CASE
    default:
      // A code outside the list comes out as its number: VK_EVENT_SET, which is 3, gives "VkResult
      // 3".
      return fmt::format("VkResult {}", static_cast<int>(result));
  }
}

}  // namespace sift_simd::gpu
