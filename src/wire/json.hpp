// Strict reading of JSON documents into records, and the JSON forms of the release values.
//
// Reading runs simdjson's On-Demand parser underneath: the document is read once, front to back,
// in the order the reader asks for values. The rules every record follows:
//   - an object's keys may come in any order; keys the record does not know are skipped whatever
//     their value (the skipped value is still checked to be well-formed JSON);
//   - a key given twice fails with "duplicate field `{}`";
//   - a missing key fails with "missing field `{}`", naming the first missing key in the order the
//     record declares them;
//   - a value of the wrong JSON type, a number out of its field's range, a negative or fractional
//     number where an unsigned integer belongs, and text that is not JSON fail with this reader's
//     own message;
//   - a string that a value grammar rejects (a version, a digest, ...) fails with the outermost
//     message of that grammar's error alone;
//   - only whitespace may follow the document.
// Every error is one message that ends with the position where reading stopped,
// " at line {} column {}" (both counted from 1; columns count characters).
//
// A record reader is a function over a Value. Its keys are an enumeration and a table naming
// them in the enumeration's order (checked when compiled), so a field cannot go to the wrong
// slot, and a key left out of the switch is a compiler warning:
//
//   enum class PendingKey { version };
//   constexpr auto kPendingKeys = json::key_table<PendingKey>({{PendingKey::version, "version"}});
//
//   hm_core::Result<Pending> read_pending(json::Value& value) {
//     std::optional<hm_core::Version> version;
//     auto read = value.read_object(kPendingKeys, [&](PendingKey key, json::Value& field) {
//       switch (key) {
//         case PendingKey::version:
//           return json::store(version, field.read_version());
//       }
//       std::unreachable();
//     });
//     if (!read) return hm_core::fail(std::move(read.error()));
//     return Pending{*version};  // every key was present, or read_object failed
//   }
//   auto pending = json::read_document<Pending>(text, read_pending);
//
// Writing is json_write.hpp's: the JSON forms of the same values for nlohmann::ordered_json.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/version.hpp"
#include "wire/bootstrap_name.hpp"
#include "wire/channel.hpp"
#include "wire/digest.hpp"
#include "wire/relative_path.hpp"
#include "wire/timestamp.hpp"

namespace hm_wire::json {

// A non-owning reference to a callable, for callbacks that never outlive the call they are
// passed to.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)  // NOLINT: converts implicitly, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// The keys of one record: an enumeration whose values run 0, 1, 2, ... and their names in that
// order. Made only by key_table, at compile time.
template <class Key, std::size_t N>
class KeyTable {
 public:
  std::span<const std::string_view> names() const { return names_; }
  std::array<std::string_view, N> names_;
};

template <class Key>
struct KeyName {
  Key key;
  std::string_view name;
};

// The table of `entries`; a table that does not list every key in the enumeration's order, once
// each, does not compile.
template <class Key, std::size_t N>
consteval KeyTable<Key, N> key_table(const KeyName<Key> (&entries)[N]) {
  KeyTable<Key, N> table{};
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(entries[i].key) != i) {
      throw "a key table names its keys in the order of their enumeration";
    }
    table.names_[i] = entries[i].name;
  }
  return table;
}

namespace detail {
struct Reader;
}

// One JSON value of a document being read. Values exist only inside the callbacks of
// read_document, read_object and read_array, and each must be read exactly once, by one of the
// read_ functions or skip(); reading is single-threaded. Every failure is one message with the
// value's position.
class Value {
 public:
  // Reads an object. For each key listed in `keys` the callback gets the key's index in `keys`
  // and its value, in document order; other keys are skipped. Fails on a duplicate listed key, on
  // the first listed key (in `keys` order) that is missing, or with the callback's own error.
  hm_core::Result<void> read_object(
      std::span<const std::string_view> keys,
      FunctionRef<hm_core::Result<void>(std::size_t, Value&)> on_field);
  // The same over a record's key table: the callback gets the key itself.
  template <class Key, std::size_t N, class OnField>
  hm_core::Result<void> read_object(const KeyTable<Key, N>& keys, OnField&& on_field) {
    return read_object(keys.names(), [&](std::size_t index, Value& field) -> hm_core::Result<void> {
      return on_field(static_cast<Key>(index), field);
    });
  }
  // The same, but a key not in `keys` goes with its value to `on_other` (which must read or skip
  // it) instead of being skipped: for keys a record reads on its own terms, duplicates included.
  hm_core::Result<void> read_object(
      std::span<const std::string_view> keys,
      FunctionRef<hm_core::Result<void>(std::size_t, Value&)> on_field,
      FunctionRef<hm_core::Result<void>(std::string_view, Value&)> on_other);
  template <class Key, std::size_t N, class OnField, class OnOther>
  hm_core::Result<void> read_object(const KeyTable<Key, N>& keys, OnField&& on_field,
                                    OnOther&& on_other) {
    return read_object(
        keys.names(),
        [&](std::size_t index, Value& field) -> hm_core::Result<void> {
          return on_field(static_cast<Key>(index), field);
        },
        on_other);
  }
  // Reads an array, calling the callback for each element in order.
  hm_core::Result<void> read_array(FunctionRef<hm_core::Result<void>(Value&)> on_element);

  hm_core::Result<std::uint32_t> read_u32();
  hm_core::Result<std::uint64_t> read_u64();
  hm_core::Result<bool> read_bool();
  hm_core::Result<std::string> read_string();

  // A string parsed by a value grammar `parse(std::string_view) -> Result<T>`; a rejection fails
  // with the grammar's outermost message and this value's position.
  template <class Parse>
  auto read_text(Parse&& parse) -> decltype(parse(std::string_view())) {
    auto text = read_string_view();
    if (!text) return hm_core::fail(std::move(text.error()));
    auto value = parse(*text);
    if (!value) return hm_core::fail(error_here(value.error().message()));
    return value;
  }
  hm_core::Result<hm_core::Version> read_version();
  hm_core::Result<hm_core::Platform> read_platform();
  hm_core::Result<Channel> read_channel();
  hm_core::Result<Digest> read_digest();
  hm_core::Result<RelativePath> read_relative_path();
  hm_core::Result<BootstrapName> read_bootstrap_name();
  hm_core::Result<Timestamp> read_timestamp();

  // Consumes the value, whatever its type, checking that it is well-formed.
  hm_core::Result<void> skip();
  // The same, giving the value's JSON text (valid while the document is), to be read again by
  // read_document where a failure must not fail the document around it.
  hm_core::Result<std::string_view> read_json_text();

  // An error about this value: `message` followed by the value's position.
  hm_core::Error error_here(std::string_view message) const;

  Value(detail::Reader& reader, void* value, std::size_t offset)
      : reader_(&reader), value_(value), offset_(offset) {}

 private:
  // The string's text, valid until the next value is read.
  hm_core::Result<std::string_view> read_string_view();

  detail::Reader* reader_;
  void* value_;         // the simdjson value, owned by the caller that made this Value
  std::size_t offset_;  // where the value starts in the text
};

// Reads `text` as one JSON document whose root `read_root` reads, and checks that nothing but
// whitespace follows. The root must be an object or an array (a scalar root fails as "expected an
// object": every document here is an object). The text need not be padded; it is copied once.
// When reading fails and the text is not JSON, the error is the first syntax error, whatever the
// reader met before it.
hm_core::Result<void> read_document(std::string_view text,
                                    FunctionRef<hm_core::Result<void>(Value&)> read_root);

// The same over a text that is followed in memory by kRoom readable bytes (their content does not
// matter), which is then read where it stands instead of being copied.
inline constexpr std::size_t kRoom = 64;
hm_core::Result<void> read_document_with_room(std::string_view text,
                                              FunctionRef<hm_core::Result<void>(Value&)> read_root);

template <class T, class Read>
hm_core::Result<T> read_document(std::string_view text, Read&& read_root) {
  std::optional<T> result;
  auto read = read_document(text, [&](Value& root) -> hm_core::Result<void> {
    auto value = read_root(root);
    if (!value) return hm_core::fail(std::move(value.error()));
    result.emplace(std::move(*value));
    return {};
  });
  if (!read) return hm_core::fail(std::move(read.error()));
  return std::move(*result);
}

// Stores a read value into its slot, or passes the error on: the usual body of a field callback.
template <class T>
hm_core::Result<void> store(std::optional<T>& slot, hm_core::Result<T> value) {
  if (!value) return hm_core::fail(std::move(value.error()));
  slot.emplace(std::move(*value));
  return {};
}

// "line {} column {}" of a byte offset in `text`, both from 1; columns count UTF-8 characters.
std::string position(std::string_view text, std::size_t offset);

}  // namespace hm_wire::json
