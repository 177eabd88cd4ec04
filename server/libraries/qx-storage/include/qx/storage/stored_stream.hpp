#pragma once
// A stored object sent as a byte stream, read chunk by chunk on a blocking pool as the answer is sent.

#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "qx/objects/byte_stream.hpp"
#include "qx/storage/storage.hpp"

namespace qx::storage {

// The pool must outlive the stream. `broken` is the text of every read after a failed one.
std::shared_ptr<objects::ByteStream> stored_object_stream(storage::ObjectReader reader, boost::asio::thread_pool& pool,
                                                          std::string broken);

} // namespace qx::storage
