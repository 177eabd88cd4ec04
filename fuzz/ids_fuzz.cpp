// Identifiers, dated logic identifiers and the validated names and texts that paths and bodies carry.
// An id that reads must read again, to the same id, from both of its written forms.

#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "qx/objects/types/basic/base_path.hpp"
#include "qx/objects/types/basic/email.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/password.hpp"
#include "qx/objects/types/basic/string.hpp"

namespace objects = qx::objects;

namespace {

// Text that parses must survive both written forms: the `text()` form is compared by value, the
// `json_text()` form by value through its text. Rejected text only has its error message built.
template <class T> void logic_id(std::string_view text) {
  auto id = T::parse(text);
  if (!id) {
    (void)id.error().message();
    return;
  }
  auto held = T::parse(id->text());
  auto json = T::parse(id->json_text());
  // The two reparse checks come before the dereferences, since a failed reparse has no value to
  // compare. The abort is how the fuzzer learns of a broken round trip.
  if (!held || !json || *held != *id || json->text() != id->text())
    std::abort();
  (void)id->date_text();
  (void)id->counter();
  // `newest_stored` gets the raw input, not the canonical `id->text()`, as a list of one, and only
  // for text that already parsed.
  const std::string_view stored[] = {text};
  (void)T::newest_stored(stored);
}

// These ids have a single written form to check, `to_text()`, and a rejected text ends the run
// without its error being read.
template <class T> void plain_id(std::string_view text) {
  auto id = T::parse(text);
  if (!id)
    return;
  auto again = T::parse(id->to_text());
  if (!again || *again != *id)
    std::abort();
}

// No round trip is checked here; the reader only has to take or refuse the text without crashing,
// and a refusal must be able to word its message.
template <class T> void typed_string(std::string_view text) {
  auto value = T::try_from(text);
  if (!value)
    (void)value.error().message();
}

using Reader = void (*)(std::string_view);
// A reader's position is what the input's first byte selects: with 18 entries, byte 20 gives 20 %
// 18 = 2, the `TransactionId` reader. Inserting or reordering entries changes what saved inputs
// exercise.
constexpr Reader readers[] = {
    &logic_id<objects::ExecutionId>,
    &logic_id<objects::FunctionVersionId>,
    &logic_id<objects::TransactionId>,
    &logic_id<objects::LogicalFunctionRunId>,
    &logic_id<objects::LogicalTableDataVersionId>,
    &logic_id<objects::PhysicalFunctionRunId>,
    &logic_id<objects::PhysicalTableDataVersionId>,
    &logic_id<objects::WorkerId>,
    &plain_id<objects::ProjectId>,
    &plain_id<objects::UserId>,
    &typed_string<objects::ProjectName>,
    &typed_string<objects::TableNameDto>,
    &typed_string<objects::ExecutionName>,
    &typed_string<objects::WorkerConfig>,
    &typed_string<objects::BasePath>,
    &typed_string<objects::Email>,
    &typed_string<objects::Password>,
    &typed_string<objects::Description>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The modulo in `choose` keeps the index inside the table, and an empty input runs the first
  // reader on empty text.
  auto [index, text] = qx::fuzz::choose(qx::fuzz::text(data, size), std::size(readers));
  readers[index](text);
  return 0;
}
