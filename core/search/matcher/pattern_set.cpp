/*
 * Compiles pattern lists into a Hyperscan database and scans texts with it, using PCRE2 to confirm
 * reports when the database is approximate. PatternSet::compile decides once which kind a set
 * gets, and a non-empty `confirmers` list records that choice for make_scratch and scan_raw. A set
 * must be compiled first, then each thread makes a scratch from it, and scans pass that scratch
 * back in. The compiled Rep is shared and constant, while everything a scan writes to lives in the
 * scratch or on the stack.
 */
#include "core/search/matcher/pattern_set.hpp"

#include <vector>

#include <fmt/format.h>
#include <hs/hs.h>

// Must come before the include: pcre2.h uses it to map the generic pcre2_ names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace vandrelle::search::matcher {

// The library's message goes in as an argument, so braces in it are not read as format fields.
Error Error::compile_failed(std::string_view library_message, int index) {
  return {Code::kCompileFailed, fmt::format(fmt::runtime(kPatternCompilationFailed), library_message, index)};
}

namespace {

struct DatabaseFree {
  void operator()(hs_database_t* db) const { hs_free_database(db); }
};
using Database = std::unique_ptr<hs_database_t, DatabaseFree>;

struct ScratchFree {
  void operator()(hs_scratch_t* s) const { hs_free_scratch(s); }
};
struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// A null `db` marks failure, and then `message` and `index` explain it; an index of -1 means that
// no single pattern is to blame.
struct CompileOutcome {
  Database db;
  std::string message;
  int index = -1;
};

// The patterns go to the library as NUL-terminated strings, so a NUL inside one would cut it
// short; PatternSet::compile rejects those beforehand. Ids are the positions in `patterns`, which
// callers use to map a hit back to its pattern.
CompileOutcome compile_database(std::span<const std::string> patterns, unsigned flags) {
  std::vector<const char*> exprs;
  std::vector<unsigned> flag_list(patterns.size(), flags);
  std::vector<unsigned> ids;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    exprs.push_back(patterns[i].c_str());
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  hs_error_t rc = hs_compile_multi(exprs.data(), flag_list.data(), ids.data(),
                                   static_cast<unsigned>(patterns.size()), HS_MODE_BLOCK,
                                   /*platform=*/nullptr, &db, &err);
  CompileOutcome out;
  if (rc != HS_SUCCESS) {
    // The text is copied out here because hs_free_compile_error releases it below.
    out.message = err && err->message ? err->message : "hs_compile_multi failed";
    out.index = err ? err->expression : -1;
    hs_free_compile_error(err);
    return out;
  }
  out.db.reset(db);
  return out;
}

// The exact engine's reading of one pattern under the scanner flags. The prefilter form only
// exists for patterns the scanner cannot take exactly (back-references, look-arounds, huge
// repeats), which the backtracking engine does take.
std::expected<pcre2_code*, std::string> compile_confirmer(const std::string& pattern, unsigned flags) {
  // Only the flags that change what matches are carried over: 0xA9 gives caseless plus UTF, 0xA8
  // gives UTF alone. PCRE2_MATCH_INVALID_UTF lets texts with broken UTF-8 be searched instead of
  // being refused with an error.
  std::uint32_t options = 0;
  if (flags & kFlagCaseless) options |= PCRE2_CASELESS;
  if (flags & kFlagUtf8) options |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code,
                                 &offset, nullptr);
  if (!re) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return std::unexpected(std::string(reinterpret_cast<char*>(buf)));
  }
  return re;
}

}  // namespace

struct PatternSet::Rep {
  Database db;
  std::size_t count = 0;
  // Non-empty exactly when `db` is the approximate form: one exact program per pattern id.
  std::vector<std::unique_ptr<pcre2_code, CodeFree>> confirmers;
};

// `match_data` stays null for a set in the exact form, whose scans do not run PCRE2.
struct PatternScratch::Rep {
  std::unique_ptr<hs_scratch_t, ScratchFree> scratch;
  std::unique_ptr<pcre2_match_data, MatchDataFree> match_data;
};

PatternScratch::PatternScratch() = default;
PatternScratch::PatternScratch(PatternScratch&&) noexcept = default;
PatternScratch& PatternScratch::operator=(PatternScratch&&) noexcept = default;
PatternScratch::~PatternScratch() = default;
// False for a default-constructed or moved-from scratch, neither of which may be passed to a scan.
bool PatternScratch::valid() const { return rep_ && rep_->scratch; }

PatternSet::PatternSet() = default;
PatternSet::PatternSet(PatternSet&&) noexcept = default;
PatternSet& PatternSet::operator=(PatternSet&&) noexcept = default;
PatternSet::~PatternSet() = default;

std::size_t PatternSet::size() const { return rep_ ? rep_->count : 0; }
bool PatternSet::confirms_reports() const { return rep_ && !rep_->confirmers.empty(); }

std::expected<PatternSet, Error> PatternSet::compile(std::span<const std::string> patterns, unsigned flags) {
  for (const std::string& p : patterns) {
    if (p.find('\0') != std::string::npos) return std::unexpected(Error::pattern_has_nul());
  }
  auto rep = std::make_shared<Rep>();
  rep->count = patterns.size();
  // The exact form first: it is what almost every pattern gets, at the cost of one compile.
  // Only when it fails is the requested (approximate) form tried, and its errors are the ones
  // reported, so a pattern the approximate form accepts is accepted here too.
  if (flags & kFlagPrefilter) {
    // Clears just the prefilter bit, for example 0xA9 becomes 0x29, so case and UTF handling stay
    // the same in both attempts.
    CompileOutcome exact = compile_database(patterns, flags & ~kFlagPrefilter);
    if (exact.db) {
      rep->db = std::move(exact.db);
    } else {
      CompileOutcome approx = compile_database(patterns, flags);
      if (!approx.db) return std::unexpected(Error::compile_failed(approx.message, approx.index));
      rep->db = std::move(approx.db);
      // Pushed in pattern order, because scan_raw indexes this list by the reported id. One
      // pattern that PCRE2 refuses fails the whole set, as its reports could not be confirmed.
      for (const std::string& p : patterns) {
        auto re = compile_confirmer(p, flags);
        if (!re) return std::unexpected(Error::library("pcre2_compile: " + re.error()));
        rep->confirmers.emplace_back(*re);
      }
    }
  } else {
    // Reached by flag sets without the prefilter bit, such as the highlight ones (0x121, 0x120);
    // there is one attempt and no confirmers.
    CompileOutcome requested = compile_database(patterns, flags);
    if (!requested.db) return std::unexpected(Error::compile_failed(requested.message, requested.index));
    rep->db = std::move(requested.db);
  }
  PatternSet set;
  set.rep_ = std::move(rep);
  return set;
}

std::expected<PatternScratch, Error> PatternSet::make_scratch(std::string_view failure_text) const {
  PatternScratch s;
  s.rep_ = std::make_unique<PatternScratch::Rep>();
  hs_scratch_t* raw = nullptr;
  // `rep_` is tested first, so a moved-from set ends in the scratch error instead of a null
  // dereference.
  if (!rep_ || hs_alloc_scratch(rep_->db.get(), &raw) != HS_SUCCESS)
    return std::unexpected(Error::scratch(failure_text));
  s.rep_->scratch.reset(raw);
  if (!rep_->confirmers.empty()) {
    // One offset pair is enough, since scan_raw looks at the return code and not at group
    // positions.
    s.rep_->match_data.reset(pcre2_match_data_create(1, nullptr));
    if (!s.rep_->match_data) return std::unexpected(Error::scratch(failure_text));
  }
  return s;
}

// Expects a scratch made by this set's make_scratch and does not check it. The callback is a C
// function pointer, so the lambda captures nothing and gets its state through `c`, which lives on
// the stack until hs_scan returns.
bool PatternSet::scan_raw(PatternScratch& scratch, std::string_view text, HitFn fn, void* ctx) const {
  struct Ctx {
    const Rep* rep;
    pcre2_match_data* md;
    std::string_view text;
    HitFn fn;
    void* user;
  } c{rep_.get(), scratch.rep_->match_data.get(), text, fn, ctx};
  auto on_match = [](unsigned id, unsigned long long from, unsigned long long to, unsigned, void* p) -> int {
    auto* state = static_cast<Ctx*>(p);
    if (!state->rep->confirmers.empty()) {
      // An approximate report: it counts only if the exact program matches somewhere in the text.
      int rc = pcre2_match(state->rep->confirmers[id].get(), reinterpret_cast<PCRE2_SPTR>(state->text.data()),
                           state->text.size(), 0, 0, state->md, nullptr);
      // Zero still counts as a match: it means that the pattern has more groups than the one
      // offset pair holds, as "(a)(b)" does. For "foo(?=bar)" an approximate report on "food" gets
      // a negative code here; returning 0 drops it and lets the scan go on, since another pattern
      // may still match.
      if (rc < 0) return 0;
    }
    // The offsets handed on are the scanner's, even for a confirmed report. A non-zero result
    // makes hs_scan stop.
    return state->fn(state->user, id, from, to) ? 1 : 0;
  };
  hs_error_t rc = hs_scan(rep_->db.get(), text.data(), static_cast<unsigned>(text.size()), /*flags=*/0,
                          scratch.rep_->scratch.get(), on_match, &c);
  // HS_SCAN_TERMINATED is what a stop requested by the callback returns, so it counts as success.
  return rc == HS_SUCCESS || rc == HS_SCAN_TERMINATED;
}

}  // namespace vandrelle::search::matcher
