/*
 * Reads and writes the fields of a plain record by name, guided by a table that gives each field's
 * type, offset, element count and optional range. An assignment is split at its first '=', the
 * name is looked up, and the value is parsed element by element into a separate byte buffer; the
 * record is touched only once all of it has been accepted. Checking a value takes the same path
 * without the last copy. Printing goes the other way, from the record's bytes to text that can be
 * parsed again as a value.
 */
#include "cli/fields.h"

#include "cli/numbers.h"
#include "cli/report.h"

#include <strings.h>

#include <cstring>
#include <limits>
#include <vector>

namespace cli {

namespace {

// Limits are doubles so that one record serves whole and real types alike; a double holds the
// limits of the 8, 16 and 32 bit types exactly.
struct TypeInfo {
  const char* name;
  size_t size;
  double lo, hi;
};

TypeInfo info(FieldType t) {
  switch (t) {
    case FieldType::kInt8:
      return {"int8", 1, -128, 127};
    case FieldType::kUInt8:
      return {"uint8", 1, 0, 255};
    case FieldType::kInt16:
      return {"int16", 2, -32768, 32767};
    case FieldType::kUInt16:
      return {"uint16", 2, 0, 65535};
    case FieldType::kInt32:
      return {"int32", 4, -2147483648.0, 2147483647.0};
    case FieldType::kUInt32:
      return {"uint32", 4, 0, 4294967295.0};
    case FieldType::kInt64:
      return {"int64", 8, -9223372036854775808.0, 9223372036854775807.0};
    case FieldType::kDouble:
      return {"double", 8, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  }
  return {"?", 0, 0, 0};
}

// One element parsed into its bytes.
bool parse_element(const Field& f, std::string_view text, unsigned char* out, std::string* why) {
  const TypeInfo t = info(f.type);
  // A field whose lo and hi are both 0 has no range of its own and gets its type's limits. A range
  // of 0..5 counts as narrowed, since one end is not 0.
  const bool narrowed = f.lo != 0 || f.hi != 0;
  const double lo = narrowed ? f.lo : t.lo, hi = narrowed ? f.hi : t.hi;
  if (f.type == FieldType::kDouble) {
    double v = 0;
    if (!parse_real(text, lo, hi, &v, why)) return false;
    std::memcpy(out, &v, 8);
    return true;
  }
  int64_t v = 0;
  // 9223372036854775807 has no exact double and becomes 2^63, which does not fit back into an
  // int64_t. The full range is therefore taken from numeric_limits and only a narrowed one is
  // converted.
  const int64_t ilo =
      f.type == FieldType::kInt64 && !narrowed ? std::numeric_limits<int64_t>::min() : int64_t(lo);
  const int64_t ihi =
      f.type == FieldType::kInt64 && !narrowed ? std::numeric_limits<int64_t>::max() : int64_t(hi);
  if (!parse_integer(text, ilo, ihi, &v, why)) return false;
  // Little-endian: the low bytes are the field's value.
  std::memcpy(out, &v, t.size);
  return true;
}

// The bytes are copied into a variable of the right type first, because p need not be aligned for
// it.
std::string element_text(const Field& f, const unsigned char* p) {
  char buf[64];
  switch (f.type) {
    case FieldType::kInt8:
      return std::to_string(int(int8_t(*p)));
    case FieldType::kUInt8:
      return std::to_string(int(*p));
    case FieldType::kInt16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return std::to_string(v);
    }
    case FieldType::kUInt16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return std::to_string(v);
    }
    case FieldType::kInt32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return std::to_string(v);
    }
    case FieldType::kUInt32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return std::to_string(v);
    }
    case FieldType::kInt64: {
      int64_t v;
      std::memcpy(&v, p, 8);
      return std::to_string(v);
    }
    case FieldType::kDouble: {
      double v;
      std::memcpy(&v, p, 8);
      // Ten significant digits: 0.1 prints as 0.1 and a third as 0.3333333333, so the text may be
      // slightly off the stored value.
      std::snprintf(buf, sizeof buf, "%.10g", v);
      return buf;
    }
  }
  return {};
}

// The elements of "{a,b}" or "a,b" (blanks around elements allowed in arrays).
bool split_elements(std::string_view v, int count, std::vector<std::string_view>* out, std::string* why) {
  // A lone "{" is refused here too, as its last character is not '}'; so the text has at least two
  // characters when the braces are cut off.
  if (count > 1 && !v.empty() && v.front() == '{') {
    if (v.back() != '}') {
      *why = cat(quoted(v), " has no closing '}'");
      return false;
    }
    v = v.substr(1, v.size() - 2);
  }
  // A single value is passed on untouched, commas and blanks included, and the number parser
  // judges it.
  if (count <= 1) {
    out->push_back(v);
    return true;
  }
  // Empty elements are kept: "1,,3" gives "1", "" and "3", and the parser then refuses the empty
  // one instead of the later values moving up a place.
  size_t start = 0;
  for (;;) {
    const size_t comma = v.find(',', start);
    std::string_view e =
        v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!e.empty() && e.front() == ' ') e.remove_prefix(1);
    while (!e.empty() && e.back() == ' ') e.remove_suffix(1);
    out->push_back(e);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Fewer values than elements are accepted; only too many are an error.
  if (int(out->size()) > count) {
    *why = cat(std::to_string(out->size()), " values for ", std::to_string(count), " elements");
    return false;
  }
  return true;
}

// Parses a whole value into bytes laid out as in the record, sized for the elements given and not
// for f.count. On failure bytes may be partly filled, so callers use it only after true. Errors in
// arrays count elements from 1.
bool parse_value(const Field& f, std::string_view value, std::vector<unsigned char>* bytes, size_t* used,
                 std::string* why) {
  std::vector<std::string_view> elements;
  if (!split_elements(value, f.count, &elements, why)) return false;
  const size_t size = info(f.type).size;
  bytes->assign(size * elements.size(), 0);
  for (size_t i = 0; i < elements.size(); ++i) {
    std::string reason;
    if (!parse_element(f, elements[i], bytes->data() + i * size, &reason)) {
      *why = elements.size() > 1 ? cat("element ", std::to_string(i + 1), ": ", reason) : reason;
      return false;
    }
  }
  *used = elements.size();
  return true;
}

}  // namespace

const char* field_type_name(FieldType type) { return info(type).name; }

const Field* find_field(std::span<const Field> fields, std::string_view name) {
  // A string_view need not end in a null, so the lengths are compared first and strncasecmp is
  // held to that length. Without the length test "wid" would match "width".
  for (const Field& f : fields)
    if (std::strlen(f.name) == name.size() && strncasecmp(f.name, name.data(), name.size()) == 0) return &f;
  return nullptr;
}

bool check_field_value(const Field& field, std::string_view value, std::string* why) {
  std::vector<unsigned char> bytes;
  size_t used = 0;
  std::string reason;
  if (parse_value(field, value, &bytes, &used, &reason)) return true;
  if (why) *why = cat("field ", field.name, ": ", reason);
  return false;
}

bool assign_field(std::span<const Field> fields, void* record, std::string_view assignment,
                  std::string* why) {
  // The first '=' divides, so a value may hold further ones. An empty name is refused, while an
  // empty value is left to the parser.
  const size_t eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    if (why) *why = cat(quoted(assignment), " is not FIELD=VALUE");
    return false;
  }
  const std::string_view name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
  const Field* f = find_field(fields, name);
  if (!f) {
    if (why) *why = cat("unknown field ", quoted(name), " (--help lists the fields)");
    return false;
  }
  std::vector<unsigned char> bytes;
  size_t used = 0;
  std::string reason;
  if (!parse_value(*f, value, &bytes, &used, &reason)) {
    if (why) *why = cat("field ", f->name, ": ", reason);
    return false;
  }
  // Only the elements given are overwritten: "1,2" for an int16 field of 4 elements copies 4
  // bytes, and the last two elements keep what the record held.
  std::memcpy(static_cast<unsigned char*>(record) + f->offset, bytes.data(), bytes.size());
  return true;
}

std::string field_value(const Field& field, const void* record) {
  const auto* p = static_cast<const unsigned char*>(record) + field.offset;
  // Fields of one element are written bare and arrays as "{1,2,3}", both of which parse_value
  // takes.
  if (field.count <= 1) return element_text(field, p);
  std::string s = "{";
  const size_t size = info(field.type).size;
  for (int i = 0; i < field.count; ++i) {
    if (i) s += ',';
    s += element_text(field, p + i * size);
  }
  s += '}';
  return s;
}

void print_fields(FILE* out, std::span<const Field> fields) {
  // The longest name sets the column width, so the table is gone through once before anything is
  // printed.
  size_t width = 0;
  for (const Field& f : fields) width = std::max(width, std::strlen(f.name));
  for (const Field& f : fields) {
    std::string type = field_type_name(f.type);
    if (f.count > 1) type += cat("[", std::to_string(f.count), "]");
    std::string help = f.help ? f.help : "";
    // The same test as in parse_element: only a field's own range is shown, and the separating
    // comma only after a help text.
    if (f.lo != 0 || f.hi != 0) {
      char range[96];
      std::snprintf(range, sizeof range, "%s%.10g..%.10g", help.empty() ? "" : ", ", f.lo, f.hi);
      help += range;
    }
    if (help.empty())
      std::fprintf(out, "  %-*s  %s\n", int(width), f.name, type.c_str());
    else
      std::fprintf(out, "  %-*s  %-12s %s\n", int(width), f.name, type.c_str(), help.c_str());
  }
}

}  // namespace cli
