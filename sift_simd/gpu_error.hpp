#pragma once
// `GpuError`: every failure of the GPU path, from loading Vulkan to a run on a slot. The text is
// what the log and the status line show; the kind is what code decides on (whether the GPU stays
// on, whether a call's result is known).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace sift_simd {

struct GpuError {
  enum class Kind : std::uint8_t {
    NoDevice,       // no loader, no instance, or no adapter that passed the self-test
    VulkanCall,     // a Vulkan call failed; `vk_result` holds what it returned
    DeviceFault,    // the device reported an error (a validation message, a lost device)
    KernelRefused,  // a kernel's shader module or pipeline was not accepted
    BeyondLimits,   // the image, a buffer or a dispatch exceeds the device's limits
    Disabled,       // the GPU was switched off after a run-time failure
  };

  Kind kind = Kind::NoDevice;
  std::string text;
  std::int32_t vk_result = 0;  // a VkResult; 0 (VK_SUCCESS) when no call failed

  static GpuError no_device(std::string text) { return {Kind::NoDevice, std::move(text)}; }
  static GpuError vulkan_call(std::int32_t result, std::string text) {
    return {Kind::VulkanCall, std::move(text), result};
  }
  static GpuError device_fault(std::string text) { return {Kind::DeviceFault, std::move(text)}; }
  static GpuError kernel_refused(std::int32_t result, std::string text) {
    return {Kind::KernelRefused, std::move(text), result};
  }
  static GpuError beyond_limits(std::string text) { return {Kind::BeyondLimits, std::move(text)}; }
  static GpuError disabled(std::string text) { return {Kind::Disabled, std::move(text)}; }

  friend bool operator==(const GpuError&, const GpuError&) = default;

  // Only a request beyond the device's limits leaves the GPU on: that image alone goes to the CPU.
  bool disables_gpu() const { return kind != Kind::BeyondLimits; }

  // The same failure seen from a wider step: `prefix` goes before the text, the kind stays.
  GpuError within(std::string_view prefix) const {
    GpuError wider = *this;
    wider.text.insert(0, prefix);
    return wider;
  }
};

}  // namespace sift_simd
