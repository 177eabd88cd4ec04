#pragma once
// The role-based access model: the entity kinds, their permissions, grants on one entity or on all of
// a kind, the grants of one requester, and what it takes for them to satisfy a requirement.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qx/objects/types/basic/id.hpp"

namespace qx::authz {

using objects::ProjectId;
using objects::UserId;

// The one entity of the system kind and of the agent store kind.
struct SystemEntity {
  friend constexpr bool operator==(SystemEntity, SystemEntity) = default;
};
struct AiEntity {
  friend constexpr bool operator==(AiEntity, AiEntity) = default;
};

// Every entity of a kind (the wildcard), or one of them.
template <class Id> class Entity {
public:
  static Entity all() { return Entity(); }
  static Entity of(Id id) { return Entity(std::move(id)); }

  bool is_all() const { return !id_.has_value(); }
  // The one entity; only when not is_all().
  const Id& id() const { return *id_; }

  friend bool operator==(const Entity&, const Entity&) = default;

private:
  Entity() = default;
  explicit Entity(Id id) : id_(std::move(id)) {}
  std::optional<Id> id_;
};

// Project permissions are ranked: a higher one satisfies every lower requirement.
enum class ProjectPermission : std::uint8_t { ViewProject = 0, DevelopProject = 1, ManageProject = 2 };
// System permissions stand alone.
enum class SystemPermission : std::uint8_t { ManageAccess = 0, CreateProjects = 1, ManageRoles = 2 };
// "The requester is this user."
enum class UserPermission : std::uint8_t { Requester = 0 };
// The agent store's single permission.
enum class AiPermission : std::uint8_t { ManageAi = 0 };

template <class Id, class Permission> struct Grant {
  Entity<Id> on;
  Permission permission;
  friend bool operator==(const Grant&, const Grant&) = default;
};

using ProjectGrant = Grant<ProjectId, ProjectPermission>;
// The system has one entity: only whether a grant was stored on all is kept.
using SystemGrant = Grant<SystemEntity, SystemPermission>;
using UserGrant = Grant<UserId, UserPermission>;
using AiGrant = Grant<AiEntity, AiPermission>;

// The grants of one kind in order, each once. A requester can hold thousands (a grant per project of
// theirs), so whether one is held is a lookup in an open-addressed index of positions, not a walk of the
// list (but for a few grants). The grants are kept in a flat array, followed by those of an older list
// it shares (its tail, none of whose grants it holds itself): a project's creation puts the new
// project's grants before the creator's, and the creator may hold the grants of a hundred thousand
// projects, which a copy would move at every creation. Each list of a chain is kept more than twice
// as long as the one before it (a shorter one is merged into the next), so a chain of n grants has at
// most about log2(n) lists for a lookup to walk, and a grant is copied once per doubling of the lists
// in front of it, not at each creation.
template <class G> class GrantList {
public:
  class Iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = G;
    using difference_type = std::ptrdiff_t;
    using pointer = const G*;
    using reference = const G&;

    Iterator() = default;
    Iterator(const GrantList* list, std::size_t at) : list_(list), at_(at) { settle(); }
    const G& operator*() const { return list_->own_[at_]; }
    const G* operator->() const { return &list_->own_[at_]; }
    Iterator& operator++() {
      ++at_;
      settle();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.list_ == b.list_ && a.at_ == b.at_; }

  private:
    // Past a list's own grants, on to its tail's; the end is no list.
    void settle() {
      while (list_ != nullptr && at_ == list_->own_.size()) {
        list_ = list_->tail_.get();
        at_ = 0;
      }
    }
    const GrantList* list_ = nullptr;
    std::size_t at_ = 0;
  };

  // Appends the grant unless an equal one is present; true when it was appended.
  bool add(const G& grant) {
    if (contains(grant))
      return false;
    flatten(); // a grant after the tail's
    append(grant);
    return true;
  }
  bool contains(const G& grant) const {
    const std::size_t hash = Hash{}(grant); // once for the whole chain
    for (const GrantList* list = this; list != nullptr; list = list->tail_.get())
      if (list->holds_itself(grant, hash))
        return true;
    return false;
  }

  // Appends every grant of `after` this list does not hold, in its order, as add() one by one would.
  // When the two share none, `after` becomes this list's tail as it is; then the chain's front list is
  // merged with the next while it is at least half as long as that one.
  void append_missing(std::shared_ptr<const GrantList> after) {
    if (after == nullptr || after->empty())
      return;
    flatten();
    const bool shared = std::any_of(own_.begin(), own_.end(), [&](const G& g) { return after->contains(g); });
    if (shared) {
      for (const G& g : *after)
        add(g);
      return;
    }
    tail_size_ = after->size();
    tail_ = std::move(after);
    while (tail_ != nullptr && own_.size() * 2 >= tail_->own_.size())
      merge_through(tail_.get());
  }

  // Drops every grant `drop` holds; the others keep their order.
  void remove_all(const GrantList& drop) {
    flatten();
    const std::size_t before = own_.size();
    std::erase_if(own_, [&](const G& g) { return drop.contains(g); });
    if (own_.size() == before)
      return;
    slots_.clear();
    if (own_.size() > walked)
      reindex();
  }

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(); }
  std::size_t size() const { return own_.size() + tail_size_; }
  bool empty() const { return size() == 0; }

private:
  struct Hash {
    std::size_t operator()(const G& g) const noexcept {
      std::size_t on = 0x9e3779b97f4a7c15ull;
      if constexpr (!std::is_empty_v<std::remove_cvref_t<decltype(g.on.id())>>)
        if (!g.on.is_all())
          on = std::hash<std::remove_cvref_t<decltype(g.on.id())>>{}(g.on.id());
      return on ^ (static_cast<std::size_t>(g.permission) * 0x100000001b3ull + (g.on.is_all() ? 1 : 0));
    }
  };
  // Whether the grant is among this list's own, its tail aside.
  bool holds_itself(const G& grant, std::size_t hash) const {
    if (slots_.empty())
      return std::find(own_.begin(), own_.end(), grant) != own_.end();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask)
      if (held(slots_[i]) == grant)
        return true;
    return false;
  }
  // The tail's grants made this list's own, in order.
  void flatten() {
    if (tail_ == nullptr)
      return;
    const GrantList* last = tail_.get();
    while (last->tail_ != nullptr)
      last = last->tail_.get();
    merge_through(last);
  }
  // Makes the grants of the chain's lists up to `last` this list's own, in order; `last`'s tail becomes
  // this list's. `last`'s index is kept when it has room for them all (the chain's long list, flattened):
  // only the grants before it are placed anew.
  void merge_through(const GrantList* last) {
    std::vector<G> all;
    all.reserve(own_.size() + tail_size_ - last->tail_size_);
    all.insert(all.end(), own_.begin(), own_.end());
    for (const GrantList* list = tail_.get(); list != last; list = list->tail_.get())
      all.insert(all.end(), list->own_.begin(), list->own_.end());
    const std::size_t before = all.size();
    all.insert(all.end(), last->own_.begin(), last->own_.end());
    own_ = std::move(all);
    if (last->slots_.empty() || own_.size() * 2 > last->slots_.size()) {
      slots_.clear();
      if (own_.size() > walked)
        reindex();
    } else {
      slots_ = last->slots_;
      for (std::int32_t& slot : slots_)
        if (slot != 0)
          slot += static_cast<std::int32_t>(before);
      for (std::size_t at = 0; at < before; ++at)
        place(own_[at], static_cast<std::int32_t>(at + 1));
    }
    tail_size_ = last->tail_size_;
    std::shared_ptr<const GrantList> rest = last->tail_; // `last` may go with the old tail
    tail_ = std::move(rest);
  }
  void append(const G& grant) {
    own_.push_back(grant);
    index(grant, static_cast<std::int32_t>(own_.size()));
  }
  // A slot holds 0 (free) or n > 0 for own_[n - 1].
  const G& held(std::int32_t slot) const { return own_[slot - 1]; }
  // Records the grant just stored at `slot`, growing the index to keep it at most half full. A short
  // list has none and is walked: a load builds a list for each role, most with one grant.
  void index(const G& grant, std::int32_t slot) {
    if (own_.size() <= walked)
      return;
    if (own_.size() * 2 > slots_.size()) {
      reindex();
      return;
    }
    place(grant, slot);
  }
  // An index of every grant, at most half full.
  void reindex() {
    std::size_t size = std::max<std::size_t>(16, slots_.size() * 2);
    while (own_.size() * 2 > size)
      size *= 2;
    slots_.assign(size, 0);
    for (std::size_t at = 0; at < own_.size(); ++at)
      place(own_[at], static_cast<std::int32_t>(at + 1));
  }
  static constexpr std::size_t walked = 8;
  void place(const G& grant, std::int32_t slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = Hash{}(grant)&mask;
    while (slots_[i] != 0)
      i = (i + 1) & mask;
    slots_[i] = slot;
  }

  std::vector<G> own_;
  std::vector<std::int32_t> slots_; // the own grants' index
  std::shared_ptr<const GrantList> tail_;
  std::size_t tail_size_ = 0;
};

// The grants of one requester, one list per kind. Built by one task, then shared read-only.
struct GrantMap {
  GrantList<ProjectGrant> project;
  GrantList<SystemGrant> system;
  GrantList<UserGrant> user;
  GrantList<AiGrant> ai;

  bool add(const ProjectGrant& g) { return project.add(g); }
  bool add(const SystemGrant& g) { return system.add(g); }
  bool add(const UserGrant& g) { return user.add(g); }
  bool add(const AiGrant& g) { return ai.add(g); }

  // Adds every grant to the other map, skipping those it already holds.
  void merge_into(GrantMap& other) const;
  // The same from `after` into this map (after.merge_into(*this)), sharing `after`'s lists instead of
  // copying them where this map holds none of their grants.
  void append_missing(const std::shared_ptr<const GrantMap>& after);
  bool empty() const { return project.empty() && system.empty() && user.empty() && ai.empty(); }
  // Whether the two hold a grant in common.
  bool shares_any(const GrantMap& other) const;
  // Drops every grant `drop` holds; the others keep their order.
  void remove_all(const GrantMap& drop);
};

// The requester's own grant: Requester on their user id.
GrantMap self_grants(const UserId& user);

// --- Checks; every one is false on an empty map ---------------------------------------------

// Some project grant ranks at least `required` and is on all, or on the required project itself.
// A requirement on all is met only by a grant on all.
bool project_grants_satisfy(const GrantMap& grants, ProjectPermission required, const Entity<ProjectId>& on);
// Some system grant has exactly this permission.
bool system_grants_satisfy(const GrantMap& grants, SystemPermission required);
// Some user grant is on all users, or on the required user itself.
bool user_grants_satisfy(const GrantMap& grants, const Entity<UserId>& on);
// Some project grant ranks at least `required`, on whatever project.
bool any_project_grant_at_least(const GrantMap& grants, ProjectPermission required);
// Any agent store grant: the store is a single entity.
bool ai_grants_satisfy(const GrantMap& grants);

// --- Display texts ---------------------------------------------------------------------------

inline constexpr std::string_view all_text = "__all__";
inline constexpr std::string_view system_text = "__system__";
inline constexpr std::string_view ai_text = "__ai__";

// "project:__all__", "project:<id>", "system:__system__", "user:<id>", "ai:__ai__"...
std::string scoped_text(const Entity<ProjectId>& e);
std::string scoped_text(const Entity<SystemEntity>& e);
std::string scoped_text(const Entity<UserId>& e);
std::string scoped_text(const Entity<AiEntity>& e);

// A requirement the requester's grants do not satisfy.
struct RbacError {
  static constexpr std::string_view type_name = "RbacError";
  std::string requirement;
  std::string entity;

  std::uint16_t code() const { return 3000; }
  std::string message() const { return "Forbidden: requester does not satisfy " + requirement + " on " + entity; }
  std::string debug() const;
};

} // namespace qx::authz
