#pragma once
// A function bundle upload: the request body as it arrives, and the answer naming the stored
// bundle.

#include <memory>
#include <mutex>
#include <string>

#include "qx/objects/byte_stream.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// The uploaded archive: the request body, handed on unread in a slot shared by every copy of the
// request, from which the service takes it once. It is never read as JSON: the bytes are stored as
// they arrive. A body sent as a browser form is marked: the service refuses it, once the caller and
// the collection have been checked, without reading it.
class FunctionUpload {
public:
  FunctionUpload() : slot_(std::make_shared<Slot>()) {}
  explicit FunctionUpload(std::shared_ptr<ByteStream> body, bool form = false)
      : slot_(std::make_shared<Slot>()), form_(form) {
    slot_->body = std::move(body);
  }

  // Whether the body came as a multipart/form-data form, whose envelope would be stored as the bundle.
  bool form() const { return form_; }

  // The body the first time; nothing after that, or when the request had none.
  std::shared_ptr<ByteStream> take() const {
    std::lock_guard lock(slot_->mutex);
    return std::move(slot_->body);
  }

private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<ByteStream> body;
  };
  std::shared_ptr<Slot> slot_;
  bool form_ = false;
};

struct Bundle {
  BundleId id;

  friend bool operator==(const Bundle&, const Bundle&) = default;
};
QX_RECORD(Bundle, (id))

} // namespace qx::records
