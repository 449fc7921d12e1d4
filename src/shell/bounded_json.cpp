#include "shell/bounded_json.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelt::shell {
namespace {

using Json = nlohmann::json;

/// Values read between two looks at the cancel flag.
constexpr std::uint32_t kValuesPerCancelCheck = 1U << 16;

// Builds the value from nlohmann's event parser, which keeps its own state on the heap. The
// callback form of nlohmann's parser is not used: it looks at the parent container again at
// every closing bracket, which makes wide arrays quadratic.
class BoundedBuilder {
 public:
  BoundedBuilder(std::size_t max_depth, const std::atomic<bool>* cancel) : max_depth_(max_depth), cancel_(cancel) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string& /*text*/) { return add(Json(value)); }
  bool string(std::string& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }
  bool start_object(std::size_t /*elements*/) { return open(Json::object()); }
  bool key(std::string& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception&) {
    refusal_ = JsonRefusal::Invalid;
    return false;
  }

  std::optional<JsonRefusal> refusal() const { return refusal_; }
  Json take() { return std::move(root_); }

 private:
  // Places a value in the open container (or as the root) and answers where it now lives. A
  // container's address stays valid while it is open: its parent gets no other entry meanwhile.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[std::move(key_)];
    slot = std::move(value);
    return &slot;
  }

  bool go_on() {
    if (++values_ % kValuesPerCancelCheck != 0 || cancel_ == nullptr || !cancel_->load(std::memory_order_relaxed)) {
      return true;
    }
    refusal_ = JsonRefusal::Cancelled;
    return false;
  }

  bool add(Json&& value) {
    place(std::move(value));
    return go_on();
  }

  bool open(Json&& container) {
    if (!go_on()) return false;
    if (open_.size() >= max_depth_) {
      refusal_ = JsonRefusal::TooDeep;
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  const std::atomic<bool>* cancel_;
  std::uint32_t values_ = 0;
  Json root_;
  std::vector<Json*> open_;
  std::string key_;
  std::optional<JsonRefusal> refusal_;
};

}  // namespace

std::expected<nlohmann::json, JsonRefusal> parse_bounded_json(std::string_view text, std::size_t max_depth,
                                                              const std::atomic<bool>* cancel) {
  BoundedBuilder builder(max_depth, cancel);
  const bool read = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!read || builder.refusal()) return std::unexpected(builder.refusal().value_or(JsonRefusal::Invalid));
  return builder.take();
}

}  // namespace quelt::shell
