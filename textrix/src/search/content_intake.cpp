/*
 * Replaces or removes the indexed documents of the files named in a batch. The batch is first
 * reduced to one entry per file, then the remaining entries run in parallel, each queuing a delete
 * through file_documents_query and, for an index action, adding a fresh document. Tasks share the
 * writer under a shared lock and report failure through one atomic flag.
 */
#include "textrix/src/search/content_intake.hpp"

#include <atomic>
#include <map>

#include <tbb/parallel_for.h>

#include "textrix/src/query/boolean_query.hpp"
#include "textrix/src/query/term_query.hpp"

namespace textrix {

// Both clauses are Must because an inode number is unique only within its drive.
std::unique_ptr<Query> file_documents_query(const ContentFields& fields, std::uint8_t drive,
                                            std::uint64_t inode) {
  std::vector<BooleanQuery::Clause> clauses;
  clauses.emplace_back(ClauseKind::Must, std::make_unique<TermQuery>(Term::from_u64(fields.drive_idx, drive),
                                                                     RecordOption::Basic));
  clauses.emplace_back(ClauseKind::Must,
                       std::make_unique<TermQuery>(Term::from_u64(fields.inode, inode), RecordOption::Basic));
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

TextrixResult<void> add_indexed_documents(std::span<const ExtractionEntry> entries, LockedIndexWriter& writer,
                                          const ContentFields& fields) {
  if (!writer.writer) return fail(TextrixError::internal_error("add document failed"));
  // The last entry per file, in batch order of that last entry.
  std::map<std::pair<std::uint8_t, std::uint64_t>, std::size_t> last;
  // Later entries overwrite earlier ones: for files A, B, A the map holds A = 2 and B = 1, and the
  // next loop makes chosen = {1, 2}.
  for (std::size_t i = 0; i < entries.size(); ++i) last[{entries[i].drive, entries[i].inode}] = i;
  std::vector<std::size_t> chosen;
  chosen.reserve(last.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (last[{entries[i].drive, entries[i].inode}] == i) chosen.push_back(i);
  }
  std::atomic<bool> add_failed{false};
  tbb::parallel_for(std::size_t{0}, chosen.size(), [&](std::size_t k) {
    const ExtractionEntry& e = entries[chosen[k]];
    // Runs after the reduction, so a last entry with another action also cancels an earlier index
    // entry of that file.
    if (e.action != kIntakeIndex && e.action != kIntakeRemove) return;
    // Held until the task ends, so an exclusive locker can't commit between a file's delete and
    // its add.
    std::shared_lock lock(writer.mu);
    const auto deleted = writer.writer->delete_query(*file_documents_query(fields, e.drive, e.inode));
    if (e.action != kIntakeIndex) return;  // a failed remove is ignored: the next batch retries it
    if (!deleted) {
      // Adding anyway would leave the old document beside the new one.
      add_failed = true;
      return;
    }
    DefaultDocument doc;
    (void)doc.add_field_value(fields.drive_idx, OwnedValue(std::uint64_t{e.drive}));
    (void)doc.add_field_value(fields.inode, OwnedValue(e.inode));
    (void)doc.add_field_value(fields.modified_time, OwnedValue(e.modified));
    (void)doc.add_text(fields.body, e.text);
    // A failure only sets the flag; the other tasks carry on, and documents already added are not
    // taken back.
    if (!writer.writer->add_document(std::move(doc))) add_failed = true;
  });
  if (add_failed) return fail(TextrixError::internal_error("add document failed"));
  return {};
}

}  // namespace textrix
