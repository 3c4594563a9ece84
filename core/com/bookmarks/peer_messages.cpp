/*
 * Packs a server's search answer and its list of sources into Cap'n Proto messages and unpacks
 * them again. The work of each direction runs inside guarded_write or guarded_read, which own the
 * message and turn its exceptions into BookmarkError values. Optional values travel with a
 * presence number and enums as plain numbers; the readers check both, because a sender may know
 * values this build does not. Text is checked for UTF-8 on reading. Writer and reader must stay in
 * step field by field.
 */
#include "core/com/bookmarks/peer_messages.hpp"

#include <cstring>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include "base/utf8.hpp"
#include "core/com/bookmarks/peer_messages.capnp.h"

namespace vandrelle::com::bookmarks {

using records::BookmarkSource;
using records::BookmarkSourceError;

namespace {

// A word is 8 bytes, so a reader may visit 512 MB of data. Data visited twice counts twice, which
// stops a small message whose pointers lead to the same place over and over. The nesting limit
// bounds the depth of pointers in the same way.
constexpr std::uint64_t kTraversalLimitWords = 64'000'000;
constexpr int kNestingLimit = 64;

// Carries no data; guarded_read catches it and supplies the message, so text_to_string may be
// called only from inside a guarded read.
struct InvalidText {};

// The length comes from the message and not from the first zero byte, so a zero inside the text is
// kept. Throwing lets the readers below assign field after field without checking each one.
std::string text_to_string(capnp::Text::Reader t) {
  std::string s(t.cStr(), t.size());
  if (!base::is_valid_utf8(s)) throw InvalidText{};
  return s;
}

// The enum's number itself goes over the wire, so renumbering BrowserKind would change what other
// servers read.
void write_source(BookmarkSourceMsg::Builder b, const BookmarkSource& s) {
  b.setBrowser(static_cast<std::uint16_t>(s.browser));
  b.setIsLastUsedProfile(s.is_last_used_profile);
  b.setProfileNameUnique(s.profile_name_unique);
  b.setId(s.id);
  b.setBrowserLabel(s.browser_label);
  b.setInstall(s.install);
  b.setProfileDir(s.profile_dir);
  b.setProfilePath(s.profile_path);
  b.setProfileName(s.profile_name);
}

// None for a browser value this build does not know (the caller leaves the record out).
std::optional<BookmarkSource> read_source(BookmarkSourceMsg::Reader r) {
  BookmarkSource s;
  s.id = text_to_string(r.getId());
  s.browser_label = text_to_string(r.getBrowserLabel());
  s.install = text_to_string(r.getInstall());
  s.profile_dir = text_to_string(r.getProfileDir());
  s.profile_path = text_to_string(r.getProfilePath());
  s.profile_name = text_to_string(r.getProfileName());
  s.is_last_used_profile = r.getIsLastUsedProfile();
  s.profile_name_unique = r.getProfileNameUnique();
  // Numbers 0 to 8 are accepted, and the cast must come after this check. The texts were read
  // before it, so bad text in a record with an unknown browser still fails the whole message. A
  // new browser kind needs a higher bound here and in read_bookmark_sources_message.
  if (r.getBrowser() > 8) return std::nullopt;
  s.browser = static_cast<records::BrowserKind>(r.getBrowser());
  return s;
}

void write_error(BookmarkSourceErrorMsg::Builder b, const BookmarkSourceError& e) {
  b.setCode(static_cast<std::uint16_t>(e.code));
  b.setUsedStaleCache(e.used_stale_cache);
  b.setSourceId(e.source_id);
  b.setMessage(e.message);
}

BookmarkSourceError read_error(BookmarkSourceErrorMsg::Reader r) {
  BookmarkSourceError e;
  e.source_id = text_to_string(r.getSourceId());
  e.message = text_to_string(r.getMessage());
  e.used_stale_cache = r.getUsedStaleCache();
  // An unknown code keeps the error and only loses its detail: 4 is kept as it is, 7 becomes
  // kReadFailed.
  e.code = r.getCode() >= 5 ? records::SourceErrorCode::kReadFailed
                            : static_cast<records::SourceErrorCode>(r.getCode());
  return e;
}

// The flat array holds the segment table and the content in whole words, so the length is a
// multiple of 8, as guarded_read demands.
std::string to_bytes(capnp::MessageBuilder& message) {
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

// Calls fn with a reader over an aligned copy of the bytes. Copy and reader end with this
// function, so fn must return values that own their data, not readers into the message.
template <class Fn>
auto guarded_read(std::string_view bytes, Fn&& fn)
    -> std::expected<decltype(fn(std::declval<capnp::MessageReader&>())), BookmarkError> {
  try {
    // A body of 12 bytes is refused here; the division below would otherwise drop its last 4 bytes
    // unnoticed.
    if (bytes.size() % sizeof(capnp::word) != 0)
      return bookmark_failure(BookmarkFailure::message, "message is not a whole number of words");
    // The body's bytes may be unaligned; the reader wants words.
    kj::Array<capnp::word> words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(words.begin(), bytes.data(), bytes.size());
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kTraversalLimitWords;
    options.nestingLimit = kNestingLimit;
    capnp::FlatArrayMessageReader reader(words.asPtr(), options);
    // Cap'n Proto checks pointers as they are followed, so a broken message may throw only while
    // fn reads; the call has to stay inside the try.
    return fn(reader);
  } catch (const kj::Exception& e) {
    return bookmark_failure(BookmarkFailure::message, e.getDescription().cStr());
  } catch (const InvalidText&) {
    return bookmark_failure(BookmarkFailure::message, "text is not valid UTF-8");
  }
}

template <class Fn>
std::expected<std::string, BookmarkError> guarded_write(Fn&& fn) {
  try {
    capnp::MallocMessageBuilder message;
    fn(message);
    return to_bytes(message);
  } catch (const kj::Exception& e) {
    return bookmark_failure(BookmarkFailure::message, e.getDescription().cStr());
  }
}

}  // namespace

std::expected<std::string, BookmarkError> write_bookmark_hits_message(const ShardAnswer& answer) {
  return guarded_write([&](capnp::MessageBuilder& message) {
    auto root = message.initRoot<ShardAnswerMsg>();
    root.setTotal(answer.total);
    // Lists get their full size when they are made and cannot grow later, so each one is sized
    // first and then filled by index.
    auto hits = root.initHits(static_cast<unsigned>(answer.hits.size()));
    for (unsigned i = 0; i < answer.hits.size(); ++i) {
      const auto& h = answer.hits[i];
      auto b = hits[i];
      // The presence number keeps a date of 0 apart from no date: 0 is sent as 1 and 0, none as 0
      // and 0.
      b.setDateAddedPresence(h.date_added_ms ? 1 : 0);
      b.setDateAddedMs(h.date_added_ms.value_or(0));
      b.setLastUsedPresence(h.last_used_ms ? 1 : 0);
      b.setLastUsedMs(h.last_used_ms.value_or(0));
      b.setInDefaultBrowser(h.in_default_browser);
      b.setScore(h.score);
      b.setServerName(h.server_name);
      b.setId(h.id);
      b.setTitle(h.title);
      b.setUrl(h.url);
      b.setDomain(h.domain);
      auto occ = b.initOccurrences(static_cast<unsigned>(h.occurrences.size()));
      for (unsigned j = 0; j < h.occurrences.size(); ++j) {
        const auto& o = h.occurrences[j];
        auto ob = occ[j];
        // Shifted up by one so that 0 can mean no root: the enum's 0 travels as 1, and the reader
        // takes the one off again.
        ob.setFolderRoot(o.folder_root ? static_cast<std::uint16_t>(static_cast<int>(*o.folder_root) + 1)
                                       : 0);
        ob.setDateAddedPresence(o.date_added_ms ? 1 : 0);
        ob.setDateAddedMs(o.date_added_ms.value_or(0));
        ob.setLastUsedPresence(o.last_used_ms ? 1 : 0);
        ob.setLastUsedMs(o.last_used_ms.value_or(0));
        ob.setSourceId(o.source_id);
        ob.setTitle(o.title);
        ob.setUrl(o.url);
        ob.setFolderPath(o.folder_path);
      }
      auto ids = b.initSourceIds(static_cast<unsigned>(h.source_ids.size()));
      for (unsigned j = 0; j < h.source_ids.size(); ++j) ids.set(j, h.source_ids[j]);
      b.setPreferredSourceId(h.preferred_source_id);
      b.setFolderText(h.folder_text);
      b.setSourcesKey(h.sources_key);
    }
    auto sources = root.initSources(static_cast<unsigned>(answer.sources.size()));
    for (unsigned i = 0; i < answer.sources.size(); ++i) write_source(sources[i], answer.sources[i]);
    auto errors = root.initErrors(static_cast<unsigned>(answer.errors.size()));
    for (unsigned i = 0; i < answer.errors.size(); ++i) write_error(errors[i], answer.errors[i]);
    root.setErrorCode(answer.error_code);
    root.setErrorMessage(answer.error_message);
  });
}

// One invalid text fails the whole answer, while an unknown enum number costs only its own field
// or record.
std::expected<ShardAnswer, BookmarkError> read_bookmark_hits_message(std::string_view bytes) {
  return guarded_read(bytes, [](capnp::MessageReader& reader) {
    const auto root = reader.getRoot<ShardAnswerMsg>();
    ShardAnswer a;
    a.total = root.getTotal();
    for (const auto h : root.getHits()) {
      BookmarkHit hit;
      if (h.getDateAddedPresence() == 1) hit.date_added_ms = h.getDateAddedMs();
      if (h.getLastUsedPresence() == 1) hit.last_used_ms = h.getLastUsedMs();
      hit.in_default_browser = h.getInDefaultBrowser();
      hit.score = h.getScore();
      hit.server_name = text_to_string(h.getServerName());
      hit.id = text_to_string(h.getId());
      hit.title = text_to_string(h.getTitle());
      hit.url = text_to_string(h.getUrl());
      hit.domain = text_to_string(h.getDomain());
      for (const auto o : h.getOccurrences()) {
        records::BookmarkOccurrence occ;
        const auto root_value = o.getFolderRoot();
        // 1 to 4 become the enum's 0 to 3. Any other number, such as 5, leaves the root unset but
        // keeps the occurrence.
        if (root_value >= 1 && root_value <= 4)
          occ.folder_root = static_cast<records::FolderRoot>(root_value - 1);
        if (o.getDateAddedPresence() == 1) occ.date_added_ms = o.getDateAddedMs();
        if (o.getLastUsedPresence() == 1) occ.last_used_ms = o.getLastUsedMs();
        occ.source_id = text_to_string(o.getSourceId());
        occ.title = text_to_string(o.getTitle());
        occ.url = text_to_string(o.getUrl());
        occ.folder_path = text_to_string(o.getFolderPath());
        hit.occurrences.push_back(std::move(occ));
      }
      for (const auto id : h.getSourceIds()) hit.source_ids.push_back(text_to_string(id));
      hit.preferred_source_id = text_to_string(h.getPreferredSourceId());
      hit.folder_text = text_to_string(h.getFolderText());
      hit.sources_key = text_to_string(h.getSourcesKey());
      a.hits.push_back(std::move(hit));
    }
    // Sources with an unknown browser are left out here, yet hits keep their ids, so a hit may
    // name a source that this list lacks.
    for (const auto s : root.getSources())
      if (auto src = read_source(s)) a.sources.push_back(std::move(*src));
    for (const auto e : root.getErrors()) a.errors.push_back(read_error(e));
    a.error_code = text_to_string(root.getErrorCode());
    a.error_message = text_to_string(root.getErrorMessage());
    return a;
  });
}

std::expected<std::string, BookmarkError> write_bookmark_sources_message(const SourcesAnswer& answer) {
  return guarded_write([&](capnp::MessageBuilder& message) {
    auto root = message.initRoot<SourcesAnswerMsg>();
    // The presence number is needed because 0 is also a valid browser number.
    root.setDefaultBrowserPresence(answer.default_browser ? 1 : 0);
    root.setDefaultBrowser(answer.default_browser ? static_cast<std::uint16_t>(*answer.default_browser) : 0);
    auto statuses = root.initStatuses(static_cast<unsigned>(answer.statuses.size()));
    for (unsigned i = 0; i < answer.statuses.size(); ++i) {
      const auto& s = answer.statuses[i];
      auto b = statuses[i];
      b.setAvailable(s.available);
      b.setCached(s.cached);
      b.setItemCountPresence(s.item_count ? 1 : 0);
      b.setItemCount(s.item_count.value_or(0));
      write_source(b.initSource(), s.source);
      b.setErrorPresence(s.error ? 1 : 0);
      // Without an error the field is never set up; the reader looks at the presence number before
      // it touches it.
      if (s.error) write_error(b.initError(), *s.error);
    }
  });
}

std::expected<SourcesAnswer, BookmarkError> read_bookmark_sources_message(std::string_view bytes) {
  return guarded_read(bytes, [](capnp::MessageReader& reader) {
    const auto root = reader.getRoot<SourcesAnswerMsg>();
    SourcesAnswer a;
    // An unknown default browser reads as none, and the statuses are still used.
    if (root.getDefaultBrowserPresence() == 1 && root.getDefaultBrowser() < 9)
      a.default_browser = static_cast<records::BrowserKind>(root.getDefaultBrowser());
    for (const auto s : root.getStatuses()) {
      BookmarkSourceStatus st;
      auto src = read_source(s.getSource());
      st.available = s.getAvailable();
      st.cached = s.getCached();
      if (s.getItemCountPresence() == 1) st.item_count = s.getItemCount();
      if (s.getErrorPresence() == 1) st.error = read_error(s.getError());
      // A status whose source has an unknown browser is dropped as a whole, but only after its
      // error was read, so bad text there still fails the message.
      if (!src) continue;
      st.source = std::move(*src);
      a.statuses.push_back(std::move(st));
    }
    return a;
  });
}

}  // namespace vandrelle::com::bookmarks
