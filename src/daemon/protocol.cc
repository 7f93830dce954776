#include "daemon/protocol.h"

#include <map>
#include <nlohmann/json.hpp>

namespace ordaline {

namespace {

// Every string the parser makes (keys, values, its token buffer) lives in zeroing
// storage, since a request's config is a configuration text with its private key.
using secretJson = nlohmann::basic_json<std::map, std::vector, SecretString::Base, bool, int64_t,
                                        uint64_t, double, ZeroingAllocator>;
using secretText = secretJson::string_t;

enum class field { none, op, name, config };

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

field fieldFor(std::string_view key) {
  if (equalFoldASCII(key, "op")) return field::op;
  if (equalFoldASCII(key, "name")) return field::name;
  if (equalFoldASCII(key, "config")) return field::config;
  return field::none;
}

// Reads the parser's events straight into a request, without building a document.
// Depth 0 is the top-level value, depth 1 the members of the request object; values
// below that belong to unknown keys and are only counted through.
class requestReader {
 public:
  using number_integer_t = secretJson::number_integer_t;
  using number_unsigned_t = secretJson::number_unsigned_t;
  using number_float_t = secretJson::number_float_t;
  using string_t = secretJson::string_t;
  using binary_t = secretJson::binary_t;

  explicit requestReader(request& out) : out_(out) {}

  // Null is a valid whole request (an empty one) and leaves a field as it was.
  bool null() { return true; }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  // The binary formats pass a plain std::string here, hence the template.
  template <class text>
  bool number_float(number_float_t, const text&) {
    return scalar();
  }
  bool binary(binary_t&) { return scalar(); }
  bool string(string_t& value) {
    if (depth_ != 1) return depth_ > 1;  // a bare string is not a request
    switch (current_) {
      case field::op:
        out_.Op.assign(value.data(), value.size());
        break;
      case field::name:
        out_.Name.assign(value.data(), value.size());
        break;
      case field::config:
        out_.Config.assign(value.data(), value.size());
        break;
      case field::none:
        break;
    }
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (depth_ == 1) current_ = fieldFor(std::string_view(k.data(), k.size()));
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // A number or boolean is wrong for the request and for any of its fields.
  bool scalar() { return depth_ > 1 || (depth_ == 1 && current_ == field::none); }

  bool open(bool isObject) {
    if (depth_ == 0 && !isObject) return false;                // an array is not a request
    if (depth_ == 1 && current_ != field::none) return false;  // fields are texts
    depth_++;
    return true;
  }

  bool close() {
    depth_--;
    return true;
  }

  request& out_;
  int depth_ = 0;
  field current_ = field::none;
};

void appendText(std::string& out, const std::string& text) {
  // Command output can carry any bytes; invalid UTF-8 becomes U+FFFD, not an exception.
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<request> decodeRequest(std::string_view line) {
  request req;
  requestReader reader(req);
  bool ok =
      secretJson::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return req;
}

std::string encodeResponse(const response& r) {
  std::string out = r.OK ? "{\"ok\":true" : "{\"ok\":false";
  if (!r.Error.empty()) {
    out += ",\"error\":";
    appendText(out, r.Error);
  }
  if (!r.Warning.empty()) {
    out += ",\"warning\":";
    appendText(out, r.Warning);
  }
  if (!r.Running.empty()) {
    out += ",\"running\":[";
    for (size_t i = 0; i < r.Running.size(); i++) {
      if (i > 0) out += ',';
      appendText(out, r.Running[i]);
    }
    out += ']';
  }
  if (!r.Version.empty()) {
    out += ",\"version\":";
    appendText(out, r.Version);
  }
  if (r.Rx != 0) out += ",\"rx\":" + std::to_string(r.Rx);
  if (r.Tx != 0) out += ",\"tx\":" + std::to_string(r.Tx);
  if (r.Handshake != 0) out += ",\"handshake\":" + std::to_string(r.Handshake);
  out += '}';
  return out;
}

response okReply() {
  response r;
  r.OK = true;
  return r;
}

response errorReply(std::string message) {
  response r;
  r.Error = std::move(message);
  return r;
}

}  // namespace ordaline
