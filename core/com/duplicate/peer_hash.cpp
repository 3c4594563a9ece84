#include "core/com/duplicate/peer_hash.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>
#include <tbb/parallel_for.h>

#include "base/log.hpp"
#include "core/com/duplicate/messages.hpp"
#include "core/http/json_body.hpp"
#include "core/http/state_key.hpp"
#include "core/ntfs_cache/full_path.hpp"

namespace vandrelle::com::duplicate {

namespace {

constexpr std::uint16_t kRequestDataWords = 3, kDriveDataWords = 1, kRequestFileWords = 3,
                        kReplyDataWords = 1, kReplyFileWords = 2;
constexpr std::uint16_t kPhaseFull = 1;
constexpr std::uint64_t kDefaultSampleThreshold = 1 << 20;

template <class T>
T data_field(kj::ArrayPtr<const capnp::byte> data, std::size_t at) {
  if (at + sizeof(T) > data.size()) return T{0};
  T value{0};
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>(value << 8 | data[at + i]);
  return value;
}

template <class T>
void put_field(kj::ArrayPtr<capnp::byte> data, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) data[at + i] = static_cast<capnp::byte>(value >> (8 * i));
}

std::vector<std::uint8_t> flat_bytes(capnp::MessageBuilder& message) {
  const kj::Array<capnp::word> flat = capnp::messageToFlatArray(message);
  const auto bytes = flat.asBytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::unexpected<PeerHashError> malformed(std::string message) {
  return std::unexpected(PeerHashError{PeerHashError::Kind::malformed, std::move(message)});
}

// Runs `read` over the message in `bytes` under the reader limits; errors carry the library's text.
template <class Read>
auto with_message(std::span<const std::uint8_t> bytes, Read&& read)
    -> std::expected<typename std::invoke_result_t<Read, capnp::AnyStruct::Reader>::value_type,
                     PeerHashError> {
  if (bytes.size() % sizeof(capnp::word) != 0) return malformed("the message is not a whole number of words");
  // The library reads aligned words; a body arrives as bytes anywhere in memory.
  auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  if (!bytes.empty()) std::memcpy(words.begin(), bytes.data(), bytes.size());
  try {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kHashTraversalWords;
    options.nestingLimit = kHashNestingLimit;
    capnp::FlatArrayMessageReader message(words.asPtr(), options);
    const capnp::AnyPointer::Reader root = message.getRoot<capnp::AnyPointer>();
    if (!root.isStruct()) return malformed("the root is not a struct");
    return read(root.getAs<capnp::AnyStruct>());
  } catch (const kj::Exception& e) {
    return malformed(e.getDescription().cStr());
  }
}

// Pointer `n` of a struct as a list of structs; a missing or null pointer is an empty list.
std::optional<capnp::List<capnp::AnyStruct>::Reader> struct_list(const capnp::AnyStruct::Reader& s,
                                                                 unsigned n) {
  const auto pointers = s.getPointerSection();
  if (n >= pointers.size() || pointers[n].isNull()) return capnp::List<capnp::AnyStruct>::Reader();
  if (!pointers[n].isList()) return std::nullopt;
  const auto list = pointers[n].getAs<capnp::AnyList>();
  if (list.getElementSize() != capnp::ElementSize::INLINE_COMPOSITE) return std::nullopt;
  return list.as<capnp::List<capnp::AnyStruct>>();
}

std::uint8_t read_status(std::uint16_t status) {
  switch (status) {
    case kHashed:
    case kNotFound:
    case kPermissionDenied:
    case kChanged:
      return static_cast<std::uint8_t>(status);
    default:
      return kFailed;
  }
}

// At most `limit` holders at once; the others wait for a turn.
class Turns {
 public:
  explicit Turns(unsigned limit) : limit_(limit == 0 ? 1 : limit) {}
  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ < limit_; });
    ++running_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned limit_;
  unsigned running_ = 0;
};

struct Turn {
  explicit Turn(Turns& turns) : turns_(turns) { turns_.acquire(); }
  ~Turn() { turns_.release(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  Turns& turns_;
};

// One file to hash once the lock is released: its path, or the outcome already known.
struct Pending {
  std::string path;
  std::uint64_t size = 0, modified = 0;
  std::optional<HashOutcome> known;
};

Pending resolve(const ntfs_cache::CoreData& core, std::uint8_t drive, const RemoteFile& file,
                std::vector<std::string_view>& parts) {
  Pending p{{}, file.size, file.modified, std::nullopt};
  if (drive >= core.drive_count() || !ntfs_cache::slot_is_live(core.slots[drive], file.slot) ||
      core.slots[drive][file.slot].is_dir) {
    p.known = HashOutcome{0, kNotFound};
    return p;
  }
  const ntfs_cache::FileInfo& entry = core.slots[drive][file.slot];
  if (entry.size != file.size || entry.modified != file.modified) {
    p.known = HashOutcome{0, kChanged};
    return p;
  }
  ntfs_cache::build_full_path(core.slots, drive, file.slot, parts, p.path);
  if (p.path.empty()) p.known = HashOutcome{0, kNotFound};
  return p;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PeerHashError> encode_hash_request(bool full,
                                                                            const DuplicateJobParams& params,
                                                                            const RemoteBatch& batch) {
  if (params.head_bytes > 0xFFFFFFFFull)
    return std::unexpected(
        PeerHashError{PeerHashError::Kind::unencodable, "head_bytes does not fit 32 bits"});
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(kRequestDataWords, 1);
    auto data = root.getDataSection();
    put_field<std::uint16_t>(data, 0, full ? kPhaseFull : 0);
    put_field<std::uint8_t>(data, 2, params.fast_mode ? 1 : 0);
    put_field<std::uint32_t>(data, 4, static_cast<std::uint32_t>(params.head_bytes));
    put_field<std::uint16_t>(data, 8, params.sample_blocks);
    put_field<std::uint64_t>(data, 16, params.sample_threshold);
    auto drives = root.getPointerSection()[0].initAsListOfAnyStruct(kDriveDataWords, 1,
                                                                    static_cast<unsigned>(batch.size()));
    unsigned d = 0;
    for (const auto& [position, files] : batch) {
      auto element = drives[d++];
      put_field<std::uint8_t>(element.getDataSection(), 0, position);
      auto list = element.getPointerSection()[0].initAsListOfAnyStruct(kRequestFileWords, 0,
                                                                       static_cast<unsigned>(files.size()));
      for (unsigned i = 0; i < files.size(); ++i) {
        auto fd = list[i].getDataSection();
        put_field<std::uint32_t>(fd, 0, files[i].slot);
        put_field<std::uint64_t>(fd, 8, files[i].size);
        put_field<std::uint64_t>(fd, 16, files[i].modified);
      }
    }
    return flat_bytes(message);
  } catch (const kj::Exception& e) {
    return malformed(e.getDescription().cStr());
  }
}

std::expected<HashRequestData, PeerHashError> decode_hash_request(std::span<const std::uint8_t> bytes) {
  return with_message(
      bytes, [](const capnp::AnyStruct::Reader& root) -> std::expected<HashRequestData, PeerHashError> {
        HashRequestData out;
        const auto data = root.getDataSection();
        out.full = data_field<std::uint16_t>(data, 0) == kPhaseFull;
        out.params.fast_mode = (data_field<std::uint8_t>(data, 2) & 1) != 0;
        out.params.head_bytes = std::max<std::uint64_t>(data_field<std::uint32_t>(data, 4), 1);
        const std::uint16_t blocks = data_field<std::uint16_t>(data, 8);
        out.params.sample_blocks = blocks == 0 ? 9 : std::min<std::uint16_t>(blocks, 64);
        const std::uint64_t threshold = data_field<std::uint64_t>(data, 16);
        out.params.sample_threshold = threshold == 0 ? kDefaultSampleThreshold : threshold;
        const auto drives = struct_list(root, 0);
        if (!drives) return malformed("drives is not a list of structs");
        out.drives.reserve(drives->size());
        for (const capnp::AnyStruct::Reader element : *drives) {
          HashRequestDrive drive;
          drive.drive = data_field<std::uint8_t>(element.getDataSection(), 0);
          // A drive whose files do not read is answered with none; the other drives still count.
          try {
            if (const auto files = struct_list(element, 0)) {
              for (const capnp::AnyStruct::Reader file : *files) {
                const auto fd = file.getDataSection();
                drive.files.push_back({data_field<std::uint32_t>(fd, 0), data_field<std::uint64_t>(fd, 8),
                                       data_field<std::uint64_t>(fd, 16)});
              }
            }
          } catch (const kj::Exception&) {
            drive.files.clear();
          }
          out.drives.push_back(std::move(drive));
        }
        return out;
      });
}

std::expected<std::vector<std::uint8_t>, PeerHashError> encode_hash_reply(
    bool full, std::span<const HashReplyDrive> drives) {
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(kReplyDataWords, 1);
    put_field<std::uint16_t>(root.getDataSection(), 0, full ? kPhaseFull : 0);
    auto list = root.getPointerSection()[0].initAsListOfAnyStruct(kDriveDataWords, 1,
                                                                  static_cast<unsigned>(drives.size()));
    for (unsigned d = 0; d < drives.size(); ++d) {
      auto element = list[d];
      put_field<std::uint8_t>(element.getDataSection(), 0, drives[d].drive);
      auto files = element.getPointerSection()[0].initAsListOfAnyStruct(
          kReplyFileWords, 0, static_cast<unsigned>(drives[d].files.size()));
      for (unsigned i = 0; i < drives[d].files.size(); ++i) {
        const auto& [slot, outcome] = drives[d].files[i];
        auto fd = files[i].getDataSection();
        put_field<std::uint32_t>(fd, 0, slot);
        put_field<std::uint16_t>(fd, 4, outcome.status);
        put_field<std::uint64_t>(fd, 8, outcome.status == kHashed ? outcome.digest : 0);
      }
    }
    return flat_bytes(message);
  } catch (const kj::Exception& e) {
    return malformed(e.getDescription().cStr());
  }
}

std::expected<void, PeerHashError> merge_hash_reply(std::span<const std::uint8_t> bytes,
                                                    const ServerDrives& drives, OutcomeMap& outcomes) {
  auto merged =
      with_message(bytes, [&](const capnp::AnyStruct::Reader& root) -> std::expected<bool, PeerHashError> {
        const auto list = struct_list(root, 0);
        if (!list) return malformed("drives is not a list of structs");
        for (const capnp::AnyStruct::Reader element : *list) {
          const std::uint8_t position = data_field<std::uint8_t>(element.getDataSection(), 0);
          if (position >= drives.drives.size()) continue;
          const std::uint8_t local = drives.drives[position];
          const auto files = struct_list(element, 0);
          if (!files) return malformed("files is not a list of structs");
          for (const capnp::AnyStruct::Reader file : *files) {
            const auto fd = file.getDataSection();
            const std::uint8_t status = read_status(data_field<std::uint16_t>(fd, 4));
            // A peer's identity numbers are its own: they never collapse files here.
            outcomes[outcome_key(local, data_field<std::uint32_t>(fd, 0))] =
                HashOutcome{status == kHashed ? data_field<std::uint64_t>(fd, 8) : 0, status};
          }
        }
        return true;
      });
  if (!merged) return std::unexpected(std::move(merged.error()));
  return {};
}

PeerHasher peer_hasher(HashExchange send) {
  return [send = std::move(send)](const std::string& server, const ServerDrives& drives,
                                  const RemoteBatch& batch, bool full, const DuplicateJobParams& params,
                                  OutcomeMap& outcomes) {
    auto body = encode_hash_request(full, params, batch);
    if (!body) return false;
    auto reply = send(server, std::move(*body));
    if (!reply) return false;
    return merge_hash_reply(*reply, drives, outcomes).has_value();
  };
}

http::Handler duplicate_hash_internal_handler(HashRouteInputs inputs) {
  auto turns = std::make_shared<Turns>(inputs.max_running);
  return [inputs, turns](http::RequestContext& context) {
    constexpr http::Refusal kInvalid{http::RefusalStyle::json_error, msg::kInvalidRequest};
    const std::string& text = context.request.body;
    const auto request =
        decode_hash_request(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!request) {
      base::log(base::LogLevel::warning, "duplicate", "deserialize error: " + request.error().message);
      return http::refuse(context.reply, kInvalid);
    }
    auto shared = context.states.get(http::kCoreDataState);
    if (!shared || !*shared) return http::refuse(context.reply, kInvalid);
    ntfs_cache::SharedCore& core = **shared;

    // Paths and index checks under the read lock; the reading of files without it, so a long
    // hash never holds back the index's writers.
    std::vector<std::vector<Pending>> pending(request->drives.size());
    {
      std::shared_lock lock(core.lock);
      if (!core.data) return http::refuse(context.reply, kInvalid);
      std::vector<std::string_view> parts;
      for (std::size_t d = 0; d < request->drives.size(); ++d)
        for (const RemoteFile& file : request->drives[d].files)
          pending[d].push_back(resolve(*core.data, request->drives[d].drive, file, parts));
    }
    std::vector<HashReplyDrive> reply(request->drives.size());
    {
      const Turn turn(*turns);
      for (std::size_t d = 0; d < pending.size(); ++d) {
        reply[d].drive = request->drives[d].drive;
        reply[d].files.resize(pending[d].size());
        tbb::parallel_for(std::size_t{0}, pending[d].size(), [&](std::size_t i) {
          const Pending& p = pending[d][i];
          reply[d].files[i] = {request->drives[d].files[i].slot,
                               p.known ? *p.known
                                       : hash_file_content(p.path, p.size, p.modified, request->full,
                                                           request->params, inputs.as_real_user)};
        });
      }
    }
    auto bytes = encode_hash_reply(request->full, reply);
    if (!bytes)
      return http::refuse(context.reply,
                          http::Refusal{http::RefusalStyle::json_error, "Serialize failed", 500});
    context.reply.status = 200;
    context.reply.headers.set("content-type", "application/octet-stream");
    context.reply.write(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  };
}

}  // namespace vandrelle::com::duplicate
