// The supervisor's file queue and its message files: the YAML form written and read back, the lock
// files (owner-only, whole or absent), commit and rollback, what a listing finds after a restart and
// what it skips, several messages put in one call, and that no token reaches the log.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

#include "qx/bridge/messages.hpp"
#include "qx/bridge/queue.hpp"
#include "qx/common/logging.hpp"
#include "qx/error.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/log_capture.hpp"

namespace supervisor_queue_test {

namespace fs = std::filesystem;
using namespace qx::bridge;

// Reads in binary so comparisons are byte for byte. A file that is missing or cannot be opened
// gives an empty string rather than an error, so a test sees it as a mismatch with the text it
// expected.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces whatever the file held. The stream closes when the function returns, so the text is on
// disk before the caller goes on. The mode comes from the process's umask, so files written here
// say nothing about the modes the queue gives its own.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A failed stat is recorded with EXPECT, as ASSERT cannot be used in a function that returns a
// value; the zeroed struct then makes the result 0, which matches none of the modes the tests
// expect.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the nine permission bits and drops the file type, so a regular file of mode 0600
  // compares equal to 0600U.
  return st.st_mode & 0777;
}

// A context's text, list and mapping values.
qx::objects::dxo::Node text_node(std::string text, std::string tag = {}) {
  qx::objects::dxo::Node node;
  node.kind = qx::objects::dxo::Node::Kind::String;
  node.text = std::move(text);
  node.tag = std::move(tag);
  return node;
}
qx::objects::dxo::Node list_node(std::vector<qx::objects::dxo::Node> items) {
  qx::objects::dxo::Node node;
  node.kind = qx::objects::dxo::Node::Kind::Array;
  node.items = std::move(items);
  return node;
}
// The two vectors run in parallel: items[i] is the value of keys[i]. Nothing here checks that they
// have the same length, so the caller must pass them so.
qx::objects::dxo::Node map_node(std::vector<std::string> keys, std::vector<qx::objects::dxo::Node> items) {
  qx::objects::dxo::Node node;
  node.kind = qx::objects::dxo::Node::Kind::Object;
  node.keys = std::move(keys);
  node.items = std::move(items);
  return node;
}

// The token is put in the authorization header and nowhere else, which lets a test search a log or
// an error text for it and know which field it came from.
Callback callback_with_token(std::string token) {
  Callback callback;
  callback.url = boost::urls::url(
      boost::urls::parse_absolute_uri("http://127.0.0.1:2458/api/v1/internal/function-runs/r1/workers/w1").value());
  callback.method = qx::common::HttpMethod::post();
  callback.headers["authorization"] = "Bearer " + std::move(token);
  callback.body = true;
  return callback;
}

// The smallest message the tests need: arguments stay empty and callback and context stay unset,
// so each test adds just the fields it is about.
RequestMessagePayload start_message(std::string worker_id) {
  RequestMessagePayload message;
  message.klass = WorkerClass::Ephemeral;
  message.worker = "function";
  message.worker_id = std::move(worker_id);
  message.action = MessageAction::Start;
  return message;
}

// Wraps a payload in the one alternative of the message variant that the file queue accepts; the
// tests of refusals build the cron alternative instead.
OrchestratorMessage request(RequestMessagePayload payload) {
  return OrchestratorRequestMessagePayload{std::move(payload)};
}

// Gives each test a folder of its own and a pool for the queue's blocking work. Queues are locals
// of the test body, so they are gone before TearDown deletes the folder and before the pool is
// destroyed.
class SupervisorQueue : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("qx-queue-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder left by a run that ended early is cleared
    // first; its files would otherwise make ids look taken.
    fs::remove_all(root_);
    // Only "planned" is made. Other names under the root, such as "gone" and "missing", stay
    // absent for the tests that need a folder that does not exist.
    fs::create_directories(root_ / "planned");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path planned() const { return root_ / "planned"; }
  // Lists every entry, whatever its extension, so a temporary file left behind by a put would fail
  // a comparison too.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(planned()))
      out.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order; sorting lets the tests compare with a literal
    // list.
    std::ranges::sort(out);
    return out;
  }

  fs::path root_;
  // One thread, on purpose: a task that blocks it holds back everything posted after it, which
  // AsynchronousFormsLeaveTheCallersThreadFree depends on.
  boost::asio::thread_pool pool_{1};
};

// --- Message files --------------------------------------------------------------------------------

TEST(RequestMessageFile, MinimalMessageIsFiveKeysWithAnEmptyFlowSequence) {
  // An unset callback or context leaves no key at all, while empty arguments are still written as
  // "[]": the reader refuses a message without that field.
  EXPECT_EQ(request_message_yaml(start_message("wkr20260101-7")),
            "class: ephemeral\nworker: function\nworker_id: wkr20260101-7\naction: start\narguments: []\n");
}

TEST(RequestMessageFile, RoundTripsEveryFieldExactly) {
  // An id made of digits alone would read back as a number if it stood plain, so it has to come
  // out quoted.
  RequestMessagePayload message = start_message("123");
  // Regular rather than Ephemeral, since Ephemeral is what the reader falls back to when the class
  // is missing: a class lost on the way would go unnoticed with it.
  message.klass = WorkerClass::Regular;
  message.action = MessageAction::Notify;
  // Mixes texts that would read as a boolean, a null or a number if written plain, an empty text,
  // and two texts that differ by their final line break alone.
  message.arguments = {"true", "two\nlines\n", "two\nlines", "",    "plain text", "-1.5",
                       "null", "inf",          "-Infinity",  "NaN", "+nan",       "information"};
  Callback callback = callback_with_token("abc.def.ghi");
  callback.method = qx::common::HttpMethod::patch();
  callback.headers.clear();
  message.callback = callback;
  // The quoted 'yes' is a text and the bare null is a null; both kinds, and the tag on the root
  // mapping, have to survive the trip.
  auto context = qx::objects::dxo::parse_yaml("!Function\ninfo:\n  b: 1\n  a: [x, 'yes']\n  c: null\n");
  ASSERT_TRUE(context.has_value());
  message.context = *context;

  const std::string text = request_message_yaml(message);
  EXPECT_NE(text.find("worker_id: '123'"), std::string::npos) << text;
  EXPECT_NE(text.find("callback: !Http"), std::string::npos) << text;
  // The two blocks have the same lines and differ in the indicator: "|" keeps one final line
  // break, "|-" keeps none. Losing that difference would make the second and third arguments
  // equal.
  EXPECT_NE(text.find("  - |\n    two\n    lines\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  - |-\n    two\n    lines\n"), std::string::npos) << text;
  EXPECT_NE(text.find("headers: {}"), std::string::npos) << text;
  // Texts our reader would take for numbers are quoted; a word that only begins like one is not.
  EXPECT_NE(text.find("  - 'inf'\n  - '-Infinity'\n  - 'NaN'\n  - '+nan'\n  - information\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("context: !Function"), std::string::npos) << text;

  auto back = read_request_message(text);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(back->klass, WorkerClass::Regular);
  EXPECT_EQ(back->worker_id, "123");
  EXPECT_EQ(back->action, MessageAction::Notify);
  EXPECT_EQ(back->arguments, message.arguments);
  ASSERT_TRUE(back->callback.has_value());
  EXPECT_EQ(back->callback->method.name(), "PATCH");
  EXPECT_TRUE(back->callback->headers.empty());
  EXPECT_EQ(back->callback->url.buffer(), message.callback->url.buffer());
  EXPECT_TRUE(back->callback->body);
  ASSERT_TRUE(back->context.has_value());
  // The node holds the tag's name without the "!" that marks it in the file.
  EXPECT_EQ(back->context->tag, "Function");
  EXPECT_EQ(back->context->keys, std::vector<std::string>{"info"});
  EXPECT_EQ(back->context->items[0].keys, (std::vector<std::string>{"b", "a", "c"}));
  // Writing the message that was read must give the same bytes. This covers what is not compared
  // field by field above, such as the kinds of the values inside the context.
  EXPECT_EQ(request_message_yaml(*back), text);
}

// A text with a line break is a literal block, its chomping indicator keeping its final line breaks
// as they are: none ("|-"), one ("|", the emitter's empty line after it clipped), several ("|+"),
// line breaks alone (as that many empty lines, "|2+"); wherever it stands in the message.
TEST(RequestMessageFile, TextsWithLineBreaksAreLiteralBlocksThatRoundTrip) {
  struct Case {
    std::string text;
    std::string block; // as an argument
  };
  // The digit in a header such as "|2-" counts from the sequence's own indentation of 2, so the
  // block's text starts after 4 spaces. For " leading\nspace" the first line therefore has 5
  // spaces, 4 of indentation and 1 of text, and the second has 4.
  const std::vector<Case> cases = {
      {"two\nlines", "  - |-\n    two\n    lines\n"},
      {"two\nlines\n", "  - |\n    two\n    lines\n\n"},
      {"two\nlines\n\n", "  - |+\n    two\n    lines\n\n"},
      {"two\nlines\n\n\n", "  - |+\n    two\n    lines\n\n\n"},
      {"\nafter an empty line", "  - |-\n\n    after an empty line\n"},
      {"a\n  indented\n", "  - |\n    a\n      indented\n\n"},
      {"ends with a space \nand a | mark", "  - |-\n    ends with a space \n    and a | mark\n"},
      // A first line that begins with a space would read as indentation: the block says its own.
      {" leading\nspace", "  - |2-\n     leading\n    space\n"},
      {"  \nspaces before", "  - |2-\n      \n    spaces before\n"},
      {"\n indented after an empty line\n", "  - |2\n\n     indented after an empty line\n\n"},
      {" kept\n\n", "  - |2+\n     kept\n\n"},
      {"\n", "  - |2+\n\n"},
      {"\n\n", "  - |2+\n\n\n"},
      {"\n\n\n", "  - |2+\n\n\n\n"},
  };
  for (const Case& c : cases) {
    RequestMessagePayload message = start_message("w");
    // The plain item after the block shows where the block ends: with "|+" each empty line belongs
    // to the text, so one too many or too few would change the argument or upset the item that
    // follows.
    message.arguments = {c.text, "after"};
    const qx::objects::dxo::Node value = text_node(c.text);
    // Puts the same text in four places: a mapping's value, an item of a nested list, a key, and
    // the value of that key. Each has its own indentation, which the block has to follow.
    const qx::objects::dxo::Node context = map_node({"k", "nested", c.text}, {value, list_node({value, value}), value});
    message.context = context;

    const std::string text = request_message_yaml(message);
    // The search runs from "arguments:" through the next item, so it fixes the exact number of
    // empty lines at the block's end, not just its first lines.
    EXPECT_NE(text.find("arguments:\n" + c.block + "  - after\n"), std::string::npos) << text;
    auto back = read_request_message(text);
    ASSERT_TRUE(back.has_value()) << back.error().text << "\n" << text;
    EXPECT_EQ(back->arguments, message.arguments) << text;
    ASSERT_TRUE(back->context.has_value());
    EXPECT_EQ(back->context->keys, context.keys) << text;
    EXPECT_EQ(back->context->items[0].text, c.text) << text;
    EXPECT_EQ(back->context->items[1].items[1].text, c.text) << text;
    EXPECT_EQ(back->context->items[2].text, c.text) << text;
    EXPECT_EQ(request_message_yaml(*back), text);
  }
}

// A key stands on its own line ("key: value") within 1024 characters in both readers; a longer one is
// an explicit key ("? key", then ": value"), and the keys after it stand on their lines again.
TEST(RequestMessageFile, KeysTooLongForTheirOwnLineAreExplicitKeysThatRoundTrip) {
  // Each "é" is two bytes in UTF-8, so 600 of them make 1200 bytes: under the limit of 1024 by
  // characters, over it by bytes.
  std::string accented;
  for (int i = 0; i < 600; ++i)
    accented += "\xc3\xa9";
  struct Case {
    std::string name;
    std::string key;
    bool explicit_key;
  };
  // What counts is the key's length as written, quotes and escapes included. The byte 0x01 is
  // escaped to 4 characters, so 255 of them in quotes take 255 * 4 + 2 = 1022 and still fit, while
  // 300 take 1202 and do not. The plain key of 1024 stands exactly on the limit and stays simple.
  const std::vector<Case> cases = {
      {"plain, 1024", std::string(1024, 'p'), false},
      {"plain, 1500", std::string(1500, 'p'), true},
      {"quoted by the emitter", "a: " + std::string(1100, 'q'), true},
      {"255 escaped bytes, 1022 written", std::string(255, '\x01'), false},
      {"300 escaped bytes", std::string(300, '\x01'), true},
      // 600 characters, but 1200 bytes: our reader counts bytes.
      {"accented", accented, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qx::objects::dxo::Node value;
    value.kind = qx::objects::dxo::Node::Kind::String;
    value.text = "v";
    qx::objects::dxo::Node nested;
    nested.kind = qx::objects::dxo::Node::Kind::Object;
    // A short key follows the long one in both the nested and the outer mapping, to show that the
    // explicit form ends with its own entry and does not carry over to the next.
    nested.keys = {c.key, "after"};
    nested.items = {value, value};
    qx::objects::dxo::Node context;
    context.kind = qx::objects::dxo::Node::Kind::Object;
    context.keys = {c.key, "next"};
    context.items = {nested, value};
    RequestMessagePayload message = start_message("w");
    message.context = context;
    Callback callback = callback_with_token("abc.def.ghi");
    // The authorization header is dropped so that the key under test is the callback's only
    // header.
    callback.headers.clear();
    callback.headers[c.key] = "h";
    message.callback = callback;

    const std::string text = request_message_yaml(message);
    // Two spaces before the "?" pick out the context's own keys; those of the nested mapping and
    // of the headers stand deeper. The failure text is cut to 200 characters because the keys are
    // so long.
    EXPECT_EQ(text.find("\n  ? ") != std::string::npos, c.explicit_key) << text.substr(0, 200);
    EXPECT_NE(text.find("\n    after: v\n"), std::string::npos);
    EXPECT_NE(text.find("\n  next: v\n"), std::string::npos);
    EXPECT_NE(text.find("\n  body: true\n"), std::string::npos);
    auto back = read_request_message(text);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    ASSERT_TRUE(back->context.has_value());
    EXPECT_EQ(back->context->keys, context.keys);
    EXPECT_EQ(back->context->items[0].keys, nested.keys);
    ASSERT_TRUE(back->callback.has_value());
    // The headers are the third place the long key stands in, after the two levels of the context,
    // and the only one outside it.
    EXPECT_EQ(back->callback->headers, callback.headers);
    EXPECT_EQ(request_message_yaml(*back), text);
  }
}

// A tagged text is written as an untagged one would be, a literal block where it has a line break,
// quoted where its text would read as another kind; each reads back as the same tagged text, as a
// sequence's item, as the value of a key written explicitly (a key with a line break) and of a simple
// key.
TEST(RequestMessageFile, TaggedTextsReadBackWhereverTheyStand) {
  struct Case {
    std::string text;
    std::string written; // as the value of the simple key
  };
  const std::vector<Case> cases = {
      {"two\nlines", "!Variant |-\n    two\n    lines\n"},
      {"\n\n", "!Variant |2+\n\n\n"},
      {" leading\nspace", "!Variant |2-\n     leading\n    space\n"},
      {"true", "!Variant 'true'\n"},
      {"12", "!Variant '12'\n"},
      {"plain", "!Variant plain\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const qx::objects::dxo::Node tagged = text_node(c.text, "Variant");
    // The second key holds a line break so that it must be written explicitly, which puts its
    // tagged value after the ": " of an explicit entry.
    const qx::objects::dxo::Node context =
        map_node({"list", "key\nwith a line break", "simple"}, {list_node({tagged, tagged}), tagged, tagged});
    RequestMessagePayload message = start_message("w");
    message.context = context;

    const std::string text = request_message_yaml(message);
    // Only the value of the simple key has its exact form checked; the two list items and the
    // explicit key's value are checked by what they read back as.
    EXPECT_NE(text.find("\n  simple: " + c.written), std::string::npos) << text;
    auto back = read_request_message(text);
    ASSERT_TRUE(back.has_value()) << back.error().text << "\n" << text;
    ASSERT_TRUE(back->context.has_value());
    EXPECT_EQ(back->context->keys, context.keys);
    for (const auto* node : {&back->context->items[0].items[0], &back->context->items[0].items[1],
                             &back->context->items[1], &back->context->items[2]}) {
      EXPECT_EQ(node->tag, "Variant") << text;
      // The kind matters as much as the text: a tagged "12" or "true" that lost its quotes could
      // come back with the right characters but as a number or a boolean.
      EXPECT_EQ(node->kind, qx::objects::dxo::Node::Kind::String) << text;
      EXPECT_EQ(node->text, c.text) << text;
    }
    EXPECT_EQ(request_message_yaml(*back), text);
  }
}

// The stand-in supervisor and its worker read these files with their own YAML reader: they read the
// texts back as they were written, from a field, the arguments and the context's keys and values.
TEST(RequestMessageFile, TheStandInsReaderReadsTheTextsBack) {
  // Without the variable there is no reader to run, so the test stops here, before it has made any
  // file.
  const char* root = std::getenv("QX_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "the source tree, for tools/messages.py";
  // Each text also becomes a key of the context, so they must all differ: a repeated key could not
  // come back as two entries.
  const std::vector<std::string> texts = {"two\nlines", "two\nlines\n\n", " leading\nspace", "  \nspaces before",
                                          "\n indented\nafter", " kept\n\n", "\n", "tab\tand\nbreak", "a\n  indented\n",
                                          "ends with a space \nx", "\x01 control\n y", "plain", "\n\n",
                                          // Keys too long to stand on their own line: explicit keys.
                                          std::string(1500, 'k'), "a: " + std::string(1100, 'q')};
  // The id has a leading space and a line break, which tests a block directly under a field of the
  // message, besides those in the list and the mapping.
  RequestMessagePayload message = start_message(" leading\nid");
  message.arguments = texts;
  qx::objects::dxo::Node context;
  context.kind = qx::objects::dxo::Node::Kind::Object;
  for (const std::string& text : texts) {
    // Tagged in the list: "- !Text |" is an item the stand-ins read as the text.
    context.keys.push_back(text);
    context.items.push_back(list_node({text_node(text, "Text")}));
  }
  message.context = context;

  const fs::path folder = fs::temp_directory_path() / ("supervisor_queue_test_reader_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path file = folder / "message.yaml";
  write_text(file, request_message_yaml(message));
  // Python gets the tools folder and the message file as its two arguments. It prints one JSON
  // array of the worker id, the arguments and the context as [key, value] pairs; JSON escapes line
  // breaks and control characters, so they pass through the pipe unchanged.
  const std::string command =
      fmt::format("python3 -c 'import json, sys; sys.path.insert(0, sys.argv[1]); import messages; m = "
                  "messages.read_message(sys.argv[2]); print(json.dumps([m[\"worker_id\"], m[\"arguments\"], "
                  "list(m[\"context\"].items())]))' "
                  "'{}/tools' '{}'",
                  root, file.string());
  std::string answer;
  // If the command cannot be started the answer stays empty, and parsing it as JSON below throws,
  // so the test fails rather than passes with nothing compared.
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      answer.append(buffer, n);
    // A Python error gives a non-zero exit status. This is an EXPECT so that the test goes on to
    // delete its folder.
    EXPECT_EQ(::pclose(pipe), 0) << answer;
  }
  fs::remove_all(folder);

  // Arrays rather than objects, so the order of the context's keys is compared as well as their
  // content.
  boost::json::array expected_arguments, expected_context;
  for (const std::string& text : texts) {
    expected_arguments.emplace_back(text);
    // One pair as Python prints it: for the text "plain" it is ["plain", ["plain"]], the inner
    // array being the one-item list that holds the tagged text.
    expected_context.push_back(
        boost::json::array{boost::json::string(text), boost::json::array{boost::json::string(text)}});
  }
  const boost::json::value read = boost::json::parse(answer);
  EXPECT_EQ(read, (boost::json::array{boost::json::string(" leading\nid"), expected_arguments, expected_context}))
      << answer;
}

// Found by fuzzing: a text holding a control character was written so that it did not read back.
TEST(RequestMessageFile, TextsWithControlCharactersRoundTrip) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte: as an ordinary literal the id would end before it, at "1\v".
  // The same goes for "x\0y" among the arguments.
  RequestMessagePayload message = start_message("1\v\0"s);
  message.arguments = {"1\v"s,
                       "a\tb",
                       "\x01",
                       "x\0y"s,
                       "\x7f",
                       "tab\tand\nbreak",
                       "\x1b[31m",
                       "caf\xc3\xa9",
                       "tab at the end\t",
                       "\tand at the start"};
  const std::string text = request_message_yaml(message);
  auto back = read_request_message(text);
  ASSERT_TRUE(back.has_value()) << back.error().text << "\n" << text;
  EXPECT_EQ(back->worker_id, message.worker_id) << text;
  EXPECT_EQ(back->arguments, message.arguments) << text;
}

// The writer finds the texts it can write plain without the emitter's own test: every text, as a key
// and as a value, still has the form the emitter gives it. The texts start with a letter or a mark,
// so that none reads as a number or a word of another kind (those are quoted before either test).
TEST(RequestMessageFile, TextsTakeTheFormTheEmitterGivesThem) {
  // The map {k: text, text: text} as the emitter writes it, indented as the message's context.
  auto emitted = [](const std::string& text) {
    // The text is written both as a value and as a key because the two can take different forms:
    // one of 1025 characters is an ordinary value but too long for a simple key.
    YAML::Emitter out;
    out << YAML::BeginMap << YAML::Key << "k" << YAML::Value << text << YAML::Key << text << YAML::Value << text
        << YAML::EndMap;
    std::string indented = "context:\n";
    // Each line gets two spaces in front, the depth at which the context's keys stand in a
    // message. Ending each with a line break also supplies the final one, whether or not the
    // emitter wrote it.
    std::istringstream lines(out.c_str());
    for (std::string line; std::getline(lines, line);)
      indented += "  " + line + "\n";
    return indented;
  };
  std::vector<std::string> texts{"a:",
                                 "a: b",
                                 "a :b",
                                 "a:b",
                                 "a  b",
                                 "a #b",
                                 "a#b",
                                 "a b ",
                                 "a b",
                                 "/x/y",
                                 "_x",
                                 ".x",
                                 "Bearer abc.def-ghi_jkl",
                                 "http://127.0.0.1:38417/api/v1/x?y=1&z=2",
                                 "file:///tmp/qx/p/c/x/fv20261230-0000000002/f/pfr20261230-0000000021",
                                 "qx.fn_state__06hcdka9mdpe7ei6ekg1p5dkm8",
                                 "a~b%c@d+e=f",
                                 "-a",
                                 "- a",
                                 "?a",
                                 ":a",
                                 "%a",
                                 "@a",
                                 "~a",
                                 "a,b",
                                 "a[b]",
                                 "a{b}",
                                 "a'b",
                                 "a\"b",
                                 "a!b",
                                 "a&b",
                                 "a*b",
                                 "a|b",
                                 "a>b",
                                 "a`b",
                                 "caf\xc3\xa9",
                                 std::string(1024, 'a'),
                                 std::string(1025, 'a')};
  // And texts drawn from letters and every mark above, seeded so that a failure repeats.
  const std::string marks = "-_./:=+~@% #,?&*!|>'\"[]{}`";
  std::uint32_t seed = 12345;
  // A small generator whose state is the last number given. The arithmetic is unsigned, so it
  // wraps at 32 bits, which is well defined and gives the same sequence on every run.
  auto next = [&seed] { return seed = seed * 1664525U + 1013904223U; };
  for (int i = 0; i < 2000; ++i) {
    std::string text(1, static_cast<char>('a' + next() % 26));
    // Zero to eleven characters after the first letter, so the drawn texts are 1 to 12 characters
    // long.
    const std::size_t length = next() % 12;
    for (std::size_t j = 0; j < length; ++j)
      text += next() % 2 == 0 ? static_cast<char>('a' + next() % 26) : marks[next() % marks.size()];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    RequestMessagePayload message = start_message("w");
    qx::objects::dxo::Node context;
    context.kind = qx::objects::dxo::Node::Kind::Object;
    qx::objects::dxo::Node value;
    value.kind = qx::objects::dxo::Node::Kind::String;
    value.text = text;
    context.keys = {"k", text};
    context.items = {value, value};
    message.context = context;
    // Nothing is read back in this test: it compares the written form alone, and the tests above
    // cover reading.
    const std::string expected = emitted(text);
    const std::string written = request_message_yaml(message);
    // The context is the last field of the message, so comparing the end of the output leaves the
    // fields before it out of the comparison.
    EXPECT_TRUE(written.ends_with(expected)) << "text [" << text << "]\n" << written;
  }
}

TEST(RequestMessageFile, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    // A part of the expected error text, looked up anywhere in the message; it is not used when
    // the case is expected to succeed.
    std::string error_part;
  };
  // The class may be left out, a field the reader does not know is passed over, and a null
  // callback is accepted. A missing or repeated known field, an action in the wrong letter case, a
  // method or URL that does not parse, an empty text and a second document are all errors.
  const std::vector<Case> cases{
      {"worker: function\nworker_id: w\naction: start\narguments: []\n", true, ""},
      {"worker: function\nworker_id: w\naction: Start\narguments: []\n", false, "unknown variant `Start`"},
      {"worker: function\nworker_id: w\naction: start\n", false, "missing field `arguments`"},
      {"worker: function\nworker: x\nworker_id: w\naction: start\narguments: []\n", false, "duplicate field `worker`"},
      {"extra: 1\nworker: function\nworker_id: w\naction: stop\narguments: []\ncallback: null\n", true, ""},
      {"worker: f\nworker_id: w\naction: stop\narguments: []\ncallback: !Http {url: 'http://h/x', method: 'G T', "
       "headers: {}, body: false}\n",
       false, "invalid HTTP method"},
      {"worker: f\nworker_id: w\naction: stop\narguments: []\ncallback: !Http {url: 'not a url', method: GET, "
       "headers: {}, body: false}\n",
       false, "callback.url"},
      {"", false, "EOF"},
      {"worker: a\n---\nworker: b\n", false, "more than one document"},
  };
  for (const Case& c : cases) {
    auto read = read_request_message(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    // When a text that should fail is read after all, the check above has already recorded it, and
    // there is no error to ask for.
    if (!c.ok && !read) {
      EXPECT_NE(read.error().text.find(c.error_part), std::string::npos) << read.error().text;
    }
  }
  auto defaulted = read_request_message("worker: function\nworker_id: w\naction: start\narguments: []\n");
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ(defaulted->klass, WorkerClass::Ephemeral);
}

// --- The queue ------------------------------------------------------------------------------------

TEST_F(SupervisorQueue, PutWritesAWholeOwnerOnlyLockFileAndCommitRenamesIt) {
  SupervisorFileQueue queue(planned(), pool_.get_executor());
  RequestMessagePayload message = start_message("wkr20260101-1");
  // The token has to be in the file, since whoever reads the message needs it for the callback;
  // that is why the file's mode matters below.
  message.callback = callback_with_token("secret-token-value");
  auto put = queue.put_now("wkr20260101-1", request(message));
  ASSERT_TRUE(put.has_value()) << put.error().message();
  EXPECT_EQ(put->id, "wkr20260101-1");
  // The queue names a message "<id>_1"; the lock file is that name with ".lock", and committing
  // changes the extension to ".yaml".
  EXPECT_EQ(put->name, "wkr20260101-1_1");
  EXPECT_EQ(put->path, planned() / "wkr20260101-1_1.lock");
  EXPECT_EQ(files(), std::vector<std::string>{"wkr20260101-1_1.lock"});
  EXPECT_EQ(mode_of(put->path), 0600U);
  EXPECT_EQ(slurp(put->path), request_message_yaml(message));

  ASSERT_TRUE(queue.commit_now(*put).has_value());
  EXPECT_EQ(files(), std::vector<std::string>{"wkr20260101-1_1.yaml"});
  // A rename keeps the file's mode, so the token stays readable by the owner alone after the
  // commit.
  EXPECT_EQ(mode_of(planned() / "wkr20260101-1_1.yaml"), 0600U);
  // A listing covers lock files, that is, messages put but not yet committed, so a committed one
  // drops out of it.
  EXPECT_TRUE(queue.locked_messages_now().empty());

  // The committed file still makes the id exist; committing again finds no lock file.
  auto again = queue.put_now("wkr20260101-1", request(message));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, QueueError::Kind::MessageAlreadyExisting);
  auto recommit = queue.commit_now(*put);
  ASSERT_FALSE(recommit.has_value());
  EXPECT_EQ(recommit.error().kind, QueueError::Kind::IOError);
}

// A tick's messages go in one call: each has the outcome a put of its own would have had, in order,
// and a refused one takes nothing from the others.
TEST_F(SupervisorQueue, PutAllGivesEachMessageTheOutcomeOfItsOwnPut) {
  SupervisorFileQueue queue(planned(), pool_.get_executor());
  // The content is not a message and need not be one: an id is taken as soon as a file of the
  // right name exists.
  write_text(planned() / "taken_1.yaml", "x");
  std::vector<MessageToPut> messages;
  messages.push_back({"w1", request(start_message("w1"))});
  messages.push_back({"taken", request(start_message("taken"))});
  // The queue writes request messages only, so a cron message is refused, here between two that
  // succeed.
  messages.push_back({"w2", OrchestratorCronRequestMessagePayload{StopRequest{WorkerKind::CronTrigger, "w2"}}});
  messages.push_back({"w3", request(start_message("w3"))});
  // The worker id differs from that of the first "w1", so the check of the file's content further
  // down shows that the refused message did not replace the first.
  messages.push_back({"w1", request(start_message("w1-again"))});
  const std::vector<PutOutcome> puts = qx::testing::run_async([&] { return queue.put_all(messages); });

  ASSERT_EQ(puts.size(), 5U);
  ASSERT_TRUE(puts[0].has_value()) << puts[0].error().message();
  EXPECT_EQ(puts[0]->path, planned() / "w1_1.lock");
  EXPECT_EQ(puts[1].error().kind, QueueError::Kind::MessageAlreadyExisting);
  EXPECT_EQ(puts[2].error().kind, QueueError::Kind::BackendError);
  ASSERT_TRUE(puts[3].has_value()) << puts[3].error().message();
  EXPECT_EQ(puts[3]->name, "w3_1");
  EXPECT_EQ(puts[4].error().kind, QueueError::Kind::MessageAlreadyExisting); // its id came earlier in the call
  // The refused messages have left no lock files, and the file that was there before is still
  // there under its name.
  EXPECT_EQ(files(), (std::vector<std::string>{"taken_1.yaml", "w1_1.lock", "w3_1.lock"}));
  EXPECT_EQ(slurp(planned() / "w1_1.lock"), request_message_yaml(start_message("w1")));
  EXPECT_EQ(mode_of(planned() / "w3_1.lock"), 0600U);
  std::vector<std::string> listed;
  for (const QueuedMessage& m : queue.locked_messages_now())
    listed.push_back(m.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"w1", "w3"}));

  // Where nothing can be written, every message fails and no file is left.
  SupervisorFileQueue gone(root_ / "gone", pool_.get_executor());
  std::vector<MessageToPut> lost;
  lost.push_back({"a", request(start_message("a"))});
  lost.push_back({"b", request(start_message("b"))});
  for (const PutOutcome& put : qx::testing::run_async([&] { return gone.put_all(lost); }))
    EXPECT_EQ(put.error().kind, QueueError::Kind::IOError);
  // A put does not create the folder when it is missing; it fails instead.
  EXPECT_FALSE(fs::exists(root_ / "gone"));
}

// The caller's event loop never waits for the folder: while the blocking pool is busy, the loop goes
// on with its other work, and the listing (reading and parsing every lock file) waits for the pool.
TEST_F(SupervisorQueue, AsynchronousFormsLeaveTheCallersThreadFree) {
  SupervisorFileQueue queue(planned(), pool_.get_executor());
  // Put on the calling thread before the pool is blocked, so that the listing below has one
  // message to find.
  ASSERT_TRUE(queue.put_now("w1", request(start_message("w1"))).has_value());
  std::promise<void> release;
  // Takes the pool's only thread and keeps it until the promise is set, so the queue's
  // asynchronous work has to wait in line behind it.
  boost::asio::post(pool_, [busy = release.get_future()]() mutable { busy.wait(); });
  boost::asio::io_context loop;
  // Both the coroutine and the posted handler run on the loop, which one thread drives, so the
  // vector needs no lock.
  std::vector<std::string> order;
  auto list = [&]() -> boost::asio::awaitable<void> {
    const std::vector<QueuedMessage> listed = co_await queue.locked_messages();
    order.push_back("listed " + std::to_string(listed.size()));
    std::vector<MessageToPut> more;
    more.push_back({"w2", request(start_message("w2"))});
    const std::vector<PutOutcome> puts = co_await queue.put_all(std::move(more));
    order.push_back(puts.front().has_value() ? "put" : "put failed");
  };
  // Spawned before the other handler is posted, so the coroutine asks for the listing first. Only
  // if that wait gives the loop back can the second handler run and release the pool; if it
  // blocked the loop, the test would hang.
  boost::asio::co_spawn(loop, list, boost::asio::detached);
  boost::asio::post(loop, [&] {
    order.push_back("loop free");
    release.set_value();
  });
  // Returns once the coroutine has finished, since it counts as work of the loop while it waits.
  // The locals it holds by reference outlive it for that reason.
  loop.run();
  // "loop free" comes first although the listing was asked for earlier: the listing could not
  // finish until that handler had released the pool.
  EXPECT_EQ(order, (std::vector<std::string>{"loop free", "listed 1", "put"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"w1_1.lock", "w2_1.lock"}));
}

TEST_F(SupervisorQueue, RollbackDeletesAndMissingIdsFailWithCode3) {
  SupervisorFileQueue queue(planned(), pool_.get_executor());
  auto put = queue.put_now("abc", request(start_message("abc")));
  ASSERT_TRUE(put.has_value());
  ASSERT_TRUE(queue.rollback_now(*put).has_value());
  EXPECT_TRUE(files().empty());
  // The receipt of the put is still at hand, but the commit goes by the lock file, and the
  // rollback has deleted that.
  auto missing = queue.commit_now(*put);
  ASSERT_FALSE(missing.has_value());
  // The same error as the rest of the program sees it: the code is the domain's name followed by a
  // four-digit number.
  const qx::QxError error(missing.error());
  EXPECT_EQ(error.code(), "QueueError::0003");
  EXPECT_EQ(error.domain(), "QueueError");
  EXPECT_EQ(error.api_error(), qx::ApiError::InputError);
  EXPECT_EQ(error.message(), "Message does no exist: abc");
}

TEST_F(SupervisorQueue, ExistenceMatchesTheIdLiterallyWithAnyPositiveNumber) {
  SupervisorFileQueue queue(planned(), pool_.get_executor());
  struct Case {
    std::string present;
    std::string id;
    bool exists;
  };
  // Covers what makes an id taken: the dot in "a.b" does not stand for any character, the number
  // may be 7 as well as 1 but not have a leading zero, and the extension has to be exactly ".lock"
  // or ".yaml".
  const std::vector<Case> cases{
      {"axb_1.lock", "a.b", false},  {"abc_1.yaml", "abc", true}, {"abc_7.lock", "abc", true},
      {"abc_07.lock", "abc", false}, {"abc_1.txt", "abc", false}, {"abc_1.lock.tmp", "abc", false},
  };
  for (const Case& c : cases) {
    write_text(planned() / c.present, "x");
    auto put = queue.put_now(c.id, request(start_message(c.id)));
    EXPECT_EQ(!put.has_value(), c.exists) << c.present << " / " << c.id;
    if (!put) {
      EXPECT_EQ(put.error().kind, QueueError::Kind::MessageAlreadyExisting);
    }
    // A put that succeeds leaves a lock file of its own, so the folder is emptied before the next
    // case.
    fs::remove_all(planned());
    fs::create_directories(planned());
  }
  // A directory under a lock file's name stops the put for that id, yet the listing does not take
  // it for a message.
  fs::create_directory(planned() / "q_1.lock");
  EXPECT_FALSE(queue.put_now("q", request(start_message("q"))).has_value());
  EXPECT_TRUE(queue.locked_messages_now().empty());
}

TEST_F(SupervisorQueue, RefusesOtherMessagesWithoutAFileAndHidesTheirTokens) {
  SupervisorFileQueue queue(planned(), pool_.get_executor());
  // The token is in one of the request's callbacks, and the refusal prints the whole request, so
  // the error text has to mask it.
  CronStartRequest cron{WorkerKind::CronTrigger,
                        "wkr20260101-3",
                        Callback{},
                        Callback{},
                        callback_with_token("cron-secret"),
                        qx::objects::ProjectId{},
                        "project",
                        qx::objects::CollectionId{},
                        "collection",
                        std::nullopt,
                        "",
                        qx::objects::FunctionVersionId::parse("fv20260101-1").value(),
                        "function",
                        "*/5 * * * *"};
  auto put = queue.put_now("wkr20260101-3", OrchestratorCronRequestMessagePayload{cron});
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().code(), 6);
  const std::string text = put.error().message();
  EXPECT_TRUE(text.starts_with("Orchestrator backend error: supervisor file queue only supports request messages, "
                               "got: OrchestratorCronRequestMessagePayload("))
      << text;
  EXPECT_EQ(text.find("cron-secret"), std::string::npos) << text;
  // Together with the check above, this shows that the header was printed with its value replaced,
  // not that it was left out.
  EXPECT_NE(text.find("\"authorization\": \"***\""), std::string::npos) << text;
  EXPECT_TRUE(files().empty());
}

TEST_F(SupervisorQueue, ListingAfterARestartSkipsBrokenFilesInByteOrder) {
  {
    // This queue ends with its block, so the one made below starts with nothing in memory and has
    // to go by the files, as after a restart.
    SupervisorFileQueue queue(planned(), pool_.get_executor());
    for (const char* id : {"b", "a", "B"})
      ASSERT_TRUE(queue.put_now(id, request(start_message(id))).has_value());
  }
  write_text(planned() / "empty_1.lock", "");
  // A worker name with a byte that is not UTF-8: read, it could not be written again.
  std::string not_utf8 = request_message_yaml(start_message("e"));
  not_utf8.insert(not_utf8.find("worker: ") + 8, "\xff");
  write_text(planned() / "e_1.lock", not_utf8);
  // The id ends at the first underscore, so this file is listed with the id "x" and the name
  // "x_y_1".
  write_text(planned() / "x_y_1.lock", request_message_yaml(start_message("w")));
  write_text(planned() / "c_2.lock", request_message_yaml(start_message("c")));
  // A committed file, and a readable one: it has to stay out of the listing because of its
  // extension.
  write_text(planned() / "d_1.yaml", request_message_yaml(start_message("d")));

  qx::testing::LogCapture capture({&qx::common::log_target("qx_bridge::messaging::file_queue")});
  SupervisorFileQueue restarted(planned(), pool_.get_executor());
  auto listed = restarted.locked_messages_now();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const QueuedMessage& m : listed)
    seen.emplace_back(m.id, m.name);
  // In byte order an upper-case "B" comes before a lower-case "a". The empty file and the one with
  // the bad byte are left out without ending the listing.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"B", "B_1"}, {"a", "a_1"}, {"b", "b_1"}, {"c", "c_2"}, {"x", "x_y_1"}}));
  EXPECT_TRUE(capture.contains("Failed to extract message from file")) << capture.text();
  EXPECT_TRUE(capture.contains("empty_1.lock")) << capture.text();
  EXPECT_TRUE(capture.contains("e_1.lock\": invalid UTF-8 at line 2 column 9")) << capture.text();

  // "c_2" is listed, but the queue only ever commits "<id>_1".
  auto commit = restarted.commit_now(listed[3]);
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().kind, QueueError::Kind::IOError);

  // A missing folder reads as one without messages, not as an error.
  EXPECT_TRUE(SupervisorFileQueue(root_ / "missing", pool_.get_executor()).locked_messages_now().empty());
}

// A listing gives what the lock files hold, the same whether this queue put them (it knows their
// messages) or another did before a restart, and a lock file changed since its put is read anew.
TEST_F(SupervisorQueue, AListingGivesWhatEachLockFileHoldsWhoeverPutIt) {
  SupervisorFileQueue queue(planned(), pool_.get_executor());
  std::vector<MessageToPut> messages;
  // Put out of order, so that the listing has to do the sorting itself.
  for (const char* id : {"wkr20260101-2", "wkr20260101-1", "wkr20260101-3"}) {
    RequestMessagePayload message = start_message(id);
    message.callback = callback_with_token(std::string("token-") + id);
    // Has a value of each kind that could change on its way through a file: a whole number and a
    // fraction, a null, a boolean, an empty text, and "yes", a text that some YAML readers take
    // for a boolean.
    auto context = qx::objects::dxo::parse_json(
        R"({"info": {"function_run_id": "pfr20260101-7", "triggered_on": 1798568131491, "name": null,
            "flags": [true, 1.5, "yes", ""]}, "output": [{"name": "t1"}]})");
    ASSERT_TRUE(context.has_value());
    message.context = *context;
    // JSON has no tags, so the tag is set by hand; it has to show up in both listings.
    message.context->tag = "Function";
    messages.push_back({id, request(std::move(message))});
  }
  for (const PutOutcome& put : qx::testing::run_async([&] { return queue.put_all(messages); }))
    ASSERT_TRUE(put.has_value()) << put.error().message();

  // Turns each listed message into its id, name, path and full YAML, so that comparing two
  // listings compares everything in them. A message of another variant is marked as such and would
  // not match.
  auto shown = [](const std::vector<QueuedMessage>& listed) {
    std::vector<std::string> out;
    for (const QueuedMessage& m : listed) {
      const auto* payload = std::get_if<OrchestratorRequestMessagePayload>(&m.message);
      out.push_back(m.id + " " + m.name + " " + m.path.string() + "\n" +
                    (payload ? request_message_yaml(payload->payload) : "not a request"));
    }
    return out;
  };
  const std::vector<std::string> known = shown(queue.locked_messages_now());
  const std::vector<std::string> read =
      shown(SupervisorFileQueue(planned(), pool_.get_executor()).locked_messages_now());
  ASSERT_EQ(known.size(), 3U);
  // The first listing comes from the queue that put the messages, the second from a new one that
  // can know nothing but the files; the two must not differ.
  EXPECT_EQ(known, read);
  EXPECT_TRUE(known[0].starts_with("wkr20260101-1 wkr20260101-1_1 ")) << known[0];

  // Written under the same name behind the queue's back. A queue that trusted its memory of the
  // put would still list the old message.
  write_text(planned() / "wkr20260101-2_1.lock", request_message_yaml(start_message("changed")));
  std::vector<QueuedMessage> listed = queue.locked_messages_now();
  ASSERT_EQ(listed.size(), 3U);
  // The listing is sorted by name, so index 1 is the file that was just changed.
  EXPECT_EQ(std::get<OrchestratorRequestMessagePayload>(listed[1].message).payload.worker_id, "changed");
  EXPECT_EQ(shown(listed), shown(SupervisorFileQueue(planned(), pool_.get_executor()).locked_messages_now()));

  // Committed, rolled back, or removed by hand: no longer listed.
  ASSERT_TRUE(queue.commit_now(listed[0]).has_value());
  // This is the changed message: the rollback deletes its lock file although the content is no
  // longer what the queue wrote.
  ASSERT_TRUE(queue.rollback_now(listed[1]).has_value());
  fs::remove(planned() / "wkr20260101-3_1.lock");
  EXPECT_TRUE(queue.locked_messages_now().empty());
  EXPECT_EQ(files(), std::vector<std::string>{"wkr20260101-1_1.yaml"});
}

TEST_F(SupervisorQueue, AFailedPutLeavesNothingBehind) {
  SupervisorFileQueue gone(root_ / "gone", pool_.get_executor());
  auto nowhere = gone.put_now("w", request(start_message("w")));
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().kind, QueueError::Kind::IOError);
  EXPECT_FALSE(fs::exists(root_ / "gone"));

  SupervisorFileQueue queue(planned(), pool_.get_executor());
  ::chmod(planned().c_str(), 0500);
  // Asked while the folder is still read-only; after the mode is restored the answer would be yes
  // for everyone.
  const bool can_write_anyway = ::access(planned().c_str(), W_OK) == 0; // root ignores modes
  // The result is kept and the mode restored before anything is checked, so that an early return
  // or a failed ASSERT does not leave a folder that TearDown cannot empty.
  auto put = queue.put_now("w", request(start_message("w")));
  ::chmod(planned().c_str(), 0700);
  if (can_write_anyway)
    return; // the file modes do not bind this user
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, QueueError::Kind::IOError);
  // No part of the file is left behind under its own name or any other, as files() lists every
  // entry.
  EXPECT_TRUE(files().empty());
  // The failed put has not used up the id: the same message goes in once the folder can be
  // written.
  EXPECT_TRUE(queue.put_now("w", request(start_message("w"))).has_value());
}

TEST_F(SupervisorQueue, TheLogShowsNoTokenEvenAtTrace) {
  qx::testing::LogCapture capture({&qx::common::log_target("qx_bridge::messaging::file_queue")});
  SupervisorFileQueue queue(planned(), pool_.get_executor());
  RequestMessagePayload message = start_message("wkr20260101-9");
  message.callback = callback_with_token("never-in-the-log");
  auto put = queue.put_now("wkr20260101-9", request(message));
  ASSERT_TRUE(put.has_value());
  // Called for its log lines, so that reading the message back is covered as well as putting it.
  queue.locked_messages_now();
  const std::string text = capture.text();
  // Stops before the number of bytes, which would change with any change to the message's YAML
  // form.
  EXPECT_NE(text.find("queue.put id=wkr20260101-9 class=Ephemeral worker=function worker_id=wkr20260101-9 "
                      "action=start payload_bytes="),
            std::string::npos)
      << text;
  // Shows that the body really was logged; without that, the absence of the token below would
  // prove nothing.
  EXPECT_NE(text.find("queue.put: body"), std::string::npos) << text;
  EXPECT_NE(text.find("authorization: \"***\""), std::string::npos) << text;
  EXPECT_NE(text.find("queue.get variant=Request"), std::string::npos) << text;
  EXPECT_EQ(text.find("never-in-the-log"), std::string::npos) << text;
}

} // namespace supervisor_queue_test
