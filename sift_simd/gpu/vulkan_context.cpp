/*
 * Chooses a Vulkan adapter from the environment and lends a bounded number of GPU slots to
 * concurrent runs. Context creation filters and ranks the adapters, then builds a device for each
 * in turn and sends the test image through the same run method that real images use, until one
 * succeeds. A run looks up the plan for the image size, borrows a slot, hands both to the
 * extraction and gives the slot back through SlotLease. The idle slots and the count of created
 * ones share one mutex, and a condition variable wakes the runs that wait for a slot.
 */
#include "sift_simd/gpu/vulkan_context.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "sift_simd/backend/log.hpp"
#include "sift_simd/backend/messages.hpp"

namespace sift_simd::gpu {
namespace {

constexpr std::string_view kBackendsVar = "VANDRELLE_SIFT_WGPU_BACKENDS";
constexpr std::string_view kAllowCpuVar = "VANDRELLE_SIFT_WGPU_ALLOW_CPU";
constexpr std::string_view kAdapterVar = "VANDRELLE_SIFT_WGPU_ADAPTER";
constexpr BackendSet kDefaultBackends{true, true, true};

void info(std::string line) { backend::log_line(backend::LogLevel::notice, line); }
void warn(std::string line) { backend::log_line(backend::LogLevel::warning, line); }

// A lower rank is tried earlier. Cpu leaves the switch for the final return, so a value outside
// the enumeration would rank last as well.
int type_rank(DeviceType t) {
  switch (t) {
    case DeviceType::DiscreteGpu:
      return 0;
    case DeviceType::IntegratedGpu:
      return 1;
    case DeviceType::VirtualGpu:
      return 2;
    case DeviceType::Other:
      return 3;
    case DeviceType::Cpu:
      break;
  }
  return 4;
}

// Holds a slot for one run and gives it back whatever the outcome.
class SlotLease {
 public:
  // Keeps only a reference to the context, which must outlive the lease. The slot must not be
  // null, since operator* dereferences it unchecked.
  SlotLease(VulkanSiftContext& context, std::unique_ptr<GpuSlotOps> slot)
      : context_(context), slot_(std::move(slot)) {}
  // Runs after a failed extraction too. The slot still counts in created_, so one that was not
  // handed back would shrink the pool for good.
  ~SlotLease() { context_.release_slot(std::move(slot_)); }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  GpuSlotOps& operator*() { return *slot_; }

 private:
  VulkanSiftContext& context_;
  std::unique_ptr<GpuSlotOps> slot_;
};

}  // namespace

BackendSet read_backend_set(const backend::EnvLookup& env) {
  const auto value = env(kBackendsVar);
  if (!value) return kDefaultBackends;
  BackendSet set;
  std::string_view rest = *value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a comma, substr(0, npos) takes the whole rest, so the last entry follows the same
    // path. "VK, foo," yields "vk", which selects Vulkan, "foo", which warns, and an empty entry,
    // which is skipped silently.
    const std::string entry = backend::ascii_lower(backend::trim(rest.substr(0, comma)));
    if (entry == "vulkan" || entry == "vk") {
      set.vulkan = true;
    } else if (entry == "metal" || entry == "mtl") {
      set.metal = true;
    } else if (entry == "dx12" || entry == "d3d12") {
      set.dx12 = true;
    } else if (!entry.empty()) {
      warn(fmt::format(fmt::runtime(messages::kUnknownBackendEntry), kBackendsVar, entry));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Reached by an empty value or by unknown names alone. "metal" on its own does count as a
  // selection and is returned as it is.
  if (set == BackendSet{}) {
    warn(fmt::format(fmt::runtime(messages::kNoBackendSelected), kBackendsVar, *value));
    return kDefaultBackends;
  }
  return set;
}

bool read_allow_cpu(const backend::EnvLookup& env) {
  const auto value = env(kAllowCpuVar);
  if (!value) return false;
  const std::string v = backend::ascii_lower(backend::trim(*value));
  // Any other text turns it on, so "1" and "true" do, and so does "no".
  return !(v.empty() || v == "0" || v == "off" || v == "false");
}

std::string read_adapter_filter(const backend::EnvLookup& env) {
  const auto value = env(kAdapterVar);
  // Lowered here because the adapter names are lowered before the search, which makes the match
  // ignore case.
  return value ? backend::ascii_lower(backend::trim(*value)) : std::string();
}

std::vector<std::size_t> adapter_order(std::span<const DeviceType> types) {
  std::vector<std::size_t> order(types.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices rather than types, so the result can address a parallel list. {Cpu, DiscreteGpu,
  // IntegratedGpu, DiscreteGpu} has ranks 4, 0, 1, 0 and gives {1, 3, 2, 0}.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return type_rank(types[a]) < type_rank(types[b]); });
  return order;
}

std::vector<std::uint8_t> self_test_pixels() {
  std::vector<std::uint8_t> px(64 * 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      // The ramp rises by 1 per column and 0.5 per row, from 60 in the first pixel to 154.5 in the
      // last, which is stored as 154.
      float v = static_cast<float>(x + 60) + static_cast<float>(y) * 0.5f;
      const auto in_disc = [&](int cx, int cy, int r2) {
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) < r2;
      };
      // At the centre (20, 22) the ramp is 91, so the disc holds 230 - 45.5 = 184.5 there, stored
      // as 184. The discs do not overlap, so no pixel is inverted twice.
      if (in_disc(20, 22, 36)) v = 230.0f - v * 0.5f;
      if (in_disc(44, 40, 81)) v = 230.0f - v * 0.5f;
      if (in_disc(16, 48, 16)) v = 230.0f - v * 0.5f;
      px[static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x)] =
          static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
  }
  return px;
}

// ---------------------------------------------------------------------------------------------

VulkanSiftContext::VulkanSiftContext(std::shared_ptr<VulkanDevice> device, std::uint32_t max_slots)
    : device_(std::move(device)), max_slots_(std::max(1u, max_slots)), plans_(device_->limits()) {}

std::expected<std::unique_ptr<GpuSlotOps>, GpuError> VulkanSiftContext::acquire_slot() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      std::unique_ptr<GpuSlotOps> slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
    if (created_ < max_slots_) {
      // The place is reserved before the lock is dropped; otherwise two threads could both take
      // the last one. With a maximum of 2 and one slot created, the first caller raises the count
      // to 2 and the next one waits.
      ++created_;
      lock.unlock();
      // Created outside the lock: other runs may take and return slots meanwhile.
      auto slot = device_->create_slot();
      if (slot) return std::move(*slot);
      lock.lock();
      // Gives the reserved place back. A thread may be asleep only because of that reservation, so
      // one is woken below and can try to create a slot itself.
      --created_;
      lock.unlock();
      slot_freed_.notify_one();
      return std::unexpected(std::move(slot.error()));
    }
    // The loop checks both conditions again after waking, which covers spurious wake-ups and a
    // slot that another thread took first.
    slot_freed_.wait(lock);
  }
}

void VulkanSiftContext::release_slot(std::unique_ptr<GpuSlotOps> slot) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(slot));
  }
  // One slot can serve one waiter, so one is woken, and only after the lock is released so that it
  // need not block on it again.
  slot_freed_.notify_one();
}

std::uint32_t VulkanSiftContext::slots_created() const {
  std::lock_guard lock(mu_);
  return created_;
}

std::uint64_t VulkanSiftContext::idle_slot_bytes() const {
  std::lock_guard lock(mu_);
  std::uint64_t total = 0;
  // A slot lent to a run is not in idle_, so buffers that the run may be growing are not measured
  // here.
  for (const auto& slot : idle_) total += slot->buffer_bytes();
  return total;
}

std::expected<SiftFeatures, GpuError> VulkanSiftContext::run(const GreyImage& image,
                                                             const RunOptions& options) {
  // Looked up before a slot is taken, so an image beyond the limits fails without waiting for one.
  // The shared pointer keeps the plan alive for the whole run.
  const std::shared_ptr<const GpuPlan> plan = plans_.get(image.width, image.height);
  if (plan == nullptr)
    return std::unexpected(GpuError::beyond_limits(std::string(messages::kGpuImageTooLarge)));
  auto slot = acquire_slot();
  if (!slot) return std::unexpected(std::move(slot.error()));
  SlotLease lease(*this, std::move(*slot));
  auto result = run_sift_gpu_on_slot(*lease, *plan, image, options);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(*result);
}

// ---------------------------------------------------------------------------------------------

std::expected<std::shared_ptr<VulkanSiftContext>, GpuError> create_vulkan_sift_context(
    std::uint32_t slot_count, const backend::EnvLookup& env) {
  const BackendSet backends = read_backend_set(env);
  const bool allow_cpu = read_allow_cpu(env);
  const std::string filter = read_adapter_filter(env);
  // A selection of Metal or DX12 alone ends here, before the Vulkan loader is opened.
  if (!backends.vulkan) return std::unexpected(GpuError::no_device(std::string(messages::kGpuNoAdapter)));
  auto instance = VulkanInstance::create();
  if (!instance) {
    // The detailed reason goes only to the log; the caller gets the general text that no adapter
    // was found.
    info(fmt::format("GPU compute: Vulkan is not available: {}", instance.error().text));
    return std::unexpected(GpuError::no_device(std::string(messages::kGpuNoAdapter)));
  }

  std::vector<AdapterInfo> candidates;
  for (AdapterInfo& a : (*instance)->adapters()) {
    // The first test that applies gives the logged reason: a CPU device that also misses the name
    // filter is reported as a skipped CPU adapter.
    if (a.type == DeviceType::Cpu && !allow_cpu) {
      info(fmt::format(fmt::runtime(messages::kSkipCpuAdapter), a.description));
    } else if (!filter.empty() && backend::ascii_lower(a.name).find(filter) == std::string::npos) {
      info(fmt::format(fmt::runtime(messages::kSkipFiltered), a.description, kAdapterVar, filter));
    } else if (!a.compute_ok) {
      info(fmt::format(fmt::runtime(messages::kSkipWeakAdapter), a.description));
    } else {
      candidates.push_back(std::move(a));
    }
  }
  // Kept parallel to candidates, so the indices from adapter_order address both lists.
  std::vector<DeviceType> types;
  for (const AdapterInfo& a : candidates) types.push_back(a.type);

  const std::vector<std::uint8_t> pixels = self_test_pixels();
  const GreyImage test_image{64, 64, pixels};
  std::vector<std::string> failures;
  for (std::size_t i : adapter_order(types)) {
    const AdapterInfo& a = candidates[i];
    std::string error;
    // A device or context that fails is dropped at the end of its iteration. The next device gets
    // an error cell of its own, so an old error does not count against it.
    if (auto device = VulkanDevice::create(*instance, a)) {
      auto context = std::make_shared<VulkanSiftContext>(std::move(*device), slot_count);
      // The self-test's slot and plan stay in the context for the first real image.
      auto result = context->run(test_image);
      // Passing means that the run returned no error; the features it found are not compared with
      // anything.
      if (result) return context;
      error = result.error().text;
    } else {
      error = device.error().text;
    }
    info(fmt::format(fmt::runtime(messages::kAdapterUnusable), a.description, error));
    failures.push_back(fmt::format(fmt::runtime(messages::kAdapterFailure), a.description, error));
  }
  // No failures here means that no adapter was tried: none was listed, or each was skipped above.
  if (failures.empty()) return std::unexpected(GpuError::no_device(std::string(messages::kGpuNoAdapter)));
  std::string joined;
  for (const std::string& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return std::unexpected(GpuError::no_device(std::move(joined)));
}

}  // namespace sift_simd::gpu
