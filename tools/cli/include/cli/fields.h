// FIELD=VALUE over a record's field list: the tools' way of setting any field of an engine's or
// module's settings record from the command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace cli {

enum class FieldType : uint8_t { kInt8, kUInt8, kInt16, kUInt16, kInt32, kUInt32, kInt64, kDouble };

struct Field {
  const char* name;
  FieldType type;
  size_t offset;  // in the record
  int count = 1;  // elements of an array field, given as "{1,2,3}" or "1,2,3"
  const char* help = nullptr;
  // Allowed range when narrower than the type's; both 0: the type's own range.
  double lo = 0, hi = 0;
};

const char* field_type_name(FieldType type);
// The field of that name (any case), or null.
const Field* find_field(std::span<const Field> fields, std::string_view name);

// Sets a field from "NAME=VALUE". A value that is not wholly a number of the field's type within
// its range is refused and the record is left as it was; why names the field and the reason.
bool assign_field(std::span<const Field> fields, void* record, std::string_view assignment, std::string* why);

// Checks a value for a field without storing it.
bool check_field_value(const Field& field, std::string_view value, std::string* why);

// The value of a field as text ("{a,b,...}" for arrays).
std::string field_value(const Field& field, const void* record);

// One line per field: name, type (with [count]) and help; for --help.
void print_fields(FILE* out, std::span<const Field> fields);

}  // namespace cli
