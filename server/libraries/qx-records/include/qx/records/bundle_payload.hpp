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
// they arrive.
class FunctionUpload {
public:
  FunctionUpload() : slot_(std::make_shared<Slot>()) {}
  explicit FunctionUpload(std::shared_ptr<ByteStream> body) : slot_(std::make_shared<Slot>()) {
    slot_->body = std::move(body);
  }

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
};

struct Bundle {
  BundleId id;

  friend bool operator==(const Bundle&, const Bundle&) = default;
};
QX_RECORD(Bundle, (id))

} // namespace qx::records
