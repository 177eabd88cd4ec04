#pragma once
// What a worker is started with (WorkerInput, the context of a request message) and what it answers
// (ResponseMessagePayload with its WorkerOutput). Programs outside the server read these: keys in
// declared order, every key written (null when absent), and a variant marked in JSON as a one-key
// object named after it, in YAML as its content tagged "!" and the name.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/fixed_string.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/types/basic/typed_enum.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::objects {

// clang-format off
#define QX_MESSAGE_ACTION(V)                                                                                           \
  V(Start, "start")                                                                                                    \
  V(Stop, "stop")                                                                                                      \
  V(Notify, "notify")
QX_TYPED_ENUM(MessageAction, QX_MESSAGE_ACTION, "The action of a worker message.")
#undef QX_MESSAGE_ACTION

#define QX_WORKER_CALLBACK_STATUS(V)                                                                                   \
  V(Running, "Running")                                                                                                \
  V(Done, "Done")                                                                                                      \
  V(Failed, "Failed")                                                                                                  \
  V(Stopped, "Stopped")
QX_TYPED_ENUM(WorkerCallbackStatus, QX_WORKER_CALLBACK_STATUS, "The status a worker reports for its run.")
#undef QX_WORKER_CALLBACK_STATUS

// clang-format on

} // namespace qx::objects

namespace qx::records {

// ---------------------------------------------------------------------------------------------
// Tagged variants

// One alternative of a OneOf: its name and its content.
template <FixedString Name, class T> struct Variant {
  static constexpr std::string_view name = Name;
  using content_type = T;
  T value;

  friend bool operator==(const Variant&, const Variant&) = default;
};

// An enumeration whose every variant holds a value.
template <FixedString Name, class... Alts> struct OneOf {
  static constexpr std::string_view type_name = Name;
  static constexpr std::array<std::string_view, sizeof...(Alts)> names{Alts::name...};

  std::variant<Alts...> value;

  std::string_view variant_name() const {
    return std::visit([](const auto& alt) { return std::remove_cvref_t<decltype(alt)>::name; }, value);
  }
  template <class Alt> const auto* get_if() const {
    const Alt* alt = std::get_if<Alt>(&value);
    return alt ? &alt->value : nullptr;
  }

  friend bool operator==(const OneOf&, const OneOf&) = default;
};

template <class T> struct is_one_of : std::false_type {};
template <FixedString N, class... A> struct is_one_of<OneOf<N, A...>> : std::true_type {};

template <FixedString N, class... A> void json_write(boost::json::value& out, const OneOf<N, A...>& v) {
  std::visit(
      [&](const auto& alt) {
        boost::json::value item;
        write(item, alt.value);
        out.emplace_object().emplace(std::remove_cvref_t<decltype(alt)>::name, std::move(item));
      },
      v.value);
}

ReadError variant_without_content(const Node& node, std::string_view type_name);

// YAML: the tag names the variant and the node itself is the content (null reads as an empty
// mapping). JSON: an object with one key, the variant's name, holding the content.
template <FixedString N, class... A>
std::expected<OneOf<N, A...>, ReadError> read_node(const Node& node, std::type_identity<OneOf<N, A...>>) {
  using T = OneOf<N, A...>;
  std::string_view name;
  const Node* content = nullptr;
  Position pos = node.pos;
  std::string key;
  if (!node.tag.empty()) {
    name = node.tag;
    content = &node;
  } else if (node.kind == Node::Kind::Object && node.keys.size() == 1) {
    name = node.keys[0];
    key = node.keys[0];
    content = &node.items[0];
    pos = node.key_positions[0];
  } else if (node.kind == Node::Kind::String || node.plain) {
    return std::unexpected(variant_without_content(node, N));
  } else {
    return std::unexpected(invalid_type(node, "enum " + std::string(N.view())));
  }
  Node empty;
  if (content->is_null()) {
    empty.kind = Node::Kind::Object;
    empty.pos = empty.end = content->pos;
    content = &empty;
  }
  std::optional<std::expected<T, ReadError>> out;
  constexpr std::size_t count = sizeof...(A);
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<count>>([&](auto I) {
    using Alt = std::variant_alternative_t<I, std::variant<A...>>;
    if (out || Alt::name != name)
      return;
    auto value = read<typename Alt::content_type>(*content);
    if (!value)
      out.emplace(std::unexpected(key.empty() ? std::move(value).error() : std::move(value).error().within_key(key)));
    else
      out.emplace(T{Alt{std::move(*value)}});
  });
  if (!out)
    return std::unexpected(unknown_variant(name, T::names, pos));
  return std::move(*out);
}

// A sequence that a null value also stands for, as empty.
template <class T> struct NullableList : std::vector<T> {
  using std::vector<T>::vector;
  NullableList(std::vector<T> items) : std::vector<T>(std::move(items)) {}
};

template <class T> struct is_nullable_list : std::false_type {};
template <class T> struct is_nullable_list<NullableList<T>> : std::true_type {};

template <class T> void json_write(boost::json::value& out, const NullableList<T>& list) {
  write(out, static_cast<const std::vector<T>&>(list));
}
template <class T>
std::expected<NullableList<T>, ReadError> read_node(const Node& node, std::type_identity<NullableList<T>>) {
  if (node.is_null())
    return NullableList<T>{};
  auto items = QX_TRY(read<std::vector<T>>(node));
  return NullableList<T>(std::move(items));
}

// Records of the request payload: a null where one is expected reads as an empty mapping, so that
// the failure names the first missing key.
#define QX_NULL_READS_EMPTY(Name)                                                                                      \
  [[maybe_unused]] constexpr bool null_reads_empty(std::type_identity<Name>) { return true; }

template <class T>
concept NullReadsEmpty = Described<T> && requires {
  null_reads_empty(std::type_identity<T>{});
};

template <NullReadsEmpty T> std::expected<T, ReadError> read_node(const Node& node, std::type_identity<T>) {
  if (!node.is_null())
    return dxo::detail::read_record<T>(node);
  Node empty;
  empty.kind = Node::Kind::Object;
  empty.pos = empty.end = node.pos;
  return dxo::detail::read_record<T>(empty);
}

// ---------------------------------------------------------------------------------------------
// Values

// An absolute URL, kept in the text it was given.
class AbsoluteUrl {
public:
  struct Error {
    std::string text;
    std::string message() const { return text; }
  };
  static std::expected<AbsoluteUrl, Error> parse(std::string_view text);
  const std::string& to_text() const { return text_; }
  friend bool operator==(const AbsoluteUrl&, const AbsoluteUrl&) = default;

private:
  explicit AbsoluteUrl(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A worker id from text: the 26-character form, or "wkr", a %Y%m%d date, one separator character
// (not examined) and a decimal counter. Fails with the id error of the kind "wkr".
std::expected<WorkerId, IdLError> parse_worker_id(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Request payload

struct Location {
  AbsoluteUrl uri;
  std::optional<std::string> env_prefix;
  friend bool operator==(const Location&, const Location&) = default;
};
QX_RECORD(Location, (uri, env_prefix))
QX_NULL_READS_EMPTY(Location)

struct HttpRequest {
  AbsoluteUrl url;
  std::string method;
  std::unordered_map<std::string, std::string> headers;
  bool body;
  friend bool operator==(const HttpRequest&, const HttpRequest&) = default;
};
QX_RECORD(HttpRequest, (url, method, headers, body))
QX_NULL_READS_EMPTY(HttpRequest)

struct FunctionInfo {
  ProjectId project_id;
  CollectionId collection_id;
  CollectionName collection;
  FunctionVersionId function_version_id;
  AtTime function_defined_on;
  FunctionName function;
  PhysicalFunctionRunId function_run_id;
  Location function_bundle;
  Location function_stage;
  TriggeredOn triggered_on;
  TransactionId transaction_id;
  ExecutionId execution_id;
  std::optional<ExecutionName> execution_name;
  Location function_data;
  std::optional<Location> function_raw;
  AtTime scheduled_on;
  friend bool operator==(const FunctionInfo&, const FunctionInfo&) = default;
};
QX_RECORD(FunctionInfo, (project_id, collection_id, collection, function_version_id, function_defined_on, function,
                         function_run_id, function_bundle, function_stage, triggered_on, transaction_id, execution_id,
                         execution_name, function_data, function_raw, scheduled_on))
QX_NULL_READS_EMPTY(FunctionInfo)

struct InputTableVersion {
  TableName name;
  CollectionId collection_id;
  CollectionName collection;
  TableId table_id;
  TableVersionId table_version_id;
  std::optional<ExecutionId> execution_id;
  std::optional<TransactionId> transaction_id;
  std::optional<PhysicalFunctionRunId> function_run_id;
  std::optional<AtTime> triggered_on;
  std::optional<PhysicalTableDataVersionId> table_data_version_id;
  std::optional<Location> location;
  InputIdx input_idx;
  DependencyPos table_pos;
  VersionPos version_pos;
  friend bool operator==(const InputTableVersion&, const InputTableVersion&) = default;
};
QX_RECORD(InputTableVersion,
          (name, collection_id, collection, table_id, table_version_id, execution_id, transaction_id, function_run_id,
           triggered_on, table_data_version_id, location, input_idx, table_pos, version_pos))
QX_NULL_READS_EMPTY(InputTableVersion)

struct InputPartitionTableVersion {
  TableName name;
  CollectionId collection_id;
  CollectionName collection;
  TableId table_id;
  TableVersionId table_version_id;
  std::optional<ExecutionId> execution_id;
  std::optional<TransactionId> transaction_id;
  std::optional<PhysicalFunctionRunId> function_run_id;
  std::optional<AtTime> triggered_on;
  std::optional<PhysicalTableDataVersionId> table_data_version_id;
  std::unordered_map<std::string, Location> partitions;
  InputIdx input_idx;
  DependencyPos table_pos;
  VersionPos version_pos;
  friend bool operator==(const InputPartitionTableVersion&, const InputPartitionTableVersion&) = default;
};
QX_RECORD(InputPartitionTableVersion,
          (name, collection_id, collection, table_id, table_version_id, execution_id, transaction_id, function_run_id,
           triggered_on, table_data_version_id, partitions, input_idx, table_pos, version_pos))
QX_NULL_READS_EMPTY(InputPartitionTableVersion)

template <class V> struct IsEmptyVersions {
  bool is_empty;
  NullableList<V> versions;
  friend bool operator==(const IsEmptyVersions&, const IsEmptyVersions&) = default;
};
QX_RECORD_NAMED(IsEmptyVersions<InputTableVersion>, "IsEmptyVersions", (is_empty, versions))
QX_NULL_READS_EMPTY(IsEmptyVersions<InputTableVersion>)
QX_RECORD_NAMED(IsEmptyVersions<InputPartitionTableVersion>, "IsEmptyVersions", (is_empty, versions))
QX_NULL_READS_EMPTY(IsEmptyVersions<InputPartitionTableVersion>)

using InputTable = OneOf<"InputTable", Variant<"Table", InputTableVersion>,
                         Variant<"TableVersions", IsEmptyVersions<InputTableVersion>>,
                         Variant<"PartitionedTable", InputPartitionTableVersion>,
                         Variant<"PartitionedTableVersions", IsEmptyVersions<InputPartitionTableVersion>>>;

// The element of one input: Table for a single version marked -1, else TableVersions, empty when
// its one entry marks a version expression that resolved to nothing (-2).
InputTable input_table(std::vector<InputTableVersion> versions);

struct OutputTableVersion {
  TableName name;
  CollectionId collection_id;
  CollectionName collection;
  TableId table_id;
  TableVersionId table_version_id;
  PhysicalTableDataVersionId table_data_version_id;
  Location location;
  TableFunctionParamPos table_pos;
  friend bool operator==(const OutputTableVersion&, const OutputTableVersion&) = default;
};
QX_RECORD(OutputTableVersion,
          (name, collection_id, collection, table_id, table_version_id, table_data_version_id, location, table_pos))
QX_NULL_READS_EMPTY(OutputTableVersion)

struct OutputPartitionTableVersion {
  TableName name;
  CollectionId collection_id;
  CollectionName collection;
  TableId table_id;
  TableVersionId table_version_id;
  PhysicalTableDataVersionId table_data_version_id;
  Location base_location;
  TableFunctionParamPos table_pos;
  friend bool operator==(const OutputPartitionTableVersion&, const OutputPartitionTableVersion&) = default;
};
QX_RECORD(OutputPartitionTableVersion, (name, collection_id, collection, table_id, table_version_id,
                                        table_data_version_id, base_location, table_pos))
QX_NULL_READS_EMPTY(OutputPartitionTableVersion)

using OutputTable = OneOf<"OutputTable", Variant<"Table", OutputTableVersion>,
                          Variant<"PartitionedTable", OutputPartitionTableVersion>>;

struct FunctionInput {
  FunctionInfo info;
  NullableList<InputTable> system_input;
  NullableList<InputTable> input;
  NullableList<OutputTable> system_output;
  NullableList<OutputTable> output;
  friend bool operator==(const FunctionInput&, const FunctionInput&) = default;
};
QX_RECORD(FunctionInput, (info, system_input, input, system_output, output))
QX_NULL_READS_EMPTY(FunctionInput)

// The worker's stored configuration, as the JSON text that the message builder wrote; null when the
// worker has none.
using WorkerConfigJson = std::optional<std::string>;

struct CronTriggerInfo {
  WorkerId worker_id;
  CollectionId collection_id;
  CollectionName collection;
  FunctionVersionId function_version_id;
  FunctionName function;
  AtTime scheduled_on;
  HttpRequest task;
  WorkerConfigJson config;
  friend bool operator==(const CronTriggerInfo&, const CronTriggerInfo&) = default;
};
QX_RECORD_NAMED(CronTriggerInfo, "Info",
                (worker_id, collection_id, collection, function_version_id, function, scheduled_on, task, config))
QX_NULL_READS_EMPTY(CronTriggerInfo)

struct CronTriggerInput {
  CronTriggerInfo info;
  friend bool operator==(const CronTriggerInput&, const CronTriggerInput&) = default;
};
QX_RECORD(CronTriggerInput, (info))
QX_NULL_READS_EMPTY(CronTriggerInput)

struct StageTriggerInfo {
  WorkerId worker_id;
  ProjectId project_id;
  CollectionId collection_id;
  CollectionName collection;
  FunctionVersionId function_version_id;
  AtTime function_defined_on;
  FunctionName function;
  Location function_bundle;
  Location function_stage;
  Location function_checkpoint;
  AtTime scheduled_on;
  HttpRequest fn_trigger;
  HttpRequest fn_state;
  HttpRequest fn_status;
  WorkerConfigJson config;
  friend bool operator==(const StageTriggerInfo&, const StageTriggerInfo&) = default;
};
QX_RECORD_NAMED(StageTriggerInfo, "Info",
                (worker_id, project_id, collection_id, collection, function_version_id, function_defined_on, function,
                 function_bundle, function_stage, function_checkpoint, scheduled_on, fn_trigger, fn_state, fn_status,
                 config))
QX_NULL_READS_EMPTY(StageTriggerInfo)

struct StageTriggerInput {
  StageTriggerInfo info;
  friend bool operator==(const StageTriggerInput&, const StageTriggerInput&) = default;
};
QX_RECORD(StageTriggerInput, (info))
QX_NULL_READS_EMPTY(StageTriggerInput)

struct StreamerInfo {
  ProjectId project_id;
  CollectionId collection_id;
  CollectionName collection;
  FunctionVersionId function_version_id;
  AtTime function_defined_on;
  FunctionName function;
  Location function_bundle;
  Location function_stage;
  AtTime scheduled_on;
  WorkerId worker_id;
  friend bool operator==(const StreamerInfo&, const StreamerInfo&) = default;
};
QX_RECORD(StreamerInfo, (project_id, collection_id, collection, function_version_id, function_defined_on, function,
                         function_bundle, function_stage, scheduled_on, worker_id))
QX_NULL_READS_EMPTY(StreamerInfo)

struct StreamerInput {
  StreamerInfo info;
  friend bool operator==(const StreamerInput&, const StreamerInput&) = default;
};
QX_RECORD(StreamerInput, (info))
QX_NULL_READS_EMPTY(StreamerInput)

struct CronInfo {
  WorkerId worker_id;
  CollectionId collection_id;
  CollectionName collection;
  FunctionVersionId function_version_id;
  FunctionName function;
  AtTime scheduled_on;
  WorkerConfigJson config;
  friend bool operator==(const CronInfo&, const CronInfo&) = default;
};
QX_RECORD(CronInfo, (worker_id, collection_id, collection, function_version_id, function, scheduled_on, config))
QX_NULL_READS_EMPTY(CronInfo)

struct CronInput {
  CronInfo info;
  friend bool operator==(const CronInput&, const CronInput&) = default;
};
QX_RECORD(CronInput, (info))
QX_NULL_READS_EMPTY(CronInput)

using WorkerInput =
    OneOf<"WorkerInput", Variant<"Function", FunctionInput>, Variant<"CronTrigger", CronTriggerInput>,
          Variant<"StageTrigger", StageTriggerInput>, Variant<"Streamer", StreamerInput>, Variant<"Cron", CronInput>>;

// ---------------------------------------------------------------------------------------------
// Response payload

struct TableInfo {
  ColumnCount column_count;
  RowCount row_count;
  SchemaHash schema_hash;
  std::optional<ByteCount> data_bytes;
  friend bool operator==(const TableInfo&, const TableInfo&) = default;
};
QX_RECORD(TableInfo, (column_count, row_count, schema_hash, data_bytes))

struct NoDataTable {
  TableName table;
  friend bool operator==(const NoDataTable&, const NoDataTable&) = default;
};
QX_RECORD_NAMED(NoDataTable, "NoData", (table))

struct DataTable {
  TableName table;
  TableInfo info;
  friend bool operator==(const DataTable&, const DataTable&) = default;
};
QX_RECORD_NAMED(DataTable, "Data", (table, info))

struct PartitionsTable {
  TableName table;
  TableInfo info;
  std::unordered_map<std::string, std::string> partitions;
  friend bool operator==(const PartitionsTable&, const PartitionsTable&) = default;
};
QX_RECORD_NAMED(PartitionsTable, "Partitions", (table, info, partitions))

using WrittenTable = OneOf<"WrittenTable", Variant<"NoData", NoDataTable>, Variant<"Data", DataTable>,
                           Variant<"Partitions", PartitionsTable>>;

struct FunctionOutput {
  std::vector<WrittenTable> output;
  friend bool operator==(const FunctionOutput&, const FunctionOutput&) = default;
};
QX_RECORD(FunctionOutput, (output))

using WorkerOutput = OneOf<"WorkerOutput", Variant<"Function", FunctionOutput>>;

// Only "status" is required: an absent action reads as notify, an absent exit status as 0.
struct ResponseMessagePayload {
  MessageAction action = MessageAction::Notify;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  WorkerCallbackStatus status{};
  std::optional<std::string> error_message;
  std::int32_t exit_status = 0;
  std::optional<WorkerOutput> context;
  friend bool operator==(const ResponseMessagePayload&, const ResponseMessagePayload&) = default;
};
QX_RECORD(ResponseMessagePayload, (action, start, end, status, error_message, exit_status, context))
QX_RECORD_DEFAULTS(ResponseMessagePayload, "action", "exit_status")

// ---------------------------------------------------------------------------------------------
// YAML

// The YAML text of a tree whose tagged nodes are written with their local tag.
std::string emit_yaml(const Node& node);

// A value as a tree for YAML: records as mappings in key order, variants as their tagged content.
template <class T> Node to_yaml_node(const T& value);

namespace detail {
Node scalar_node(const boost::json::value& value);
} // namespace detail

template <class T> Node to_yaml_node(const T& value) {
  Node out;
  if constexpr (is_optional<T>::value) {
    if (value)
      return to_yaml_node(*value);
  } else if constexpr (is_one_of<T>::value) {
    std::visit(
        [&](const auto& alt) {
          out = to_yaml_node(alt.value);
          out.tag = std::remove_cvref_t<decltype(alt)>::name;
        },
        value.value);
  } else if constexpr (Described<T>) {
    out.kind = Node::Kind::Object;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      out.keys.emplace_back(key_of<decltype(D)>());
      out.items.push_back(to_yaml_node(value.*D.pointer));
    });
  } else if constexpr (is_vector<T>::value || is_nullable_list<T>::value) {
    out.kind = Node::Kind::Array;
    for (const auto& item : value)
      out.items.push_back(to_yaml_node(item));
  } else if constexpr (is_map<T>::value) {
    out.kind = Node::Kind::Object;
    for (const auto& [k, v] : value) {
      out.keys.push_back(k);
      out.items.push_back(to_yaml_node(v));
    }
  } else {
    return detail::scalar_node(to_json(value));
  }
  return out;
}

template <class T> std::string to_yaml_text(const T& value) { return emit_yaml(to_yaml_node(value)); }

} // namespace qx::records
