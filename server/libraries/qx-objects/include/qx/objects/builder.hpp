#pragma once
// Record builders and record conversions, derived from a record's declaration (QX_RECORD).
//
// A builder holds one slot per field: unset, given, or defaulted (a factory run at build time). The
// build walks the fields in declaration order and fails at the first unset one without a declared
// default with the builder error named after the record ("DependencyDBBuilderError", code 5000). A conversion copies
// every field that source and target share by name into the target's builder.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "qx/error.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"

namespace qx::objects {

namespace detail {
template <class R> using members_of = boost::describe::describe_members<R, boost::describe::mod_public>;
template <class R, class M> using member_t = std::remove_cvref_t<decltype(std::declval<R&>().*M::pointer)>;

template <class R> std::string builder_error_name() {
  if constexpr (requires { record_name(std::type_identity<R>{}); })
    // Formatted, not concatenated: g++ 12 warns falsely (array-bounds) on string + literal here.
    return fmt::format("{}BuilderError", record_name(std::type_identity<R>{}));
  else
    return "RecordBuilderError";
}

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

// A typed value as the plain value it wraps, for records that keep the plain form (API records
// keep names as text and times as date-times); other values are themselves.
template <FixedString N, StringRule R> std::string plain(const TypedString<N, R>& v) { return v.str(); }
template <FixedString N> bool plain(const TypedBool<N>& v) { return v.value(); }
template <FixedString N, class Rep, Rep Min, Rep Max> Rep plain(const TypedInt<N, Rep, Min, Max>& v) {
  return v.value();
}
template <class Tag> UtcDateTime plain(const TypedTimestamp<Tag>& v) { return v.value(); }
template <class T> const T& plain(const T& v) { return v; }
template <class T> auto plain(const std::optional<T>& v) -> std::optional<std::remove_cvref_t<decltype(plain(*v))>> {
  if (!v)
    return std::nullopt;
  return plain(*v);
}

// The fields of a record and a builder's slots for them. Kept out of Builder so that naming a builder
// (a return type, a base class, an extern template) does not compute them: only a builder's bodies do.
template <class Record> struct BuilderFields {
  using Members = members_of<Record>;
  template <std::size_t I> using Field = member_t<Record, boost::mp11::mp_at_c<Members, I>>;
  // Unset, given (a value), or defaulted (a factory run at build time); a given value wins.
  template <class T> struct Slot {
    std::optional<T> value;
    T (*make)() = nullptr;
    bool filled() const { return value.has_value() || make != nullptr; }
  };
  template <class Seq> struct SlotsOf;
  template <std::size_t... I> struct SlotsOf<std::index_sequence<I...>> { using type = std::tuple<Slot<Field<I>>...>; };
  static constexpr std::size_t count = boost::mp11::mp_size<Members>::value;
  using Slots = typename SlotsOf<std::make_index_sequence<count>>::type;
};
template <class Record> struct BuilderSlots { typename BuilderFields<Record>::Slots slots; };
} // namespace detail

template <class Record> class Builder {
  using Fields = detail::BuilderFields<Record>;
  template <std::size_t I> using Field = typename Fields::template Field<I>;
  // The slots live behind a pointer to a type that is not a member (an extern template class would
  // instantiate a member class): naming the class then costs nothing per field.
  using Slots = detail::BuilderSlots<Record>;

public:
  // Out of the class, like build(): a builder declared extern template makes its slots in one file.
  Builder();
  Builder(const Builder& other);
  Builder(Builder&& other) noexcept = default;
  Builder& operator=(const Builder& other);
  Builder& operator=(Builder&& other) noexcept = default;
  ~Builder();

  // Gives a field its value (for an optional field, possibly absent: that counts as given).
  template <class T, class V> Builder& set(T Record::*field, V&& value) {
    visit_field(field, [&](auto& slot) { slot.value.emplace(std::forward<V>(value)); });
    return *this;
  }
  // A value made at build time when the field was not given (such as a new identifier). The factory
  // captures nothing: it is kept as a plain function.
  template <class T, class F> Builder& default_to(T Record::*field, F factory) {
    T (*make)() = +factory;
    visit_field(field, [&](auto& slot) {
      if (!slot.filled())
        slot.make = make;
    });
    return *this;
  }
  // The record, leaving the builder as it is; the first field without a value fails the build.
  Result<Record> build() const;

private:
  // A moved-from builder has no slots until it is used again: it then starts empty.
  typename Fields::Slots& slots() {
    if (!slots_)
      slots_ = std::make_unique<Slots>();
    return slots_->slots;
  }
  const typename Fields::Slots& slots() const {
    static const typename Fields::Slots none{};
    return slots_ ? slots_->slots : none;
  }

  template <class T, class F> void visit_field(T Record::*field, F f) {
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<Fields::count>>([&](auto index) {
      constexpr std::size_t I = decltype(index)::value;
      using M = boost::mp11::mp_at_c<typename Fields::Members, I>;
      if constexpr (std::is_same_v<Field<I>, T>)
        if (M::pointer == field)
          f(std::get<I>(slots()));
    });
  }

  // A field the record declares with a default (QX_RECORD_DEFAULTS) takes its type's default value
  // when it was not given.
  template <std::size_t K> static bool declared_default() {
    if constexpr (requires { record_defaults(std::type_identity<Record>{}); }) {
      const std::string_view name = boost::mp11::mp_at_c<typename Fields::Members, K>::name;
      for (std::string_view key : record_defaults(std::type_identity<Record>{}))
        if (key == name)
          return true;
    }
    return false;
  }

  template <std::size_t... I> Result<Record> build(std::index_sequence<I...>) const {
    std::tuple<std::optional<Field<I>>...> values;
    std::optional<std::string_view> missing;
    auto take = [&]<std::size_t K>() {
      if (missing)
        return;
      const auto& slot = std::get<K>(slots());
      if (slot.value)
        std::get<K>(values).emplace(*slot.value);
      else if (slot.make != nullptr)
        std::get<K>(values).emplace(slot.make());
      else if constexpr (std::is_default_constructible_v<Field<K>>) {
        if (declared_default<K>())
          std::get<K>(values).emplace();
        else
          missing = boost::mp11::mp_at_c<typename Fields::Members, K>::name;
      } else
        missing = boost::mp11::mp_at_c<typename Fields::Members, K>::name;
    };
    (take.template operator()<I>(), ...);
    if (missing)
      return fail(BuilderError::uninitialized_field(detail::builder_error_name<Record>(), *missing));
    return Record{std::move(*std::get<I>(values))...};
  }

  std::unique_ptr<Slots> slots_;
};

template <class Record> Builder<Record>::Builder() : slots_(std::make_unique<Slots>()) {}
template <class Record>
Builder<Record>::Builder(const Builder& other) : slots_(std::make_unique<Slots>(other.slots())) {}
template <class Record> Builder<Record>& Builder<Record>::operator=(const Builder& other) {
  if (this != &other)
    slots_ = std::make_unique<Slots>(other.slots());
  return *this;
}
template <class Record> Builder<Record>::~Builder() = default;

// Out of the class so that it is not inline: a builder declared `extern template class Builder<R>;`
// is then built by the one file that instantiates it.
template <class Record> Result<Record> Builder<Record>::build() const {
  return build(std::make_index_sequence<Fields::count>{});
}

// Fills the builder with every field that the source shares with its record (same name, a value the
// target's field can take, directly or as the plain value a typed value wraps); an absent optional
// source value fills the slot as absent. Other slots are left as they are.
template <class Target, class Source> Builder<Target>& copy_shared(const Source& source, Builder<Target>& builder) {
  boost::mp11::mp_for_each<detail::members_of<Target>>([&](auto target_member) {
    using TM = std::remove_cvref_t<decltype(target_member)>;
    boost::mp11::mp_for_each<detail::members_of<Source>>([&](auto source_member) {
      using SM = std::remove_cvref_t<decltype(source_member)>;
      // Names are compared at compile time: only the pair that shares a name is looked at further.
      if constexpr (std::string_view(TM::name) == std::string_view(SM::name)) {
        using TargetField = detail::member_t<Target, TM>;
        using SourceField = detail::member_t<Source, SM>;
        using Plain = decltype(detail::plain(std::declval<const SourceField&>()));
        constexpr bool optional_ok = detail::IsOptional<TargetField>::value || !detail::IsOptional<SourceField>::value;
        if constexpr (optional_ok && std::is_constructible_v<TargetField, const SourceField&>)
          builder.set(TM::pointer, TargetField(source.*SM::pointer));
        else if constexpr (optional_ok && std::is_constructible_v<TargetField, Plain>)
          builder.set(TM::pointer, TargetField(detail::plain(source.*SM::pointer)));
      }
    });
  });
  return builder;
}

// A new builder of the target filled as copy_shared does; a builder with defaults of its own is
// filled with copy_shared instead.
template <class Target, class Source> Builder<Target> convert_into(const Source& source) {
  Builder<Target> builder;
  copy_shared(source, builder);
  return builder;
}

} // namespace qx::objects
