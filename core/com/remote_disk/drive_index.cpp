#include "core/com/remote_disk/drive_index.hpp"

#include <cstring>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/com/remote_disk/drive_index.capnp.h"
#include "name_arena/name_arena.hpp"

namespace vandrelle::com::remote_disk {

namespace {
constexpr unsigned kNestingLimit = 64;
constexpr std::size_t kMaxDrivesInMessage = 256;
}  // namespace

std::string write_drive_index(const ntfs_cache::CoreData& core) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<RemoteDriveIndex>();
  unsigned local = 0;
  for (std::size_t d = 0; d < core.drive_count(); ++d)
    if (core.local_flags[d] != 0) ++local;
  auto drives = root.initDrives(local);
  unsigned out = 0;
  for (std::size_t d = 0; d < core.drive_count() && out < local; ++d) {
    if (core.local_flags[d] == 0) continue;
    const auto& slots = core.slots[d];
    auto list = drives[out++].initSlots(static_cast<unsigned>(slots.size()));
    for (unsigned s = 0; s < slots.size(); ++s) {
      const auto& info = slots[s];
      if (info.is_free()) {
        list[s].setFree();
        continue;
      }
      auto entry = list[s].initEntry();
      entry.setParent(info.parent);
      entry.setIsDir(info.is_dir != 0);
      entry.setExecutable(info.executable == 1);
      entry.setSize(info.size);
      entry.setMtime(info.modified);
      const std::string_view name = name_arena::interned_name_bytes(info.name);
      entry.setName(capnp::Text::Reader(name.data(), name.size()));
    }
  }
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

std::optional<std::uint8_t> message_drive_number(const ntfs_cache::CoreData& core, std::size_t drive) {
  if (drive >= core.drive_count() || core.local_flags[drive] == 0) return std::nullopt;
  std::size_t number = 0;
  for (std::size_t d = 0; d < drive; ++d)
    if (core.local_flags[d] != 0) ++number;
  if (number >= kMaxDrivesInMessage) return std::nullopt;
  return static_cast<std::uint8_t>(number);
}

std::string check_drive_slots(const ntfs_cache::DriveSlots& slots) {
  const std::size_t n = slots.size();
  for (std::size_t s = 0; s < n; ++s) {
    const auto& info = slots[s];
    if (info.is_free()) continue;
    if (info.parent >= n)
      return fmt::format("slot {} names parent {} beyond the drive's {} slots", s, info.parent, n);
    if (s == ntfs_cache::kRootParentSlot) continue;
    const std::string_view name = name_arena::interned_name_bytes(info.name);
    // The root folder (slot 5) is named "/" when the root is the file system's root.
    if (s == ntfs_cache::kRootSlot && name == "/") continue;
    if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
      return fmt::format("slot {} has a name that is not a single path component", s);
  }
  // No parent chain may loop: walk each chain, marking slots known to reach slot 0.
  enum : std::uint8_t { kUnknown, kOnPath, kGood };
  std::vector<std::uint8_t> mark(n, kUnknown);
  std::vector<std::uint32_t> path;
  for (std::size_t start = 0; start < n; ++start) {
    if (slots[start].is_free() || mark[start] == kGood) continue;
    path.clear();
    std::uint32_t s = static_cast<std::uint32_t>(start);
    while (true) {
      if (s == 0 || mark[s] == kGood || slots[s].is_free()) break;
      if (mark[s] == kOnPath) return fmt::format("slot {} is its own ancestor", s);
      mark[s] = kOnPath;
      path.push_back(s);
      s = slots[s].parent;
    }
    for (auto p : path) mark[p] = kGood;
  }
  return {};
}

std::expected<std::vector<ntfs_cache::DriveSlots>, RemoteDiskError> read_drive_index(std::string_view bytes) {
  if (bytes.empty()) return remote_failure(RemoteDiskFailure::bad_message, "empty remote object payload");
  try {
    if (bytes.size() % sizeof(capnp::word) != 0)
      return remote_failure(RemoteDiskFailure::bad_message, "message is not a whole number of words");
    kj::Array<capnp::word> words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
    std::memcpy(words.begin(), bytes.data(), bytes.size());
    capnp::ReaderOptions options;
    // Bounded by the body: a small message cannot make the reader walk a huge far list.
    options.traversalLimitInWords = words.size() * 8;
    options.nestingLimit = kNestingLimit;
    capnp::FlatArrayMessageReader reader(words.asPtr(), options);
    auto drives = reader.getRoot<RemoteDriveIndex>().getDrives();
    if (drives.size() > kMaxDrivesInMessage)
      return remote_failure(RemoteDiskFailure::bad_message, "remote server exceeds drive capacity");
    std::vector<ntfs_cache::DriveSlots> out;
    out.reserve(drives.size());
    for (auto drive : drives) {
      auto slots = drive.getSlots();
      ntfs_cache::DriveSlots converted(slots.size());
      for (unsigned s = 0; s < slots.size(); ++s) {
        auto slot = slots[s];
        switch (slot.which()) {
          case RemoteSlot::FREE:
            converted[s] = ntfs_cache::FileInfo{};
            break;
          case RemoteSlot::ENTRY: {
            auto e = slot.getEntry();
            auto name = e.getName();
            const std::string_view text(name.cStr(), name.size());
            if (!base::is_valid_utf8(text))
              return remote_failure(RemoteDiskFailure::bad_message,
                                    fmt::format("slot {} name is not valid UTF-8", s));
            auto& info = converted[s];
            info.size = e.getSize();
            info.modified = e.getMtime();
            info.parent = e.getParent();
            info.is_dir = e.getIsDir() ? 1 : 0;
            info.executable = e.getExecutable() ? 1 : 0;
            info.name = name_arena::intern_name(text);
            break;
          }
          default:
            return remote_failure(RemoteDiskFailure::bad_message,
                                  fmt::format("slot {} has an unknown kind", s));
        }
      }
      if (std::string bad = check_drive_slots(converted); !bad.empty())
        return remote_failure(RemoteDiskFailure::bad_message, std::move(bad));
      out.push_back(std::move(converted));
    }
    return out;
  } catch (const kj::Exception& e) {
    return remote_failure(RemoteDiskFailure::bad_message, e.getDescription().cStr());
  }
}

}  // namespace vandrelle::com::remote_disk
