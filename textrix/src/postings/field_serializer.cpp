/*
 * Turns terms, given in key order with ascending documents, into postings, positions and a term
 * dictionary. The calls run `open`, then `new_term`, `write_doc` per document and `close_term` for
 * each term, and `close` at the end. Blocks are encoded as they fill but held in memory, because
 * the skip data goes in front of them and its length is known only when the term ends.
 * `close_term` then writes the buffers and enters the term's byte ranges in the dictionary, which
 * `close` writes out.
 */
#include "textrix/src/postings/field_serializer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "textrix/common/panic.hpp"
#include "textrix/common/vint.hpp"
#include "textrix/src/postings/skip_entry.hpp"

namespace textrix {
namespace {

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::expected<void, IoError> write_all(CompositeFileWriter* w, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  return w->write(bytes);
}

}  // namespace

std::expected<FieldSerializer, IoError> FieldSerializer::open(FieldSerializerParts parts, RecordOption record,
                                                              std::uint64_t total_tokens,
                                                              std::optional<FieldNormReader> fieldnorms,
                                                              const BlockMaxWeightFactory* weights,
                                                              BitPacker4x packer) {
  FieldSerializer s;
  s.parts_ = parts;
  s.record_ = record;
  // A null pointer and an empty function both become null, so `new_term` tests only the pointer.
  // The factory is not copied and must outlive the serializer.
  s.weights_ = (weights != nullptr && *weights) ? weights : nullptr;
  s.encoder_ = BlockEncoder(packer);
  s.positions_encoder_ = BlockEncoder(packer);
  // With no documents the average would divide by zero; `new_term` makes the same test before it
  // uses it.
  if (fieldnorms && fieldnorms->num_docs() > 0) {
    s.average_fieldnorm_ = static_cast<float>(total_tokens) / static_cast<float>(fieldnorms->num_docs());
  }
  s.fieldnorms_ = std::move(fieldnorms);
  std::vector<std::uint8_t> header;
  put_u64(header, total_tokens);
  if (auto w = parts.postings->write(header); !w) return std::unexpected(w.error());
  // Taken after the 8-byte token count, so term offsets are relative to the first byte behind it
  // and the first term starts at 0.
  s.data_start_ = parts.postings->bytes_written();
  return s;
}

std::expected<void, IoError> FieldSerializer::new_term(std::span<const std::uint8_t> key,
                                                       std::uint32_t term_doc_freq, bool has_term_freqs) {
  if (term_open_) panic("Called new_term, while the previous term was not closed.");
  key_.assign(reinterpret_cast<const char*>(key.data()), key.size());
  // The dictionary needs strictly increasing keys; a caller's ordering bug is reported as an
  // error here rather than left to stop the process inside the dictionary builder.
  if (has_last_key_ && !(last_key_ < key_)) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "term keys must be strictly increasing"));
  }
  term_open_ = true;
  block_len_ = 0;
  last_doc_in_block_ = 0;
  info_ = TermInfo{};
  info_.postings_start = info_.postings_end = parts_.postings->bytes_written() - data_start_;
  info_.positions_start = info_.positions_end = positions_written_;
  // A term can lack frequencies in a field that records them; its blocks then hold only documents
  // and use the Basic skip layout.
  term_has_freqs_ = has_term_freqs && record_ != RecordOption::Basic;
  term_weight_.reset();
  if (term_has_freqs_ && weights_ != nullptr && fieldnorms_ && fieldnorms_->num_docs() > 0) {
    term_weight_ = (*weights_)(term_doc_freq, fieldnorms_->num_docs(), average_fieldnorm_);
  }
  return {};
}

// Documents must arrive in ascending order within a term. Position blocks ignore document borders:
// with three documents of 50 deltas each, the third one's 28th delta fills a block and its other
// 22 start the next.
void FieldSerializer::write_doc(DocId doc, std::uint32_t tf, std::span<const std::uint32_t> position_deltas) {
  ++info_.doc_freq;
  block_docs_[block_len_] = doc;
  block_tfs_[block_len_] = tf;
  if (++block_len_ == POSTINGS_BLOCK_LEN) write_full_block();
  if (record_ != RecordOption::WithFreqsAndPositions) return;
  // The positions stream holds no document borders, so the term frequency is what tells how many
  // deltas belong to each document.
  if (position_deltas.size() != tf) {
    panic(fmt::format("assertion `left == right` failed: {} positions for a term frequency of {}",
                      position_deltas.size(), tf));
  }
  for (std::uint32_t delta : position_deltas) {
    pending_positions_[pending_len_] = delta;
    if (++pending_len_ == POSTINGS_BLOCK_LEN) flush_positions_block();
  }
}

void FieldSerializer::flush_positions_block() {
  const auto [width, bytes] = positions_encoder_.compress_block_unsorted(pending_positions_.data());
  // Widths are gathered apart from the data because `close_term` writes all of them ahead of the
  // blocks.
  position_widths_.push_back(width);
  position_data_.insert(position_data_.end(), bytes.begin(), bytes.end());
  pending_len_ = 0;
}

void FieldSerializer::write_full_block() {
  // `last_doc_in_block_` still names the previous block's last id here, or 0 in the first block;
  // it may move on only after this call.
  const auto [doc_bits, doc_bytes] = encoder_.compress_block_sorted(block_docs_.data(), last_doc_in_block_);
  if (doc_bits >= 32) panic(fmt::format("bitwidth needs to be less than 32, but got {}", doc_bits));
  SkipEntry entry;
  entry.last_doc = block_docs_[POSTINGS_BLOCK_LEN - 1];
  entry.doc_num_bits = doc_bits;
  last_doc_in_block_ = entry.last_doc;
  // The copy must come before the frequencies are encoded, since that call reuses the buffer
  // `doc_bytes` points into.
  postings_buf_.insert(postings_buf_.end(), doc_bytes.begin(), doc_bytes.end());
  if (!term_has_freqs_) {
    entry.append_to(skip_buf_, RecordOption::Basic);
    block_len_ = 0;
    return;
  }
  alignas(16) std::array<std::uint32_t, POSTINGS_BLOCK_LEN> tf_minus_one;
  std::uint32_t tf_sum = 0;
  for (std::size_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) {
    // Frequencies here must be at least 1. Storing one less turns a block where every tf is 1 into
    // all zeros.
    tf_minus_one[i] = block_tfs_[i] - 1;
    tf_sum += block_tfs_[i];
  }
  const auto [tf_bits, tf_bytes] = encoder_.compress_block_unsorted(tf_minus_one.data());
  postings_buf_.insert(postings_buf_.end(), tf_bytes.begin(), tf_bytes.end());
  entry.tf_num_bits = tf_bits;
  entry.tf_sum = tf_sum;
  choose_block_max(&entry.block_max_fieldnorm_id, &entry.block_max_tf);
  entry.append_to(skip_buf_, record_);
  block_len_ = 0;
}

// Picks the document with the highest tf / (tf + c), which need not have the highest tf: tf 2 with
// c 0.5 gives 0.8 and beats tf 3 with c 1.0, which gives 0.75.
void FieldSerializer::choose_block_max(std::uint8_t* fieldnorm_id, std::uint32_t* tf) const {
  *fieldnorm_id = 0;
  *tf = 0;
  // Without a weight the pair stays (0, 0).
  if (!term_weight_) return;
  const auto& c = term_weight_->norm_by_fieldnorm_id;
  float best_value = 0;
  for (std::size_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) {
    const std::uint8_t id = fieldnorms_->fieldnorm_id(block_docs_[i]);
    const float t = static_cast<float>(block_tfs_[i]);
    const float value = t / (t + c[id]);
    // Ties go to the later document: replace unless the best so far is strictly greater.
    if (i == 0 || !(best_value > value)) {
      best_value = value;
      *fieldnorm_id = id;
      *tf = block_tfs_[i];
    }
  }
}

std::expected<void, IoError> FieldSerializer::close_term() {
  if (!term_open_) return {};
  if (block_len_ > 0) {
    const auto docs = encoder_.compress_vint_sorted({block_docs_.data(), block_len_}, last_doc_in_block_);
    postings_buf_.insert(postings_buf_.end(), docs.begin(), docs.end());
    if (term_has_freqs_) {
      // Unlike the packed blocks, the tail stores each tf as it is, not less 1.
      const auto tfs = encoder_.compress_vint_unsorted({block_tfs_.data(), block_len_});
      postings_buf_.insert(postings_buf_.end(), tfs.begin(), tfs.end());
    }
    block_len_ = 0;
  }
  // True exactly when at least one full block was written. A term of 300 documents gets a skip
  // length, two skip entries, two packed blocks and 44 VInt documents; one of 127 has no skip part
  // and begins with its VInts.
  if (info_.doc_freq >= POSTINGS_BLOCK_LEN) {
    std::vector<std::uint8_t> len;
    append_vint(skip_buf_.size(), len);
    if (auto w = write_all(parts_.postings, len); !w) return w;
    if (auto w = write_all(parts_.postings, skip_buf_); !w) return w;
  }
  if (auto w = write_all(parts_.postings, postings_buf_); !w) return w;
  postings_buf_.clear();
  skip_buf_.clear();
  term_weight_.reset();
  info_.postings_end = parts_.postings->bytes_written() - data_start_;

  if (record_ == RecordOption::WithFreqsAndPositions) {
    if (pending_len_ > 0) {
      const auto tail = positions_encoder_.compress_vint_unsorted({pending_positions_.data(), pending_len_});
      position_data_.insert(position_data_.end(), tail.begin(), tail.end());
      pending_len_ = 0;
    }
    // For 300 deltas the head is the count 2 and two width bytes; two packed blocks and 44 VInts
    // follow. The tail's length is not stored.
    std::vector<std::uint8_t> head;
    append_vint(position_widths_.size(), head);
    head.insert(head.end(), position_widths_.begin(), position_widths_.end());
    if (auto w = write_all(parts_.positions, head); !w) return w;
    if (auto w = write_all(parts_.positions, position_data_); !w) return w;
    positions_written_ += head.size() + position_data_.size();
    position_widths_.clear();
    position_data_.clear();
    info_.positions_end = positions_written_;
  }
  dictionary_.insert(key_, info_);
  // The swap keeps this key for the next order check and lets `key_` reuse the older key's
  // storage.
  last_key_.swap(key_);
  has_last_key_ = true;
  term_open_ = false;
  return {};
}

std::expected<void, IoError> FieldSerializer::close() {
  // A term still open is finished first, so that its entry is in the dictionary before that is
  // built.
  if (auto closed = close_term(); !closed) return closed;
  const std::vector<std::uint8_t> dictionary = dictionary_.finish();
  return write_all(parts_.terms, dictionary);
}

}  // namespace textrix
