#pragma once
// The Vulkan entry points the GPU path uses, taken at run time: libvulkan.so.1 is opened with
// dlopen and every function comes from vkGetInstanceProcAddr, so the executable does not link
// the loader and a machine without it simply has no adapter.

#include <expected>
#include <string>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include "sift_simd/gpu_error.hpp"

namespace sift_simd::gpu {

#define SIFT_VK_GLOBAL_FUNCTIONS(X) \
  X(vkCreateInstance)               \
  X(vkEnumerateInstanceExtensionProperties)

#define SIFT_VK_INSTANCE_FUNCTIONS(X)         \
  X(vkDestroyInstance)                        \
  X(vkEnumeratePhysicalDevices)               \
  X(vkGetPhysicalDeviceProperties)            \
  X(vkGetPhysicalDeviceProperties2)           \
  X(vkGetPhysicalDeviceQueueFamilyProperties) \
  X(vkGetPhysicalDeviceMemoryProperties)      \
  X(vkCreateDevice)                           \
  X(vkDestroyDevice)                          \
  X(vkGetDeviceQueue)                         \
  X(vkCreateBuffer)                           \
  X(vkDestroyBuffer)                          \
  X(vkGetBufferMemoryRequirements)            \
  X(vkAllocateMemory)                         \
  X(vkFreeMemory)                             \
  X(vkBindBufferMemory)                       \
  X(vkMapMemory)                              \
  X(vkUnmapMemory)                            \
  X(vkInvalidateMappedMemoryRanges)           \
  X(vkFlushMappedMemoryRanges)                \
  X(vkCreateShaderModule)                     \
  X(vkDestroyShaderModule)                    \
  X(vkCreateDescriptorSetLayout)              \
  X(vkDestroyDescriptorSetLayout)             \
  X(vkCreatePipelineLayout)                   \
  X(vkDestroyPipelineLayout)                  \
  X(vkCreateComputePipelines)                 \
  X(vkDestroyPipeline)                        \
  X(vkCreateDescriptorPool)                   \
  X(vkDestroyDescriptorPool)                  \
  X(vkAllocateDescriptorSets)                 \
  X(vkUpdateDescriptorSets)                   \
  X(vkCreateCommandPool)                      \
  X(vkDestroyCommandPool)                     \
  X(vkAllocateCommandBuffers)                 \
  X(vkResetCommandBuffer)                     \
  X(vkBeginCommandBuffer)                     \
  X(vkEndCommandBuffer)                       \
  X(vkCmdBindPipeline)                        \
  X(vkCmdBindDescriptorSets)                  \
  X(vkCmdDispatch)                            \
  X(vkCmdCopyBuffer)                          \
  X(vkCmdPipelineBarrier)                     \
  X(vkCreateFence)                            \
  X(vkDestroyFence)                           \
  X(vkResetFences)                            \
  X(vkWaitForFences)                          \
  X(vkQueueSubmit)                            \
  X(vkDeviceWaitIdle)

// Present only when the instance has VK_EXT_debug_utils (the validation layer brings it).
#define SIFT_VK_DEBUG_FUNCTIONS(X)  \
  X(vkCreateDebugUtilsMessengerEXT) \
  X(vkDestroyDebugUtilsMessengerEXT)

struct VulkanApi {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
#define SIFT_VK_MEMBER(name) PFN_##name name = nullptr;
  SIFT_VK_GLOBAL_FUNCTIONS(SIFT_VK_MEMBER)
  SIFT_VK_INSTANCE_FUNCTIONS(SIFT_VK_MEMBER)
  SIFT_VK_DEBUG_FUNCTIONS(SIFT_VK_MEMBER)
#undef SIFT_VK_MEMBER

  // Fills the instance and debug functions once the instance exists; false when a required one
  // is missing.
  bool load_instance_functions(VkInstance instance);
};

// The global functions of the process's loader, opened once and never closed; NoDevice when
// libvulkan.so.1 or its entry point is missing.
std::expected<VulkanApi, GpuError> load_vulkan();

// A zeroed Vulkan record of type T with its structure type set.
template <class T>
T vk_struct(VkStructureType type) {
  T value{};
  value.sType = type;
  return value;
}

// "VK_ERROR_DEVICE_LOST" and the like, for error texts.
std::string vk_result_name(VkResult result);

}  // namespace sift_simd::gpu
