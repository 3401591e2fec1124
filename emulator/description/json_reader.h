// Strict reading of a JSON machine description: every value is read through a Node that knows
// its file and JSON path, so that an error names both, and objects refuse fields they don't know.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/core/guid_text.h"
#include "uefi/uefi.h"

namespace emu::desc {

// A refused description: which file, where in it (a JSON path such as "$.disks[0].image"), why.
struct DescriptionError : std::runtime_error {
  DescriptionError(std::string file_, std::string path_, std::string reason_);
  std::string file, path, reason;
};

class Node {
 public:
  Node(const nlohmann::json &value, std::string file, std::string path)
      : j_(&value), file_(std::move(file)), path_(std::move(path)) {}

  const std::string &Path() const { return path_; }
  const std::string &File() const { return file_; }
  const nlohmann::json &Json() const { return *j_; }
  [[noreturn]] void Fail(const std::string &reason) const;

  bool IsObject() const { return j_->is_object(); }
  bool IsArray() const { return j_->is_array(); }
  bool IsString() const { return j_->is_string(); }
  bool IsNull() const { return j_->is_null(); }
  bool IsNumber() const { return j_->is_number_integer() || j_->is_number_unsigned(); }

  // Objects: fails unless every field is one of `known`.
  void OnlyFields(std::initializer_list<const char *> known) const;
  void OnlyFields(const std::vector<const char *> &known) const;
  bool Has(const char *field) const;
  Node Field(const char *field) const;  // fails when absent
  // Arrays.
  size_t Size() const;
  Node At(size_t index) const;
  std::vector<Node> Items() const;  // fails unless an array

  std::string String() const;
  bool Bool() const;
  // An unsigned number: a JSON integer or a string in decimal or 0x-hexadecimal, at most max.
  uint64_t Uint(uint64_t max = UINT64_MAX) const;
  EFI_GUID Guid() const;                   // registry form, or an alias of the alias table
  std::vector<uint8_t> Hex() const;        // hexadecimal digits, blanks and ':' allowed between bytes
  std::u16string Ucs2() const;             // the string as UCS-2 (characters outside BMP refused)

  // Optional fields with a default.
  std::string StringOr(const char *field, const std::string &fallback) const;
  uint64_t UintOr(const char *field, uint64_t fallback, uint64_t max = UINT64_MAX) const;
  bool BoolOr(const char *field, bool fallback) const;

 private:
  const nlohmann::json *j_;
  std::string file_, path_;
};

// UTF-8 text as UCS-2 code units; false with the byte offset and the reason of the first fault
// (malformed or truncated UTF-8, a character outside the BMP).
bool Utf8ToUcs2(const std::string &text, std::u16string *out, size_t *at, std::string *why);

using emu::ParseGuidText;  // the registry form, either case (core/guid_text.h)
std::string GuidText(const EFI_GUID &g);  // upper-case registry form

// Names a description may use for the GUIDs users need most: "global", "setup", ...
struct GuidAlias {
  const char *name;
  const EFI_GUID *guid;
};
const std::vector<GuidAlias> &GuidAliases();

}  // namespace emu::desc
