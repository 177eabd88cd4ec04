/*
 * Counts the documents in a YAML stream, up to a limit, by running the yaml-cpp parser with a
 * handler that drops each event, so no node tree is built. The text overload wraps its input in a
 * stream and hands it on.
 */
#include "qx/objects/yaml_documents.hpp"

#include <sstream>
#include <string>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

namespace qx::objects {

namespace {

// Reads the events of a document without building its nodes.
class Discard final : public YAML::EventHandler {
public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

} // namespace

std::size_t yaml_document_count(std::istream& in, std::size_t limit) {
  YAML::Parser parser(in);
  Discard discard;
  std::size_t count = 0;
  // The limit is tested first, so a limit of 0 parses nothing and later documents stay unread.
  // Malformed YAML makes the parser throw, which passes to the caller.
  while (count < limit && parser.HandleNextDocument(discard))
    ++count;
  return count;
}

std::size_t yaml_document_count(std::string_view text, std::size_t limit) {
  std::istringstream in{std::string(text)};
  return yaml_document_count(in, limit);
}

} // namespace qx::objects
