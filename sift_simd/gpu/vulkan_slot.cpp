// The slots of a VulkanDevice: buffers that only grow, one descriptor set, one command buffer
// and fence, uploads through a host-visible buffer and read-backs through another. Besides the
// ten buffers of the slot layout, "upload" carries the writes: the storage buffers may live in
// memory the host cannot map.

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "sift_simd/gpu/vulkan_device.hpp"

namespace sift_simd::gpu {
namespace {

// The first nine values of Buf are also the descriptor binding numbers, so update_descriptors can
// use one index for both. Staging and Upload lie past this count and have no binding.
constexpr std::uint32_t kBindings = 9;
constexpr std::uint64_t kParamsBytes = sizeof(Params);
// The counters take only 8 bytes, but records start at 256 in both the staging buffer and the
// cached copy, so the offset used when copying and the one used when reading back must stay the
// same constant.
constexpr std::uint64_t kStagingPrefix = 256;  // counters at 0, prefetched records from here
// Upper bound on keypoints copied back along with a refine run: at 48 bytes each that is at most
// 393216 bytes. A larger read falls back to a submission of its own.
constexpr std::uint32_t kPrefetchKeypoints = 8192;

// Rounds up to a multiple of `to`, which must not be zero: round_up(20, 16) is 35 / 16 * 16 = 32,
// and round_up(32, 16) stays 32.
std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

// The buffers of a slot, by binding where they have one.
enum Buf : std::uint32_t {
  Planes,
  Consts,
  ParamsBuf,
  Input,
  Counters,
  Cands,
  Kps,
  FinalKps,
  Desc,
  Staging,
  Upload
};
constexpr std::uint32_t kBufferCount = 11;
// Indexed by Buf, as is kFirst in init(), so a new or moved enumerator must be matched in both
// tables and in kBufferCount.
constexpr std::array<std::string_view, kBufferCount> kLabels = {"planes",   "consts",  "params", "input",
                                                                "counters", "cands",   "kps",    "final_kps",
                                                                "desc",     "staging", "upload"};

// True for the two buffers that stay mapped. They are left out of the descriptor set, so replacing
// one does not force the set to be rewritten.
bool host_side(std::uint32_t b) { return b == Staging || b == Upload; }

}  // namespace

// One slot: its buffers, descriptor set, command buffer and fence, and the read-back cache.
class VulkanSlot final : public GpuSlotOps {
 public:
  // vk_ is bound through dev_, which works only because dev_ is declared first and is therefore
  // initialised first. Holding the shared pointer also keeps the device alive until the destructor
  // body has released the slot's handles.
  explicit VulkanSlot(std::shared_ptr<VulkanDevice> device) : dev_(std::move(device)), vk_(*dev_->api_) {}
  ~VulkanSlot() override;
  std::expected<void, GpuError> init();

  SlotResult<void> ensure_capacities(const SlotSizes& sizes) override;
  // Like the other write_ methods, this only queues a copy of the data. The bytes reach the GPU
  // buffer with the next submission, whether that is a run or a direct read.
  SlotResult<void> write_input(std::span<const std::uint32_t> words) override {
    return write(Input, words.data(), 4 * words.size());
  }
  SlotResult<void> write_consts(std::span<const std::uint32_t> words) override {
    return write(Consts, words.data(), 4 * words.size());
  }
  SlotResult<void> write_counters(std::uint32_t candidates, std::uint32_t keypoints) override {
    const std::uint32_t c[2] = {candidates, keypoints};
    return write(Counters, c, sizeof c);
  }
  SlotResult<void> write_final_keypoints(std::span<const RawKeypoint> records) override {
    return write(FinalKps, records.data(), records.size_bytes());
  }
  SlotResult<void> run_passes(std::span<const GpuPass> passes) override;
  SlotResult<std::pair<std::uint32_t, std::uint32_t>> read_counters() override;
  SlotResult<std::vector<RawKeypoint>> read_keypoints(std::uint32_t count) override;
  SlotResult<std::vector<std::uint32_t>> read_descriptor_words(std::uint64_t count) override;
  SlotResult<std::vector<float>> read_planes(std::uint64_t values) override;
  SlotResult<std::vector<Cand>> read_candidates(std::uint32_t count) override;
  // Sums the requested sizes of all eleven buffers, staging and upload included. The memory
  // actually allocated can be larger, since create_buffer allocates what the driver's requirements
  // ask for.
  std::uint64_t buffer_bytes() const override {
    std::uint64_t total = 0;
    for (const Buffer& b : buffers_) total += b.capacity;
    return total;
  }

 private:
  // capacity is set as the last step of create_buffer, so a buffer whose creation failed part way
  // counts as holding 0 bytes while its handles can still be released by destroy_buffer.
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint64_t capacity = 0;
    void* mapped = nullptr;  // host-side buffers only
  };
  // Names its target by index rather than by VkBuffer, so a write queued before the target is
  // replaced still lands in the new buffer. It owns its bytes, so the caller's data may go away
  // once write() returns.
  struct PendingWrite {
    std::uint32_t buffer;
    std::vector<std::uint8_t> bytes;
  };
  // Host copy of what the last successful run brought back: the counters at 0 and, from
  // kStagingPrefix, either keypoints or descriptor words. The two counts say which; the other one
  // is 0, so a read of the wrong kind misses and goes to the device.
  struct Cache {
    std::vector<std::uint8_t> bytes;
    std::uint32_t keypoints = 0;
    std::uint64_t descriptor_words = 0;
  };

  std::uint64_t limit_of(std::uint32_t b) const;
  std::expected<void, GpuError> create_buffer(std::uint32_t b, std::uint64_t bytes);
  void destroy_buffer(Buffer& buffer);
  // Makes buffer `b` hold at least `bytes`; true means it was replaced. The old contents are not
  // carried over.
  SlotResult<bool> ensure(std::uint32_t b, std::uint64_t bytes);
  SlotResult<void> write(std::uint32_t b, const void* data, std::uint64_t bytes);
  void barrier(VkCommandBuffer cmd, VkPipelineStageFlags dst_stage, VkAccessFlags dst_access);
  // Begins the command buffer and records the pending writes.
  SlotResult<VkCommandBuffer> begin();
  SlotResult<void> submit_and_wait(VkCommandBuffer cmd);
  void update_descriptors();
  // Copies `bytes` of buffer `b` to the host (one submission), bypassing the cache.
  SlotResult<std::vector<std::uint8_t>> read_direct(std::uint32_t b, std::uint64_t bytes);
  SlotResult<void> record_and_run(std::span<const GpuPass> passes);
  // A host-side request the slot cannot serve: as fatal to the GPU path as a device error.
  static GpuError fault(std::string text) { return GpuError::device_fault(std::move(text)); }

  std::shared_ptr<VulkanDevice> dev_;
  const VulkanApi& vk_;
  std::array<Buffer, kBufferCount> buffers_{};
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  bool set_current_ = false;  // false: the set must be (re)written before the next dispatch
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  std::vector<PendingWrite> pending_;
  std::optional<Cache> cache_;
  // A member rather than a local, so its allocation is reused from one run to the next.
  std::vector<std::uint8_t> params_block_;
};

// shared_from_this needs the device to be owned by a shared_ptr, as create() returns it. If init()
// fails, the slot's destructor releases whatever had been created by then.
std::expected<std::unique_ptr<GpuSlotOps>, GpuError> VulkanDevice::create_slot() {
  auto slot = std::make_unique<VulkanSlot>(shared_from_this());
  if (auto r = slot->init(); !r) return std::unexpected(std::move(r.error()));
  return slot;
}

std::expected<void, GpuError> VulkanSlot::init() {
  // First capacities: enough for the records' sizes, grown by the first run.
  constexpr std::array<std::uint64_t, kBufferCount> kFirst = {16, 16, 256, 16, 16, 16, 48, 48, 16, 256, 256};
  for (std::uint32_t b = 0; b < kBufferCount; ++b) {
    std::uint64_t bytes = kFirst[b];
    // Replaces the table's entry so that at least one parameter block fits at the device's stride:
    // a stride of 256 gives 256 bytes, one of 264 gives 272.
    if (b == ParamsBuf) bytes = std::max<std::uint64_t>(256, round_up(dev_->params_stride_, 16));
    if (auto r = create_buffer(b, bytes); !r) return r;
  }
  // Exactly what the single set takes: eight storage buffers and the one uniform buffer with a
  // dynamic offset. A change to the set layout has to be repeated here and in update_descriptors.
  VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kBindings - 1},
                                   {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1}};
  auto pool_info = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 2;
  pool_info.pPoolSizes = sizes;
  if (VkResult r = vk_.vkCreateDescriptorPool(dev_->device_, &pool_info, nullptr, &pool_); r != VK_SUCCESS)
    return std::unexpected(dev_->device_failure("vkCreateDescriptorPool", r));
  auto set_info = vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  set_info.descriptorPool = pool_;
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = &dev_->set_layout_;
  if (VkResult r = vk_.vkAllocateDescriptorSets(dev_->device_, &set_info, &set_); r != VK_SUCCESS)
    return std::unexpected(dev_->device_failure("vkAllocateDescriptorSets", r));
  auto cp = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  // Without this flag the pool's command buffers could not be reset one by one, which begin() does
  // before each recording.
  cp.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  cp.queueFamilyIndex = dev_->queue_family_;
  if (VkResult r = vk_.vkCreateCommandPool(dev_->device_, &cp, nullptr, &command_pool_); r != VK_SUCCESS)
    return std::unexpected(dev_->device_failure("vkCreateCommandPool", r));
  auto cb = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
  cb.commandPool = command_pool_;
  cb.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cb.commandBufferCount = 1;
  if (VkResult r = vk_.vkAllocateCommandBuffers(dev_->device_, &cb, &cmd_); r != VK_SUCCESS)
    return std::unexpected(dev_->device_failure("vkAllocateCommandBuffers", r));
  auto fi = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
  if (VkResult r = vk_.vkCreateFence(dev_->device_, &fi, nullptr, &fence_); r != VK_SUCCESS)
    return std::unexpected(dev_->device_failure("vkCreateFence", r));
  // Validation errors arrive through the messenger and not through result codes, so setup can have
  // met one although every call above returned VK_SUCCESS.
  return dev_->check_device_error();
}

// Handles are tested because init() may have stopped half way. Destroying the two pools also frees
// the command buffer and the descriptor set, so neither is released separately.
VulkanSlot::~VulkanSlot() {
  VkDevice d = dev_->device_;
  if (fence_ != VK_NULL_HANDLE) vk_.vkDestroyFence(d, fence_, nullptr);
  if (command_pool_ != VK_NULL_HANDLE) vk_.vkDestroyCommandPool(d, command_pool_, nullptr);
  if (pool_ != VK_NULL_HANDLE) vk_.vkDestroyDescriptorPool(d, pool_, nullptr);
  for (Buffer& b : buffers_) destroy_buffer(b);
}

// Buffers bound whole as storage must also respect the binding limit. The parameter buffer is
// exempt because its descriptor covers only sizeof(Params) at a time, and the host-side ones
// because they are not bound at all.
std::uint64_t VulkanSlot::limit_of(std::uint32_t b) const {
  const DeviceLimits& l = dev_->limits_;
  if (host_side(b) || b == ParamsBuf) return l.max_buffer_size;
  return std::min(l.max_buffer_size, l.max_binding_size);
}

// Works on a partly created buffer, since each handle is checked, and resets the entry so that a
// second call does nothing. The GPU must be done with the buffer by then.
void VulkanSlot::destroy_buffer(Buffer& buffer) {
  VkDevice d = dev_->device_;
  if (buffer.mapped != nullptr) vk_.vkUnmapMemory(d, buffer.memory);
  if (buffer.buffer != VK_NULL_HANDLE) vk_.vkDestroyBuffer(d, buffer.buffer, nullptr);
  if (buffer.memory != VK_NULL_HANDLE) vk_.vkFreeMemory(d, buffer.memory, nullptr);
  buffer = Buffer{};
}

// Replaces buffer `b` by a new one of `bytes` bytes. The old one is destroyed first, so the two
// never need memory at the same time, but its contents are lost and a failure leaves the entry
// with capacity 0. Must not run while a recorded command buffer still refers to the old handle.
std::expected<void, GpuError> VulkanSlot::create_buffer(std::uint32_t b, std::uint64_t bytes) {
  Buffer& buf = buffers_[b];
  destroy_buffer(buf);
  auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  info.size = bytes;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (b == Staging)
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  else if (b == Upload)
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  else if (b == ParamsBuf)
    info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  else
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                 VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkDevice d = dev_->device_;
  if (VkResult r = vk_.vkCreateBuffer(d, &info, nullptr, &buf.buffer); r != VK_SUCCESS) {
    buf.buffer = VK_NULL_HANDLE;
    return std::unexpected(dev_->device_failure(fmt::format("creating the {} buffer", kLabels[b]), r));
  }
  VkMemoryRequirements req{};
  vk_.vkGetBufferMemoryRequirements(d, buf.buffer, &req);
  // Host-side buffers need mappable, coherent memory; the others prefer device-local memory.
  const VkMemoryPropertyFlags want =
      host_side(b) ? (VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
                   : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  std::uint32_t type = UINT32_MAX;
  // The first round accepts only types with all wanted flags. The second takes any type the buffer
  // allows, but not for host-side buffers, which would be useless unmapped. With memoryTypeBits
  // 0b0110 only types 1 and 2 are considered; if neither is device-local, a storage buffer gets
  // type 1 in the second round.
  for (std::uint32_t pass = 0; pass < 2 && type == UINT32_MAX; ++pass) {
    for (std::uint32_t i = 0; i < dev_->memory_.memoryTypeCount; ++i) {
      const VkMemoryPropertyFlags has = dev_->memory_.memoryTypes[i].propertyFlags;
      const bool fits = (req.memoryTypeBits & (1u << i)) != 0;
      if (fits && ((has & want) == want || (pass == 1 && !host_side(b)))) {
        type = i;
        break;
      }
    }
  }
  // No Vulkan call has failed here, so an out-of-memory code is supplied to report the lack of a
  // matching type like any other device failure.
  if (type == UINT32_MAX)
    return std::unexpected(dev_->device_failure(fmt::format("finding memory for the {} buffer", kLabels[b]),
                                                VK_ERROR_OUT_OF_DEVICE_MEMORY));
  auto alloc = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = type;
  if (VkResult r = vk_.vkAllocateMemory(d, &alloc, nullptr, &buf.memory); r != VK_SUCCESS) {
    buf.memory = VK_NULL_HANDLE;
    return std::unexpected(dev_->device_failure(fmt::format("allocating the {} buffer", kLabels[b]), r));
  }
  if (VkResult r = vk_.vkBindBufferMemory(d, buf.buffer, buf.memory, 0); r != VK_SUCCESS)
    return std::unexpected(dev_->device_failure(fmt::format("binding the {} buffer", kLabels[b]), r));
  if (host_side(b)) {
    // Mapped once and kept mapped until destroy_buffer. The memory is host-coherent, so no flush
    // or invalidate calls are needed around the copies.
    if (VkResult r = vk_.vkMapMemory(d, buf.memory, 0, VK_WHOLE_SIZE, 0, &buf.mapped); r != VK_SUCCESS) {
      buf.mapped = nullptr;
      return std::unexpected(
          GpuError::vulkan_call(r, fmt::format("cannot map readback buffer: {}", vk_result_name(r))));
    }
  }
  buf.capacity = bytes;
  // The descriptor set still names the destroyed buffer, so it has to be rewritten before the next
  // dispatch.
  if (!host_side(b)) set_current_ = false;
  return {};
}

// grown_capacity decides the new size or reports that the limit is exceeded; getting the current
// capacity back means the buffer is large enough and stays as it is, contents included.
SlotResult<bool> VulkanSlot::ensure(std::uint32_t b, std::uint64_t bytes) {
  const auto capacity = grown_capacity(kLabels[b], buffers_[b].capacity, bytes, limit_of(b));
  if (!capacity) return std::unexpected(std::move(capacity.error()));
  if (*capacity == buffers_[b].capacity) return false;
  if (auto r = create_buffer(b, *capacity); !r) return std::unexpected(std::move(r.error()));
  return true;
}

// Turns element counts into bytes: 4 per plane value or word, 16 per candidate, 48 per keypoint,
// so 100 keypoints need 4800. Call it before the writes, which are refused when they exceed the
// current capacity. It stops at the first failure, and buffers grown before that keep their new
// size.
SlotResult<void> VulkanSlot::ensure_capacities(const SlotSizes& s) {
  const std::pair<std::uint32_t, std::uint64_t> wanted[] = {
      {Planes, 4 * s.plane_values},   {Input, 4 * s.input_words},
      {Consts, 4 * s.const_words},    {Cands, 16 * s.candidates},
      {Kps, 48 * s.keypoints},        {FinalKps, 48 * s.final_keypoints},
      {Desc, 4 * s.descriptor_words}, {Counters, 8}};
  for (const auto& [b, bytes] : wanted)
    if (auto r = ensure(b, bytes); !r) return std::unexpected(r.error());
  if (auto r = dev_->check_device_error(); !r) return std::unexpected(std::move(r.error()));
  return {};
}

SlotResult<void> VulkanSlot::write(std::uint32_t b, const void* data, std::uint64_t bytes) {
  // Dropped before any check, because the cached results may no longer match the buffers once new
  // data is queued. Even an empty or refused write therefore sends the next read to the device.
  cache_.reset();
  if (bytes > buffers_[b].capacity)
    return std::unexpected(fault(fmt::format("write exceeds buffer {}", kLabels[b])));
  // Vulkan does not allow a copy region of size zero, so nothing may be queued for an empty write.
  if (bytes == 0) return {};
  const auto* p = static_cast<const std::uint8_t*>(data);
  pending_.push_back(PendingWrite{b, std::vector<std::uint8_t>(p, p + bytes)});
  return {};
}

// A global memory barrier, so it covers every buffer at once: shader and transfer writes recorded
// earlier become visible to `dst_access` in `dst_stage`. Callers need only name what comes next.
void VulkanSlot::barrier(VkCommandBuffer cmd, VkPipelineStageFlags dst_stage, VkAccessFlags dst_access) {
  auto m = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  m.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  m.dstAccessMask = dst_access;
  vk_.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                           dst_stage, 0, 1, &m, 0, nullptr, 0, nullptr);
}

SlotResult<VkCommandBuffer> VulkanSlot::begin() {
  vk_.vkResetCommandBuffer(cmd_, 0);
  auto info = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (VkResult r = vk_.vkBeginCommandBuffer(cmd_, &info); r != VK_SUCCESS)
    return std::unexpected(dev_->device_failure("vkBeginCommandBuffer", r));
  if (pending_.empty()) return cmd_;
  // Writes go through the upload buffer, copied in this submission before any pass reads them.
  std::uint64_t total = 0;
  // The total uses the same rounding as the offsets below, so the last write still fits. Writes of
  // 20 and 8 bytes are placed at 0 and 32 and need 48 bytes.
  for (const PendingWrite& w : pending_) total += round_up(w.bytes.size(), 16);
  // Growing the upload buffer here is possible because no copy from it has been recorded yet in
  // this command buffer. The mapped pointer must be fetched afterwards, as growth changes it.
  if (auto r = ensure(Upload, total); !r) {
    pending_.clear();
    return std::unexpected(r.error());
  }
  std::uint64_t at = 0;
  auto* upload = static_cast<std::uint8_t*>(buffers_[Upload].mapped);
  for (const PendingWrite& w : pending_) {
    std::memcpy(upload + at, w.bytes.data(), w.bytes.size());
    const VkBufferCopy region{at, 0, w.bytes.size()};
    vk_.vkCmdCopyBuffer(cmd_, buffers_[Upload].buffer, buffers_[w.buffer].buffer, 1, &region);
    at += round_up(w.bytes.size(), 16);
  }
  // The bytes now sit in the upload buffer and the copies are recorded, so the queue can be
  // emptied before the submission.
  pending_.clear();
  barrier(cmd_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_UNIFORM_READ_BIT |
              VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
  return cmd_;
}

SlotResult<void> VulkanSlot::submit_and_wait(VkCommandBuffer cmd) {
  // Waiting on the fence alone does not make device writes visible to the host; this barrier does
  // so for the staging buffer, which the callers read right after this returns.
  barrier(cmd, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
  if (VkResult r = vk_.vkEndCommandBuffer(cmd); r != VK_SUCCESS)
    return std::unexpected(dev_->device_failure("vkEndCommandBuffer", r));
  auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  {
    // The lock covers only the submission. Waiting happens outside it, so other slots of the
    // device can submit while this one blocks.
    std::lock_guard lock(dev_->queue_mu_);
    if (VkResult r = vk_.vkQueueSubmit(dev_->queue_, 1, &submit, fence_); r != VK_SUCCESS)
      return std::unexpected(dev_->device_failure("vkQueueSubmit", r));
  }
  const VkResult waited = vk_.vkWaitForFences(dev_->device_, 1, &fence_, VK_TRUE, UINT64_MAX);
  // The next submission needs an unsignalled fence, and this one is reused for all of the slot's
  // submissions.
  vk_.vkResetFences(dev_->device_, 1, &fence_);
  if (waited != VK_SUCCESS) {
    // Recorded in the error cell too: a failed wait leaves the device unusable for later runs.
    dev_->device_failure("vkWaitForFences", waited);
    return std::unexpected(
        GpuError::vulkan_call(waited, fmt::format("Vulkan: polling failed: {}", vk_result_name(waited))));
  }
  // A validation error can be reported although the submission and the wait succeeded. The results
  // are then withheld from the caller.
  if (auto r = dev_->check_device_error(); !r) return std::unexpected(std::move(r.error()));
  return {};
}

// Has to run after the last buffer replacement and before the set is bound, since updating a set
// already bound in a recording would invalidate that command buffer.
void VulkanSlot::update_descriptors() {
  if (set_current_) return;
  std::array<VkDescriptorBufferInfo, kBindings> infos{};
  std::array<VkWriteDescriptorSet, kBindings> writes{};
  for (std::uint32_t b = 0; b < kBindings; ++b) {
    infos[b].buffer = buffers_[b].buffer;
    infos[b].offset = 0;
    // The parameter range is one block, which the dynamic offset given at bind time moves to the
    // pass's own block. A whole-buffer range would reach past the end for any offset above 0.
    infos[b].range = b == ParamsBuf ? kParamsBytes : VK_WHOLE_SIZE;
    writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[b].dstSet = set_;
    writes[b].dstBinding = b;
    writes[b].descriptorCount = 1;
    writes[b].descriptorType =
        b == ParamsBuf ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[b].pBufferInfo = &infos[b];
  }
  vk_.vkUpdateDescriptorSets(dev_->device_, kBindings, writes.data(), 0, nullptr);
  set_current_ = true;
}

// An empty list submits nothing, so writes queued before it stay queued for the next submission.
SlotResult<void> VulkanSlot::run_passes(std::span<const GpuPass> passes) {
  if (passes.empty()) return {};
  auto result = record_and_run(passes);
  // A failed run leaves no queued write behind for the slot's next run.
  if (!result) pending_.clear();
  return result;
}

SlotResult<void> VulkanSlot::record_and_run(std::span<const GpuPass> passes) {
  const std::uint64_t stride = dev_->params_stride_;
  // One block per pass, `stride` bytes apart, with the gaps zeroed. At a stride of 256, three
  // passes take 768 bytes and the third block starts at 512.
  params_block_.assign(passes.size() * stride, 0);
  for (std::size_t i = 0; i < passes.size(); ++i)
    std::memcpy(params_block_.data() + i * stride, &passes[i].params, sizeof(Params));
  // All buffer growth a run needs, apart from the upload buffer's, happens before begin(), because
  // commands record buffer handles and replacing a buffer later would leave them dangling. This
  // write also clears the cache, so a failed run leaves no old results to be read.
  if (auto r = ensure(ParamsBuf, params_block_.size()); !r) return std::unexpected(r.error());
  if (auto r = write(ParamsBuf, params_block_.data(), params_block_.size()); !r) return r;

  // What comes back with this submission besides the counters.
  const GpuPass* describe = nullptr;
  const GpuPass* refine = nullptr;
  // The last pass of each kind wins, and a describe pass takes precedence over a refine pass,
  // because only one kind of record is brought back.
  for (const GpuPass& p : passes) {
    if (p.kernel == KernelId::Describe) describe = &p;
    if (p.kernel == KernelId::Refine) refine = &p;
  }
  std::uint32_t prefetch_records = 0;
  std::uint64_t prefetch_words = 0, prefetch_bytes = 0;
  if (describe != nullptr) {
    // 32 words, or 128 bytes, per keypoint. The widening matters: in 32 bits, 128 times a count of
    // 33554432 would wrap to 0. The byte count is held to what the descriptor buffer contains.
    prefetch_words = 32 * std::uint64_t{describe->params.count};
    prefetch_bytes =
        std::min<std::uint64_t>(128 * std::uint64_t{describe->params.count}, buffers_[Desc].capacity);
  } else if (refine != nullptr) {
    // How many keypoints refinement yields is known only once the run is over, so as many as fit
    // are copied: a 4800-byte buffer gives min(100, 8192) = 100 records, whether or not all are
    // filled.
    prefetch_records =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(buffers_[Kps].capacity / 48, kPrefetchKeypoints));
    prefetch_bytes = 48 * std::uint64_t{prefetch_records};
  }
  if (auto r = ensure(Staging, kStagingPrefix + prefetch_bytes); !r) return std::unexpected(r.error());

  auto cmd = begin();
  if (!cmd) return std::unexpected(cmd.error());
  update_descriptors();
  const std::uint32_t max_groups = dev_->limits_.max_workgroups;
  for (std::size_t i = 0; i < passes.size(); ++i) {
    const GpuPass& p = passes[i];
    // An empty pass is left out, but its parameter block remains, so the offsets of later passes
    // still follow from their index.
    if (p.nx == 0 || p.ny == 0 || p.nz == 0) continue;
    const auto counts = workgroup_counts(p, max_groups);
    // Exceeding the limit abandons the whole run: passes recorded so far are not submitted. The
    // error is of the limits kind and is not put in the device's error cell, so the device stays
    // usable for other runs.
    if (max_groups == 0 || counts[0] > max_groups || counts[1] > max_groups || counts[2] > max_groups) {
      vk_.vkEndCommandBuffer(*cmd);
      return std::unexpected(GpuError::beyond_limits("dispatch exceeds device workgroup limits"));
    }
    // Looked up during recording because the probe's pipeline is created on first use, so this
    // step can fail even though the device was set up successfully.
    const auto pipeline = dev_->pipeline_of(p.kernel);
    if (!pipeline) {
      vk_.vkEndCommandBuffer(*cmd);
      return std::unexpected(pipeline.error().within("cannot compile kernels: "));
    }
    vk_.vkCmdBindPipeline(*cmd, VK_PIPELINE_BIND_POINT_COMPUTE, *pipeline);
    const auto offset = static_cast<std::uint32_t>(i * stride);
    // The set is the same for each pass; only the dynamic offset differs and selects the parameter
    // block. Pass 3 at a stride of 256 reads from 768.
    vk_.vkCmdBindDescriptorSets(*cmd, VK_PIPELINE_BIND_POINT_COMPUTE, dev_->pipeline_layout_, 0, 1, &set_, 1,
                                &offset);
    vk_.vkCmdDispatch(*cmd, counts[0], counts[1], counts[2]);
    // Each pass may read what the one before it wrote, so dispatches are kept apart by a barrier.
    // The one after the last dispatch also covers the copies to staging below.
    barrier(*cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT);
  }
  const VkBufferCopy counters{0, 0, 8};
  vk_.vkCmdCopyBuffer(*cmd, buffers_[Counters].buffer, buffers_[Staging].buffer, 1, &counters);
  if (prefetch_bytes > 0) {
    const VkBufferCopy data{0, kStagingPrefix, prefetch_bytes};
    vk_.vkCmdCopyBuffer(*cmd, buffers_[describe != nullptr ? Desc : Kps].buffer, buffers_[Staging].buffer, 1,
                        &data);
  }
  if (auto r = submit_and_wait(*cmd); !r) return r;
  const auto* staged = static_cast<const std::uint8_t*>(buffers_[Staging].mapped);
  // Copied out of the staging buffer, so later direct reads may overwrite or replace that buffer
  // without harming the cache. A describe pass over 100 keypoints gives 12800 bytes and 3200
  // words; if the descriptor buffer held less, the smaller word count makes larger requests miss.
  cache_ = Cache{std::vector<std::uint8_t>(staged, staged + kStagingPrefix + prefetch_bytes),
                 prefetch_records, std::min(prefetch_bytes / 4, prefetch_words)};
  return {};
}

// Reads from the start of buffer `b` and blocks until the copy is done. begin() also records any
// queued writes, so the caller sees data written just before. Asking for more than the capacity is
// a fault, not a short result.
SlotResult<std::vector<std::uint8_t>> VulkanSlot::read_direct(std::uint32_t b, std::uint64_t bytes) {
  if (bytes == 0) return std::vector<std::uint8_t>{};
  if (bytes > buffers_[b].capacity)
    return std::unexpected(fault(fmt::format("cannot read mapped buffer: {} holds fewer bytes", kLabels[b])));
  if (auto r = ensure(Staging, bytes); !r) {
    pending_.clear();
    return std::unexpected(r.error());
  }
  auto cmd = begin();
  if (!cmd) return std::unexpected(cmd.error());
  barrier(*cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  const VkBufferCopy region{0, 0, bytes};
  vk_.vkCmdCopyBuffer(*cmd, buffers_[b].buffer, buffers_[Staging].buffer, 1, &region);
  if (auto r = submit_and_wait(*cmd); !r) return std::unexpected(r.error());
  const auto* staged = static_cast<const std::uint8_t*>(buffers_[Staging].mapped);
  return std::vector<std::uint8_t>(staged, staged + bytes);
}

SlotResult<std::pair<std::uint32_t, std::uint32_t>> VulkanSlot::read_counters() {
  std::vector<std::uint8_t> bytes;
  // A present cache holds at least kStagingPrefix bytes, so the first 8 are there. After
  // write_counters the cache is gone, and the direct read returns the values just written.
  if (cache_) {
    bytes.assign(cache_->bytes.begin(), cache_->bytes.begin() + 8);
  } else {
    auto r = read_direct(Counters, 8);
    if (!r) return std::unexpected(r.error());
    bytes = std::move(*r);
  }
  std::uint32_t c[2];
  std::memcpy(c, bytes.data(), sizeof c);
  return std::pair{c[0], c[1]};
}

SlotResult<std::vector<RawKeypoint>> VulkanSlot::read_keypoints(std::uint32_t count) {
  std::vector<RawKeypoint> out(count);
  if (count == 0) return out;
  // The cached count is the number of records copied, not the number found. `count` is expected to
  // come from the counters; one beyond the prefetch, such as 9000, is read from the buffer
  // instead.
  if (cache_ && cache_->keypoints >= count) {
    std::memcpy(out.data(), cache_->bytes.data() + kStagingPrefix, 48 * std::size_t{count});
    return out;
  }
  auto r = read_direct(Kps, 48 * std::uint64_t{count});
  if (!r) return std::unexpected(r.error());
  if (!r->empty()) std::memcpy(out.data(), r->data(), r->size());
  return out;
}

SlotResult<std::vector<std::uint32_t>> VulkanSlot::read_descriptor_words(std::uint64_t count) {
  std::vector<std::uint32_t> out(count);
  if (count == 0) return out;
  // Also misses after a refine run, where descriptor_words is 0 although keypoint records occupy
  // the same place in the cache.
  if (cache_ && cache_->descriptor_words >= count) {
    std::memcpy(out.data(), cache_->bytes.data() + kStagingPrefix, 4 * count);
    return out;
  }
  auto r = read_direct(Desc, 4 * count);
  if (!r) return std::unexpected(r.error());
  if (!r->empty()) std::memcpy(out.data(), r->data(), r->size());
  return out;
}

SlotResult<std::vector<float>> VulkanSlot::read_planes(std::uint64_t values) {
  auto r = read_direct(Planes, 4 * values);
  if (!r) return std::unexpected(r.error());
  // Allocated only after the read has succeeded, so a request larger than the plane buffer fails
  // there first. Planes are not part of the prefetch, so each non-empty call costs a submission.
  std::vector<float> out(values);
  if (!r->empty()) std::memcpy(out.data(), r->data(), r->size());
  return out;
}

SlotResult<std::vector<Cand>> VulkanSlot::read_candidates(std::uint32_t count) {
  // Unlike the other reads, this one shortens the request to what the buffer can hold, so the
  // result may have fewer than `count` entries: with a capacity of 64 bytes and a count of 10, 4
  // candidates come back.
  const std::uint64_t stored = std::min<std::uint64_t>(count, buffers_[Cands].capacity / 16);
  auto r = read_direct(Cands, 16 * stored);
  if (!r) return std::unexpected(r.error());
  std::vector<Cand> out(stored);
  if (!r->empty()) std::memcpy(out.data(), r->data(), r->size());
  return out;
}

}  // namespace sift_simd::gpu
