#pragma once
// The Vulkan side of the GPU path: the instance with its adapters, one logical device with the
// nine compute pipelines, and the slots that run pass lists on it.
//
// Device errors (validation errors reported by the debug messenger, a lost device, a failed
// submission) go into the device's error cell, which is filled once and never emptied; every
// later check of the device then fails with DeviceFault, "Vulkan: " and the stored text.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sift_simd/gpu/gpu_plan.hpp"
#include "sift_simd/gpu/gpu_run.hpp"
#include "sift_simd/gpu/vulkan_api.hpp"

namespace sift_simd::gpu {

// The first error a device met. Thread-safe.
class ErrorCell {
 public:
  // Keeps `text` unless an error is stored already.
  void store(std::string text);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> error_;  // GUARDED_BY(mu_)
};

enum class DeviceType : std::uint8_t { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };
std::string_view device_type_name(DeviceType type);

// What adapter choice needs to know of one physical device.
struct AdapterInfo {
  VkPhysicalDevice handle = VK_NULL_HANDLE;
  std::string name;
  DeviceType type = DeviceType::Other;
  std::string description;  // "{name} (Vulkan, {type})"
  bool compute_ok = false;  // a compute queue and the kernels' limits
  std::uint32_t queue_family = 0;
};

// One Vulkan instance; owns the debug messenger when the instance offers it.
class VulkanInstance {
 public:
  // The loader opened, an instance created; NoDevice or the failed call otherwise.
  static std::expected<std::shared_ptr<VulkanInstance>, GpuError> create();
  ~VulkanInstance();
  VulkanInstance(const VulkanInstance&) = delete;
  VulkanInstance& operator=(const VulkanInstance&) = delete;

  std::vector<AdapterInfo> adapters() const;
  const VulkanApi& api() const { return api_; }
  VkInstance handle() const { return instance_; }
  // Validation errors reported from now on go to `cell` (the device being set up or in use).
  void route_errors_to(std::shared_ptr<ErrorCell> cell);
  std::shared_ptr<ErrorCell> error_cell() const;

 private:
  VulkanInstance() = default;
  static VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                   VkDebugUtilsMessageTypeFlagsEXT types,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                   void* self);
  VulkanApi api_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
  std::vector<std::string> loaded_before_;  // shared objects loaded before the loader ran
  mutable std::mutex mu_;
  std::shared_ptr<ErrorCell> cell_;  // GUARDED_BY(mu_)
};

// A logical device with the pipelines; shared by the context and its slots. Thread-safe: the
// queue is used under a lock, everything else is immutable after creation.
class VulkanDevice : public std::enable_shared_from_this<VulkanDevice> {
 public:
  // "cannot create device: {}" or "cannot compile kernels: {}" on failure, of the inner kind.
  static std::expected<std::shared_ptr<VulkanDevice>, GpuError> create(
      std::shared_ptr<VulkanInstance> instance, const AdapterInfo& adapter);
  ~VulkanDevice();
  VulkanDevice(const VulkanDevice&) = delete;
  VulkanDevice& operator=(const VulkanDevice&) = delete;

  const std::string& description() const { return description_; }
  const DeviceLimits& limits() const { return limits_; }
  std::uint32_t params_stride() const { return params_stride_; }
  // DeviceFault "Vulkan: {stored error}" once the cell holds an error.
  std::expected<void, GpuError> check_device_error() const;
  // The device's error cell: the debug messenger and failed calls fill it (tests too).
  ErrorCell& errors() const { return *errors_; }
  // A slot with the ten buffers at their first sizes, or the device's error.
  std::expected<std::unique_ptr<GpuSlotOps>, GpuError> create_slot();

 private:
  friend class VulkanSlot;
  VulkanDevice() = default;
  std::expected<void, GpuError> build_pipelines();
  std::expected<VkPipeline, GpuError> create_pipeline(std::uint32_t kernel) const;
  // The pipeline of a pass's kernel; the probe's is created on first use.
  std::expected<VkPipeline, GpuError> pipeline_of(KernelId kernel);
  // Records the failure of a call on the device in the error cell ("device lost (Unknown): ..."
  // for a lost device) and returns it as the device's fault.
  GpuError device_failure(std::string_view what, VkResult result) const;

  std::shared_ptr<VulkanInstance> instance_;
  const VulkanApi* api_ = nullptr;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  std::uint32_t queue_family_ = 0;
  mutable std::mutex queue_mu_;  // vkQueueSubmit needs the queue to itself
  VkPhysicalDeviceMemoryProperties memory_{};
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  std::vector<VkPipeline> pipelines_;  // by kernel id
  std::mutex probe_mu_;
  VkPipeline probe_ = VK_NULL_HANDLE;  // GUARDED_BY(probe_mu_)
  std::string description_;
  DeviceLimits limits_;
  std::uint32_t params_stride_ = 256;
  std::shared_ptr<ErrorCell> errors_;
};

}  // namespace sift_simd::gpu
