/*
 * Brings Vulkan up from the loader to ready compute pipelines and carries driver errors back to
 * the callers. A VulkanInstance is created first and lists the adapters; VulkanDevice::create then
 * takes one of them, opens a device with a single queue, derives the limits and builds the kernels
 * on one shared pipeline layout. Validation errors arrive through a callback and land in the
 * ErrorCell of the device created last on that instance, where later checks find them. The
 * destructors skip null handles, so a creation that stops halfway can simply drop its object.
 */
#include "sift_simd/gpu/vulkan_device.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <dlfcn.h>
#include <fmt/format.h>
#include <link.h>

#include "sift_simd/backend/log.hpp"
#include "sift_simd/gpu/kernel_binaries.hpp"

namespace sift_simd::gpu {
namespace {

// One of these is the uniform buffer and the other eight are storage buffers, which is why
// adapters() asks for at least eight storage buffers per stage.
constexpr std::uint32_t kBindings = 9;
constexpr std::uint64_t kParamsBytes = sizeof(Params);

// Rounds up to a multiple of `to`, which must not be 0. For 100 and 64 it computes 163 / 64 = 2
// and returns 128; a value of 128 stays 128.
std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

std::vector<std::string> loaded_objects() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        // The main program is reported with an empty name, which could not be passed to dlopen as
        // a library, so it is left out.
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        // Any other value would end the walk at this object.
        return 0;
      },
      &names);
  // keep_loaded_since searches such a list with binary_search, which needs it sorted.
  std::sort(names.begin(), names.end());
  return names;
}

// The drivers the loader opened for an instance stay loaded for the process's life. Destroying
// the last instance would unload them, and the next context would load and set them up again
// (Mesa's CPU device rebuilds its compiler state), while the process-wide state they keep would
// be stranded. Taken before the instance goes, while the loader still holds them.
void keep_loaded_since(const std::vector<std::string>& before) {
  // RTLD_NOLOAD finds only objects that are already in the process, so nothing new is loaded, and
  // RTLD_NODELETE makes them stay. The returned handle is dropped on purpose: its reference is not
  // given back.
  for (const std::string& name : loaded_objects())
    if (!std::binary_search(before.begin(), before.end(), name))
      ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

DeviceType device_type_of(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return DeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return DeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return DeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return DeviceType::Cpu;
    default:
      return DeviceType::Other;
  }
}

constexpr std::uint32_t kParamsBinding = 2;

}  // namespace

// ---------------------------------------------------------------------------------------------

void ErrorCell::store(std::string text) {
  std::lock_guard lock(mu_);
  // The first error wins, because later ones are often only its consequences. A stored text is not
  // replaced, so the device's later checks keep reporting it.
  if (!error_) error_ = std::move(text);
}

std::optional<std::string> ErrorCell::get() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can use the text after the lock is gone.
  return error_;
}

std::string_view device_type_name(DeviceType type) {
  switch (type) {
    case DeviceType::IntegratedGpu:
      return "IntegratedGpu";
    case DeviceType::DiscreteGpu:
      return "DiscreteGpu";
    case DeviceType::VirtualGpu:
      return "VirtualGpu";
    case DeviceType::Cpu:
      return "Cpu";
    case DeviceType::Other:
      break;
  }
  return "Other";
}

// ---------------------------------------------------------------------------------------------

std::expected<std::shared_ptr<VulkanInstance>, GpuError> VulkanInstance::create() {
  // Must be taken before the loader is opened: that call and the creation of the instance bring in
  // new libraries, and the destructor pins whatever is not on this list.
  std::vector<std::string> before = loaded_objects();
  auto api = load_vulkan();
  if (!api) return std::unexpected(std::move(api.error()));
  std::shared_ptr<VulkanInstance> self(new VulkanInstance());
  self->api_ = *api;
  self->loaded_before_ = std::move(before);
  const VulkanApi& vk = self->api_;

  std::uint32_t count = 0;
  // The first call gets the count and the second fills the list. If nothing is reported, count
  // stays 0 and the instance is created without the debug extension.
  vk.vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> extensions(count);
  vk.vkEnumerateInstanceExtensionProperties(nullptr, &count, extensions.data());
  // Asked for only when it is listed, since vkCreateInstance refuses an extension it does not
  // know.
  const bool debug_utils =
      std::any_of(extensions.begin(), extensions.end(), [](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) == 0;
      });
  const char* enabled[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};

  auto app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pApplicationName = "vandrelle";
  app.pEngineName = "sift_simd";
  // vkGetPhysicalDeviceProperties2 is loaded by its core name, which exists from Vulkan 1.1 on;
  // adapters() rejects devices below that version for the same reason.
  app.apiVersion = VK_API_VERSION_1_1;
  auto info = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  info.pApplicationInfo = &app;
  // With a count of 0 Vulkan ignores the name array, so the array can be passed either way.
  info.enabledExtensionCount = debug_utils ? 1 : 0;
  info.ppEnabledExtensionNames = enabled;
  if (VkResult r = vk.vkCreateInstance(&info, nullptr, &self->instance_); r != VK_SUCCESS)
    return std::unexpected(
        GpuError::vulkan_call(r, fmt::format("cannot create a Vulkan instance: {}", vk_result_name(r))));
  if (!self->api_.load_instance_functions(self->instance_))
    return std::unexpected(GpuError::no_device("the Vulkan instance lacks a function the GPU path needs"));

  if (debug_utils && self->api_.vkCreateDebugUtilsMessengerEXT != nullptr) {
    auto m = vk_struct<VkDebugUtilsMessengerCreateInfoEXT>(
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    m.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    m.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                    VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                    VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    m.pfnUserCallback = &VulkanInstance::on_message;
    // A raw pointer to this object. It stays valid for the callback because the destructor removes
    // the messenger before the object goes.
    m.pUserData = self.get();
    self->api_.vkCreateDebugUtilsMessengerEXT(self->instance_, &m, nullptr, &self->messenger_);
  }
  return self;
}

VulkanInstance::~VulkanInstance() {
  // The messenger belongs to the instance and must go first; vkDestroyInstance comes last, after
  // the libraries are pinned.
  if (messenger_ != VK_NULL_HANDLE) api_.vkDestroyDebugUtilsMessengerEXT(instance_, messenger_, nullptr);
  if (instance_ != VK_NULL_HANDLE) {
    keep_loaded_since(loaded_before_);
    api_.vkDestroyInstance(instance_, nullptr);
  }
}

VKAPI_ATTR VkBool32 VKAPI_CALL VulkanInstance::on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                          VkDebugUtilsMessageTypeFlagsEXT /*types*/,
                                                          const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                          void* self) {
  const std::string text = data != nullptr && data->pMessage != nullptr ? data->pMessage : "(no message)";
  backend::log_line(backend::LogLevel::warning, fmt::format("Vulkan validation: {}", text));
  // Warnings are only logged. An error is also stored, which makes the next check of the device
  // fail even if the Vulkan call itself reported success.
  if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0)
    if (auto cell = static_cast<VulkanInstance*>(self)->error_cell()) cell->store(text);
  // Lets the call that triggered the message go on; VK_TRUE would ask the layer to abort it.
  return VK_FALSE;
}

void VulkanInstance::route_errors_to(std::shared_ptr<ErrorCell> cell) {
  std::lock_guard lock(mu_);
  // There is one target at a time: creating a second device on the same instance sends later
  // messages to its cell and no longer to the first one's.
  cell_ = std::move(cell);
}

std::shared_ptr<ErrorCell> VulkanInstance::error_cell() const {
  std::lock_guard lock(mu_);
  // The callback may run on any thread that calls Vulkan. The shared pointer it gets keeps the
  // cell alive even if the route changes before it stores.
  return cell_;
}

std::vector<AdapterInfo> VulkanInstance::adapters() const {
  std::uint32_t count = 0;
  api_.vkEnumeratePhysicalDevices(instance_, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  api_.vkEnumeratePhysicalDevices(instance_, &count, devices.data());
  // The second call may report fewer devices than the first; this cuts off the entries it did not
  // fill.
  devices.resize(count);
  std::vector<AdapterInfo> out;
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties props{};
    api_.vkGetPhysicalDeviceProperties(d, &props);
    AdapterInfo a;
    a.handle = d;
    a.name = props.deviceName;
    a.type = device_type_of(props.deviceType);
    a.description = fmt::format("{} ({}, {})", a.name, "Vulkan", device_type_name(a.type));
    std::uint32_t families = 0;
    api_.vkGetPhysicalDeviceQueueFamilyProperties(d, &families, nullptr);
    std::vector<VkQueueFamilyProperties> fam(families);
    api_.vkGetPhysicalDeviceQueueFamilyProperties(d, &families, fam.data());
    bool has_compute = false;
    // Stops at the first family with compute support. If family 0 only transfers and families 1
    // and 2 compute, queue_family becomes 1. It means nothing when compute_ok is false.
    for (std::uint32_t i = 0; i < families && !has_compute; ++i) {
      if ((fam[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0) {
        has_compute = true;
        a.queue_family = i;
      }
    }
    const VkPhysicalDeviceLimits& l = props.limits;
    // An adapter that misses one of these is still listed, so the caller can log that it was
    // skipped.
    a.compute_ok = has_compute && props.apiVersion >= VK_API_VERSION_1_1 &&
                   l.maxPerStageDescriptorStorageBuffers >= 8 && l.maxComputeWorkGroupInvocations >= 256 &&
                   l.maxComputeWorkGroupSize[0] >= 64 && l.maxComputeWorkGroupSize[1] >= 16;
    out.push_back(std::move(a));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

std::expected<std::shared_ptr<VulkanDevice>, GpuError> VulkanDevice::create(
    std::shared_ptr<VulkanInstance> instance, const AdapterInfo& adapter) {
  std::shared_ptr<VulkanDevice> self(new VulkanDevice());
  self->instance_ = instance;
  // Points into the instance, which must therefore outlive the device.
  self->api_ = &instance->api();
  self->physical_ = adapter.handle;
  self->queue_family_ = adapter.queue_family;
  self->description_ = adapter.description;
  self->errors_ = std::make_shared<ErrorCell>();
  // Routed before vkCreateDevice, so that validation errors about the creation itself reach the
  // new cell and are seen by the check after it.
  instance->route_errors_to(self->errors_);
  const VulkanApi& vk = *self->api_;

  const float priority = 1.0f;
  auto queue = vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  queue.queueFamilyIndex = adapter.queue_family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  auto info = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  if (VkResult r = vk.vkCreateDevice(adapter.handle, &info, nullptr, &self->device_); r != VK_SUCCESS) {
    // The destructor tests this handle, so it must be null for the failed object to be dropped
    // without any device call.
    self->device_ = VK_NULL_HANDLE;
    return std::unexpected(
        GpuError::vulkan_call(r, fmt::format("cannot create device: {}", vk_result_name(r))));
  }
  // The call succeeded but the validation layer objected, which counts as a failure; the
  // destructor then destroys the device.
  if (auto stored = self->errors_->get())
    return std::unexpected(GpuError::device_fault(fmt::format("cannot create device: {}", *stored)));
  vk.vkGetDeviceQueue(self->device_, adapter.queue_family, 0, &self->queue_);
  vk.vkGetPhysicalDeviceMemoryProperties(adapter.handle, &self->memory_);

  // The limits the plans and the run are checked against.
  auto m3 = vk_struct<VkPhysicalDeviceMaintenance3Properties>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES);
  auto props = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
  // Chained so that the one call below fills both records.
  props.pNext = &m3;
  vk.vkGetPhysicalDeviceProperties2(adapter.handle, &props);
  const VkPhysicalDeviceLimits& l = props.properties.limits;
  self->limits_.max_buffer_size = m3.maxMemoryAllocationSize;
  // A binding can exceed neither the shader's range nor one allocation. The result is rounded down
  // to a multiple of 16: 4294967295 becomes 4294967280.
  self->limits_.max_binding_size =
      std::min<std::uint64_t>(l.maxStorageBufferRange, m3.maxMemoryAllocationSize) / 16 * 16;
  // The smallest of the three axes is taken, so a count within the limit fits whichever axis it is
  // used on; it is also capped at 65535.
  self->limits_.max_workgroups = std::min(
      {l.maxComputeWorkGroupCount[0], l.maxComputeWorkGroupCount[1], l.maxComputeWorkGroupCount[2], 65535u});
  // At least 1, because round_up divides by it. With an alignment of 256, a 48-byte record would
  // get a stride of 256.
  const std::uint64_t alignment = std::max<std::uint64_t>(l.minUniformBufferOffsetAlignment, 1);
  self->params_stride_ = static_cast<std::uint32_t>(round_up(kParamsBytes, alignment));

  if (auto r = self->build_pipelines(); !r)
    return std::unexpected(r.error().within("cannot compile kernels: "));
  return self;
}

std::expected<void, GpuError> VulkanDevice::build_pipelines() {
  const VulkanApi& vk = *api_;
  std::array<VkDescriptorSetLayoutBinding, kBindings> bindings{};
  for (std::uint32_t b = 0; b < kBindings; ++b) {
    bindings[b].binding = b;
    // A dynamic uniform binding takes its offset when the set is bound, so passes can read
    // different Params from one buffer through the same set. Such offsets must be multiples of the
    // device's alignment, hence params_stride_.
    bindings[b].descriptorType =
        b == kParamsBinding ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[b].descriptorCount = 1;
    bindings[b].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  auto set_info =
      vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  set_info.bindingCount = kBindings;
  set_info.pBindings = bindings.data();
  // Handles go straight into the members, so what was made before a later failure is released by
  // the destructor.
  if (VkResult r = vk.vkCreateDescriptorSetLayout(device_, &set_info, nullptr, &set_layout_); r != VK_SUCCESS)
    return std::unexpected(GpuError::vulkan_call(r, vk_result_name(r)));
  auto layout_info = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout_;
  if (VkResult r = vk.vkCreatePipelineLayout(device_, &layout_info, nullptr, &pipeline_layout_);
      r != VK_SUCCESS)
    return std::unexpected(GpuError::vulkan_call(r, vk_result_name(r)));
  for (std::uint32_t k = 0; k < kKernelCount; ++k) {
    auto pipeline = create_pipeline(k);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    // Added in the order of the kernel ids, which pipeline_of relies on when it uses the id as an
    // index.
    pipelines_.push_back(*pipeline);
  }
  // Catches errors that the validation layer reported while the calls above returned success.
  if (auto stored = errors_->get()) return std::unexpected(GpuError::device_fault(*stored));
  return {};
}

std::expected<VkPipeline, GpuError> VulkanDevice::create_pipeline(std::uint32_t k) const {
  const VulkanApi& vk = *api_;
  const std::span<const unsigned char> code = kernel_spirv(k);
  // An id past the table is the probe, which has no entry in kKernelNames and gets its name here.
  const std::string_view name = k < kKernelCount ? kKernelNames[k] : "sift_probe_helpers";
  auto module_info = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  // The size is in bytes although pCode points to 32-bit words. The cast below relies on the
  // 4-byte alignment that kernel_spirv promises.
  module_info.codeSize = code.size();
  module_info.pCode = reinterpret_cast<const std::uint32_t*>(code.data());
  VkShaderModule module = VK_NULL_HANDLE;
  if (VkResult r = vk.vkCreateShaderModule(device_, &module_info, nullptr, &module); r != VK_SUCCESS)
    return std::unexpected(GpuError::kernel_refused(r, fmt::format("{}: {}", name, vk_result_name(r))));
  auto info = vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.layout = pipeline_layout_;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VkResult r = vk.vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  // The module is needed only while the pipeline is being created, so it is destroyed before the
  // result is checked, on success and failure alike.
  vk.vkDestroyShaderModule(device_, module, nullptr);
  if (r != VK_SUCCESS)
    return std::unexpected(GpuError::kernel_refused(r, fmt::format("{}: {}", name, vk_result_name(r))));
  return pipeline;
}

std::expected<VkPipeline, GpuError> VulkanDevice::pipeline_of(KernelId kernel) {
  const auto k = static_cast<std::uint32_t>(kernel);
  // These pipelines are built while the device is created, so they are read without a lock.
  if (k < kKernelCount) return pipelines_[k];
  // The probe is built at its first request, and the lock keeps two threads from building it
  // twice. A failure leaves probe_ null, so the next request tries again.
  std::lock_guard lock(probe_mu_);
  if (probe_ == VK_NULL_HANDLE) {
    auto created = create_pipeline(k);
    if (!created) return std::unexpected(std::move(created.error()));
    probe_ = *created;
  }
  return probe_;
}

VulkanDevice::~VulkanDevice() {
  if (device_ == VK_NULL_HANDLE) return;
  const VulkanApi& vk = *api_;
  // Objects must not be destroyed while submitted work still uses them. The device goes last,
  // since everything destroyed before it belongs to it.
  vk.vkDeviceWaitIdle(device_);
  for (VkPipeline p : pipelines_) vk.vkDestroyPipeline(device_, p, nullptr);
  if (probe_ != VK_NULL_HANDLE) vk.vkDestroyPipeline(device_, probe_, nullptr);
  if (pipeline_layout_ != VK_NULL_HANDLE) vk.vkDestroyPipelineLayout(device_, pipeline_layout_, nullptr);
  if (set_layout_ != VK_NULL_HANDLE) vk.vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
  vk.vkDestroyDevice(device_, nullptr);
}

std::expected<void, GpuError> VulkanDevice::check_device_error() const {
  if (auto stored = errors_->get())
    return std::unexpected(GpuError::device_fault(fmt::format("Vulkan: {}", *stored)));
  return {};
}

GpuError VulkanDevice::device_failure(std::string_view what, VkResult result) const {
  if (result == VK_ERROR_DEVICE_LOST)
    errors_->store(fmt::format("device lost ({}): {} failed", "Unknown", what));
  else
    errors_->store(fmt::format("{} failed: {}", what, vk_result_name(result)));
  // The text comes from the cell, so an error stored earlier is reported in place of this one,
  // while the result code is that of the current call. The cell cannot be empty here, because one
  // of the branches above has just called store.
  return GpuError::vulkan_call(result, fmt::format("Vulkan: {}", *errors_->get()));
}

}  // namespace sift_simd::gpu
