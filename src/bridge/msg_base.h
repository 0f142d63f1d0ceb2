// Typed page message bodies: msg_base and the field binding of jsonb::Bindable.
//
// A message is a small class derived from msg_base whose fields are bound to JSON keys, one line
// per field, in declaration order:
//
//   class Srv_InGame_SetSpeakerVolume final : public msg_base {
//   public:
//       Srv_InGame_SetSpeakerVolume() : msg_base("Srv_InGame_SetSpeakerVolume") {}
//       ~Srv_InGame_SetSpeakerVolume() override;
//       int32_t value = field("value", &value);
//   };
//
// One generic routine reads and writes every message; nothing message-specific lives outside the
// binding list. Five field types exist (std::string, int32_t, bool, uint64_t, jsonb::string_list),
// each with its reader and writer:
//
//   string  <- a JSON string; a JSON integer within the signed 64-bit range as its decimal text;
//              anything else (missing, null, larger unsigned, real, bool, array, object) -> "".
//   int32   <- a JSON string: its leading decimal number (0 when none); otherwise the value as an
//              int32 (null -> 0, bool -> 0/1, real truncated); out of range, array or object: the
//              field is left unchanged.
//   bool    <- a JSON bool; a JSON string: true exactly when it is "true"; otherwise the int32 rule,
//              non-zero -> true.
//   uint64  <- a JSON string: its leading decimal number (0 when none, saturating); otherwise the
//              value as an unsigned 64-bit (null -> 0, bool -> 0/1, real truncated); negative,
//              out of range, array or object: unchanged.
//   list    <- each element of a JSON array through the string reader; null -> empty; any other
//              kind: unchanged.
//
// Reading a value that is neither an object nor null reads nothing; otherwise every binding gets
// its member (null when missing, so a missing member resets the field). Writing always writes every
// bound field.
//
// Threads: plain values, no shared state; use an instance on one thread at a time.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace jsonb {

using string_list = std::vector<std::string>;

// One bound field: its JSON key, its position inside the message (bytes from the start of the
// Bindable part), and the reader and writer of its type. A reader returns false when the value is
// of an unsuitable kind; the field is then left as it was.
struct binding {
    const char *key;
    std::ptrdiff_t offset;
    bool (*read)(const Json::Value &value, void *field);
    void (*write)(const void *field, Json::Value &out);
};

// The readers of the five field types (exposed for tests and for hand-written bodies).
bool read_string(const Json::Value &v, std::string &out);
bool read_int32(const Json::Value &v, int32_t &out);
bool read_bool(const Json::Value &v, bool &out);
bool read_uint64(const Json::Value &v, uint64_t &out);
bool read_string_list(const Json::Value &v, string_list &out);

template <typename T>
struct field_traits;  // defined for the five field types only

#define JSONB_FIELD_TYPE(T, reader, json_of)                                                      \
    template <>                                                                                   \
    struct field_traits<T> {                                                                      \
        static bool read(const Json::Value &v, void *f) { return reader(v, *static_cast<T *>(f)); } \
        static void write(const void *f, Json::Value &out) { out = json_of(*static_cast<const T *>(f)); } \
    };

inline Json::Value json_of_string(const std::string &s) { return Json::Value(s); }
inline Json::Value json_of_int32(int32_t v) { return Json::Value(static_cast<Json::Int>(v)); }
inline Json::Value json_of_bool(bool v) { return Json::Value(v); }
inline Json::Value json_of_uint64(uint64_t v) { return Json::Value(static_cast<Json::UInt64>(v)); }
Json::Value json_of_string_list(const string_list &l);

JSONB_FIELD_TYPE(std::string, read_string, json_of_string)
JSONB_FIELD_TYPE(int32_t, read_int32, json_of_int32)
JSONB_FIELD_TYPE(bool, read_bool, json_of_bool)
JSONB_FIELD_TYPE(uint64_t, read_uint64, json_of_uint64)
JSONB_FIELD_TYPE(string_list, read_string_list, json_of_string_list)
#undef JSONB_FIELD_TYPE

class Bindable {
public:
    // Reads every bound field from `v` (nothing when `v` is neither an object nor null).
    void read_fields(const Json::Value &v);
    // Writes every bound field into `out` (made an object first when it is not one and not null).
    void write_fields(Json::Value &out) const;
    const std::vector<binding> &bindings() const { return bindings_; }

protected:
    Bindable() = default;
    ~Bindable() = default;
    // Copies keep the binding list: positions are relative, so they hold in the copy.
    Bindable(const Bindable &) = default;
    Bindable &operator=(const Bindable &) = default;
    Bindable(Bindable &&) = default;
    Bindable &operator=(Bindable &&) = default;

    // Binds `member` (a field of the derived message) to `key` and returns the field's empty
    // value, so that a default member initializer declares and binds a field in one line.
    template <typename T>
    T field(const char *key, T *member) {
        using traits = field_traits<T>;
        bindings_.push_back(binding{key,
                                    reinterpret_cast<const char *>(member) - reinterpret_cast<const char *>(this),
                                    &traits::read, &traits::write});
        return T{};
    }

private:
    void *at(std::ptrdiff_t offset) { return reinterpret_cast<char *>(this) + offset; }
    const void *at(std::ptrdiff_t offset) const { return reinterpret_cast<const char *>(this) + offset; }

    std::vector<binding> bindings_;  // declaration order
};

}  // namespace jsonb

// The base of every page message. The virtual operations keep this slot order: from_json,
// from_json_text, to_json_text, to_json, destructor. Concrete messages use the shared
// implementations and supply only their destructor.
class msg_base : public jsonb::Bindable {
public:
    // Reads the bound fields from a JSON value.
    virtual void from_json(const Json::Value &v);
    // Parses `text` with nimbo::json::ParseJsonText (comments collected) and reads the root; on a
    // parse failure (deep nesting included) returns false and leaves every field unchanged.
    virtual bool from_json_text(std::string_view text);
    // The bound fields written with Json::FastWriter: compact, members in byte order of their keys,
    // a line feed at the end.
    virtual std::string to_json_text() const;
    // Writes the bound fields into `out`.
    virtual void to_json(Json::Value &out) const;
    virtual ~msg_base();

    // The class name ("Msg_InGame_NoticeUserContext"): the cmd under which it is sent or served.
    const char *name() const { return name_; }

protected:
    explicit msg_base(const char *name) : name_(name) {}
    msg_base(const msg_base &) = default;
    msg_base &operator=(const msg_base &) = default;

private:
    const char *name_;  // static text
};

// The body text of a message for the page: to_json_text without trailing line feeds, tabs, CRs
// and spaces; {} when that is empty or does not begin with '{'.
std::string ToJsonText(const msg_base &msg);
