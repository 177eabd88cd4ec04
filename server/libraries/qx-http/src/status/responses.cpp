#include "qx/http/responses.hpp"

#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>

namespace qx::http {

Response json_success(Responder kind, std::string body) {
  return Response::json(success_status(kind), std::move(body));
}

Response json_success(Responder kind, const boost::json::value& value) {
  std::string body;
  body.reserve(128);
  boost::json::serializer writer;
  writer.reset(&value);
  char chunk[4096];
  while (!writer.done())
    body.append(writer.read(chunk, sizeof chunk));
  return Response::json(success_status(kind), std::move(body));
}

Response respond(Responder kind, Result<std::string> result) {
  if (!result)
    return error_response(std::move(result).error());
  return json_success(kind, std::move(*result));
}

} // namespace qx::http
