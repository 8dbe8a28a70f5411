// The JSON reader: simdjson On-Demand with positions, typed values, objects, arrays and skipping.
//
// simdjson reports syntax errors by kind only, sometimes far from their cause, and sometimes not
// at all (a skipped value is never looked at). So simdjson does the reading, skipped values are
// walked and checked here, and when simdjson rejects the text the strict scanner of json_syntax
// runs over it once to say what is wrong and where. The scanner runs only on that failure path.
//
// Sections: positions; the reader (simdjson's state for one document, its errors, and the
// helpers every read uses); typed values (numbers, booleans, strings and the values read from
// them); objects and arrays; skipping, which checks what it passes over, and a value's text as it
// stands (read by skipping it); documents, where a read starts and where a broken text gets its
// syntax error.
#include "wire/json.hpp"

#include <simdjson.h>

#include "wire/json_syntax.hpp"

static_assert(hm_wire::json::kRoom >= simdjson::SIMDJSON_PADDING);

namespace hm_wire::json {

using hm_core::Error;
using hm_core::fail;
using hm_core::Result;
using syntax::kMaxDepth;
using syntax::NumberKind;
using syntax::scan_number;
using syntax::whitespace;

// ---------------------------------------------------------------------------------------------
// Positions

std::string position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {  // count characters, not continuation bytes
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

// ---------------------------------------------------------------------------------------------
// The reader

namespace detail {

struct Reader {
  std::string_view text;         // the caller's text, for positions and the syntax scanner
  simdjson::padded_string copy;  // when the caller's text has no room after it
  simdjson::padded_string_view padded;
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document document;
  std::size_t depth = 0;  // containers entered by read_object, read_array and skip

  Reader(std::string_view source, bool has_room) : text(source) {
    if (has_room) {
      padded = simdjson::padded_string_view(source.data(), source.size(),
                                            source.size() + simdjson::SIMDJSON_PADDING);
    } else {
      copy = simdjson::padded_string(source);
      padded = copy;
    }
  }

  std::size_t offset_of(const char* p) const { return static_cast<std::size_t>(p - padded.data()); }

  Error at(std::size_t offset, std::string_view message) const {
    return Error(fmt::format("{} at {}", message, position(text, offset)));
  }

  // Where simdjson stopped, or the end of the text when it is past the last token.
  std::size_t current_offset() {
    const char* location = nullptr;
    if (document.current_location().get(location) != simdjson::SUCCESS) return text.size();
    return offset_of(location);
  }

  // A simdjson failure that is not about a value's type: the text is not JSON. read_document
  // replaces this error with the scanner's when the scanner finds the fault; should it find none,
  // simdjson's own words stand, where simdjson stopped.
  Error syntax(simdjson::error_code code, std::optional<std::size_t> where = std::nullopt) {
    if (code == simdjson::CAPACITY || code == simdjson::MEMALLOC) {
      return at(0, "the document is too large to read");
    }
    return at(where ? *where : current_offset(), simdjson::error_message(code));
  }
};

}  // namespace detail

namespace {

simdjson::ondemand::value& raw(void* value) {
  return *static_cast<simdjson::ondemand::value*>(value);
}

// The offset where a value's token starts.
std::size_t token_offset(detail::Reader& reader, simdjson::ondemand::value& value) {
  return reader.offset_of(value.raw_json_token().data());
}

// The token of a scalar without the whitespace simdjson keeps after it.
std::string_view trimmed_token(simdjson::ondemand::value& value) {
  std::string_view token = value.raw_json_token();
  while (!token.empty() && whitespace(token.back())) token.remove_suffix(1);
  return token;
}

const char* describe(simdjson::ondemand::json_type type) {
  switch (type) {
    case simdjson::ondemand::json_type::array:
      return "an array";
    case simdjson::ondemand::json_type::object:
      return "an object";
    case simdjson::ondemand::json_type::number:
      return "a number";
    case simdjson::ondemand::json_type::string:
      return "a string";
    case simdjson::ondemand::json_type::boolean:
      return "a boolean";
    case simdjson::ondemand::json_type::null:
      return "null";
  }
  return "a value";
}

// Keeps Reader::depth in step with the containers being read.
class DepthGuard {
 public:
  explicit DepthGuard(detail::Reader& reader) : reader_(reader) { ++reader_.depth; }
  ~DepthGuard() { --reader_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool too_deep() const { return reader_.depth > kMaxDepth; }

 private:
  detail::Reader& reader_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Typed values

Error Value::error_here(std::string_view message) const { return reader_->at(offset_, message); }

namespace {

// The value's JSON type, or the error when it is not the `expected` one.
Result<void> expect_type(detail::Reader& reader, simdjson::ondemand::value& value,
                         std::size_t offset, simdjson::ondemand::json_type expected,
                         std::string_view expected_text) {
  simdjson::ondemand::json_type type;
  if (const auto code = value.type().get(type)) return fail(reader.syntax(code, offset));
  if (type != expected) {
    return fail(reader.at(
        offset, fmt::format("invalid type: {}, expected {}", describe(type), expected_text)));
  }
  return {};
}

Result<std::uint64_t> read_unsigned(detail::Reader& reader, simdjson::ondemand::value& value,
                                    std::size_t offset, std::uint64_t max,
                                    std::string_view expected) {
  if (auto typed =
          expect_type(reader, value, offset, simdjson::ondemand::json_type::number, expected);
      !typed) {
    return fail(std::move(typed.error()));
  }
  const std::string_view token = trimmed_token(value);
  std::size_t end = 0;
  const NumberKind kind = scan_number(token, 0, end);
  if (kind == NumberKind::Invalid) return fail(reader.syntax(simdjson::NUMBER_ERROR, offset));
  if (kind == NumberKind::Fractional) {
    return fail(reader.at(
        offset, fmt::format("invalid type: a number with a fraction or an exponent, expected {}",
                            expected)));
  }
  const auto out_of_range = [&] {
    return fail(reader.at(offset, fmt::format("number out of range, expected {}", expected)));
  };
  std::uint64_t number = 0;
  if (token.front() == '-') {
    // -0 is zero; every other negative integer is out of range.
    std::int64_t negative = 0;
    if (value.get_int64().get(negative) != simdjson::SUCCESS || negative != 0) {
      return out_of_range();
    }
    return 0;
  }
  if (value.get_uint64().get(number) != simdjson::SUCCESS || number > max) return out_of_range();
  return number;
}

}  // namespace

Result<std::uint32_t> Value::read_u32() {
  auto number =
      read_unsigned(*reader_, raw(value_), offset_, UINT32_MAX, "an unsigned 32-bit integer");
  if (!number) return fail(std::move(number.error()));
  return static_cast<std::uint32_t>(*number);
}

Result<std::uint64_t> Value::read_u64() {
  return read_unsigned(*reader_, raw(value_), offset_, UINT64_MAX, "an unsigned 64-bit integer");
}

Result<bool> Value::read_bool() {
  auto& value = raw(value_);
  if (auto typed = expect_type(*reader_, value, offset_, simdjson::ondemand::json_type::boolean,
                               "a boolean");
      !typed) {
    return fail(std::move(typed.error()));
  }
  bool result = false;
  if (const auto code = value.get_bool().get(result)) return fail(reader_->syntax(code, offset_));
  return result;
}

Result<std::string_view> Value::read_string_view() {
  auto& value = raw(value_);
  if (auto typed =
          expect_type(*reader_, value, offset_, simdjson::ondemand::json_type::string, "a string");
      !typed) {
    return fail(std::move(typed.error()));
  }
  // A string with no escape in it is its own text: taken where it stands, without the copy
  // that unescaping makes. The parser has already checked the whole document's strings (UTF-8,
  // no raw control characters) before any value is read.
  const std::string_view token = trimmed_token(value);
  if (token.size() >= 2 && token.back() == '"' && token.find('\\') == std::string_view::npos) {
    simdjson::ondemand::raw_json_string consumed;
    if (const auto code = value.get_raw_json_string().get(consumed)) {
      return fail(reader_->syntax(code, offset_));
    }
    return token.substr(1, token.size() - 2);
  }
  std::string_view text;
  if (const auto code = value.get_string().get(text)) return fail(reader_->syntax(code, offset_));
  return text;
}

Result<std::string> Value::read_string() {
  auto text = read_string_view();
  if (!text) return fail(std::move(text.error()));
  return std::string(*text);
}

Result<hm_core::Version> Value::read_version() { return read_text(hm_core::Version::parse); }
Result<hm_core::Platform> Value::read_platform() { return read_text(hm_core::parse_platform); }
Result<Channel> Value::read_channel() { return read_text(parse_channel); }
Result<Digest> Value::read_digest() { return read_text(Digest::parse); }
Result<RelativePath> Value::read_relative_path() { return read_text(RelativePath::parse); }
Result<BootstrapName> Value::read_bootstrap_name() { return read_text(BootstrapName::parse); }
Result<Timestamp> Value::read_timestamp() { return read_text(Timestamp::parse); }

// ---------------------------------------------------------------------------------------------
// Objects and arrays

Result<void> Value::read_object(std::span<const std::string_view> keys,
                                FunctionRef<Result<void>(std::size_t, Value&)> on_field) {
  return read_object(keys, on_field, [](std::string_view, Value& other) { return other.skip(); });
}

Result<void> Value::read_object(std::span<const std::string_view> keys,
                                FunctionRef<Result<void>(std::size_t, Value&)> on_field,
                                FunctionRef<Result<void>(std::string_view, Value&)> on_other) {
  auto& reader = *reader_;
  auto& value = raw(value_);
  if (auto typed =
          expect_type(reader, value, offset_, simdjson::ondemand::json_type::object, "an object");
      !typed) {
    return fail(std::move(typed.error()));
  }
  const DepthGuard depth(reader);
  if (depth.too_deep()) {
    return fail(error_here("the document nests arrays and objects too deeply"));
  }
  simdjson::ondemand::object object;
  if (const auto code = value.get_object().get(object)) return fail(reader.syntax(code, offset_));
  // Records have a handful of keys; one bit each.
  std::uint64_t seen = 0;
  const std::size_t count = std::min<std::size_t>(keys.size(), 64);
  for (auto entry : object) {
    simdjson::ondemand::field field;
    if (const auto code = std::move(entry).get(field)) return fail(reader.syntax(code));
    const std::size_t key_offset = reader.offset_of(field.key().raw()) - 1;  // at the quote
    // As with string values, a key without escapes is read where it stands.
    std::string_view key;
    const char* key_text = field.key().raw();
    const char* key_end = key_text;
    while (*key_end != '"' && *key_end != '\\') ++key_end;  // the closing quote is there
    if (*key_end == '"') {
      key = std::string_view(key_text, static_cast<std::size_t>(key_end - key_text));
    } else if (const auto code = field.unescaped_key().get(key)) {
      return fail(reader.syntax(code, key_offset));
    }
    std::size_t index = 0;
    while (index < count && keys[index] != key) ++index;
    simdjson::ondemand::value& field_value = field.value();
    Value child(reader, &field_value, token_offset(reader, field_value));
    if (index == count) {
      if (auto other = on_other(key, child); !other) return other;
      continue;
    }
    if (seen & (std::uint64_t{1} << index)) {
      return fail(reader.at(key_offset, fmt::format("duplicate field `{}`", keys[index])));
    }
    seen |= std::uint64_t{1} << index;
    if (auto read = on_field(index, child); !read) return read;
  }
  for (std::size_t index = 0; index < count; ++index) {
    if (!(seen & (std::uint64_t{1} << index))) {
      // Point at the closing brace: only after it did the reader know. simdjson stands on the
      // token after the object, or past the end of the text.
      std::size_t end = reader.current_offset();
      do {
        if (end == 0) break;
        --end;
      } while (whitespace(reader.text[end]));
      if (reader.text[end] != '}') end = offset_;
      return fail(reader.at(end, fmt::format("missing field `{}`", keys[index])));
    }
  }
  return {};
}

Result<void> Value::read_array(FunctionRef<Result<void>(Value&)> on_element) {
  auto& reader = *reader_;
  auto& value = raw(value_);
  if (auto typed =
          expect_type(reader, value, offset_, simdjson::ondemand::json_type::array, "an array");
      !typed) {
    return fail(std::move(typed.error()));
  }
  const DepthGuard depth(reader);
  if (depth.too_deep()) {
    return fail(error_here("the document nests arrays and objects too deeply"));
  }
  simdjson::ondemand::array array;
  if (const auto code = value.get_array().get(array)) return fail(reader.syntax(code, offset_));
  for (auto entry : array) {
    simdjson::ondemand::value element;
    if (const auto code = std::move(entry).get(element)) return fail(reader.syntax(code));
    Value child(reader, &element, token_offset(reader, element));
    if (auto read = on_element(child); !read) return read;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Skipping, and a value's text as it stands

Result<std::string_view> Value::read_json_text() {
  auto& value = raw(value_);
  simdjson::ondemand::json_type type;
  if (const auto code = value.type().get(type)) return fail(reader_->syntax(code, offset_));
  const bool container =
      type == simdjson::ondemand::json_type::object || type == simdjson::ondemand::json_type::array;
  // A scalar is its own token; a container ends where the reader stands once it is consumed.
  const std::string_view token = container ? std::string_view() : trimmed_token(value);
  if (auto skipped = skip(); !skipped) return fail(std::move(skipped.error()));
  if (!container) return token;
  std::size_t end = reader_->current_offset();
  while (end > offset_ && whitespace(reader_->text[end - 1])) --end;
  return reader_->text.substr(offset_, end - offset_);
}

Result<void> Value::skip() {
  auto& reader = *reader_;
  auto& value = raw(value_);
  simdjson::ondemand::json_type type;
  if (const auto code = value.type().get(type)) return fail(reader.syntax(code, offset_));
  switch (type) {
    case simdjson::ondemand::json_type::object: {
      const DepthGuard depth(reader);
      if (depth.too_deep()) {
        return fail(error_here("the document nests arrays and objects too deeply"));
      }
      simdjson::ondemand::object object;
      if (const auto code = value.get_object().get(object)) {
        return fail(reader.syntax(code, offset_));
      }
      for (auto entry : object) {
        simdjson::ondemand::field field;
        if (const auto code = std::move(entry).get(field)) return fail(reader.syntax(code));
        std::string_view key;  // unescaping checks the key's escapes
        if (const auto code = field.unescaped_key().get(key)) return fail(reader.syntax(code));
        simdjson::ondemand::value& field_value = field.value();
        Value child(reader, &field_value, token_offset(reader, field_value));
        if (auto skipped = child.skip(); !skipped) return skipped;
      }
      return {};
    }
    case simdjson::ondemand::json_type::array: {
      const DepthGuard depth(reader);
      if (depth.too_deep()) {
        return fail(error_here("the document nests arrays and objects too deeply"));
      }
      simdjson::ondemand::array array;
      if (const auto code = value.get_array().get(array)) {
        return fail(reader.syntax(code, offset_));
      }
      for (auto entry : array) {
        simdjson::ondemand::value element;
        if (const auto code = std::move(entry).get(element)) return fail(reader.syntax(code));
        Value child(reader, &element, token_offset(reader, element));
        if (auto skipped = child.skip(); !skipped) return skipped;
      }
      return {};
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view text;
      if (const auto code = value.get_string().get(text)) {
        return fail(reader.syntax(code, offset_));
      }
      return {};
    }
    case simdjson::ondemand::json_type::number: {
      // Checked by the grammar alone: a well-formed number of any size or precision is JSON.
      // simdjson passes over a scalar that is never read.
      std::size_t end = 0;
      const auto token = trimmed_token(value);
      if (scan_number(token, 0, end) == NumberKind::Invalid) {
        return fail(reader.syntax(simdjson::NUMBER_ERROR, offset_));
      }
      return {};
    }
    case simdjson::ondemand::json_type::boolean:
    case simdjson::ondemand::json_type::null: {
      const auto token = trimmed_token(value);
      if (token != "true" && token != "false" && token != "null") {
        return fail(reader.syntax(simdjson::T_ATOM_ERROR, offset_));
      }
      return {};
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Documents

namespace {
Result<void> read_document(std::string_view text, bool has_room,
                           FunctionRef<Result<void>(Value&)> read_root);
}  // namespace

Result<void> read_document(std::string_view text, FunctionRef<Result<void>(Value&)> read_root) {
  return read_document(text, false, read_root);
}

Result<void> read_document_with_room(std::string_view text,
                                     FunctionRef<Result<void>(Value&)> read_root) {
  return read_document(text, true, read_root);
}

namespace {

Result<void> read_document(std::string_view text, bool has_room,
                           FunctionRef<Result<void>(Value&)> read_root) {
  detail::Reader reader(text, has_room);
  auto read = [&]() -> Result<void> {
    if (const auto code = reader.parser.allocate(reader.padded.size(), kMaxDepth + 2)) {
      return fail(reader.syntax(code, 0));
    }
    if (const auto code = reader.parser.iterate(reader.padded).get(reader.document)) {
      return fail(reader.syntax(code, 0));
    }
    // simdjson reads a scalar root only through the document itself; documents here are objects.
    simdjson::ondemand::json_type type;
    if (const auto code = reader.document.type().get(type)) return fail(reader.syntax(code, 0));
    if (type != simdjson::ondemand::json_type::object &&
        type != simdjson::ondemand::json_type::array) {
      const char* start = nullptr;
      const std::size_t offset = reader.document.current_location().get(start) == simdjson::SUCCESS
                                     ? reader.offset_of(start)
                                     : 0;
      return fail(
          reader.at(offset, fmt::format("invalid type: {}, expected an object", describe(type))));
    }
    // The root is read through a value so that every record reader takes the same type.
    simdjson::ondemand::value root;
    if (const auto code = reader.document.get_value().get(root)) {
      return fail(reader.syntax(code, 0));
    }
    Value value(reader, &root, token_offset(reader, root));
    if (auto read_value = read_root(value); !read_value) return read_value;
    const char* rest = nullptr;
    if (reader.document.current_location().get(rest) == simdjson::SUCCESS) {
      return fail(reader.at(reader.offset_of(rest), "trailing characters after the document"));
    }
    return {};
  }();
  // A text that is not JSON fails as such, whatever the reader met first: simdjson reads lazily,
  // and a type error in front of a cut-off end should not hide that the document is broken.
  if (!read) {
    if (const auto error = syntax::first_syntax_error(text)) {
      return fail(reader.at(error->offset, error->message));
    }
  }
  return read;
}

}  // namespace

}  // namespace hm_wire::json
