// The one error of every settings file (the main settings in core/settings and the other records
// in core/settings_records): an outer text that names what failed ("could not read
// config/config.json", "could not parse llm_config.json") and a cause (the file system's or the
// JSON reader's message). No setting's value ever appears in either part.
#pragma once

#include <string>

namespace vandrelle::settings {

class Error {
 public:
  enum class Code {
    kRead,     // environment: the file could not be read (missing, unreadable)
    kParse,    // the text is not a valid record
    kWrite,    // environment: the file could not be written or replaced
    kHash,     // environment: the password hash could not be computed (out of memory)
    kInvalid,  // the record reads but asks for what cannot be (a chat profile without a model)
    kNoSpace,  // environment: a write failed for want of room (a full disk, or a used-up quota)
  };

  static Error read(std::string message, std::string cause = {});
  static Error parse(std::string message, std::string cause = {});
  static Error write(std::string message, std::string cause = {});
  static Error hash(std::string message);
  static Error invalid(std::string message);
  static Error no_space(std::string message, std::string cause = {});
  // A write failure named by `message` over the failure `inner` (its text as the cause), keeping
  // whether it was for want of room.
  static Error write_over(std::string message, const Error& inner);

  bool is_no_space() const { return code_ == Code::kNoSpace; }

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& cause() const { return cause_; }
  // "could not parse config/config.json: missing field `username` at line 1 column 2", or the
  // message alone when there is no cause.
  std::string to_string() const;

 private:
  Error(Code code, std::string message, std::string cause)
      : code_(code), message_(std::move(message)), cause_(std::move(cause)) {}

  Code code_;
  std::string message_;
  std::string cause_;
};

}  // namespace vandrelle::settings
