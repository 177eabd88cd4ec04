// The access model: grants from rows, their equality, the checks and the registry of kinds.

#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/testing/grant_texts.hpp"
#include "qx/testing/log_capture.hpp"

namespace model_test {

using namespace qx::authz;
using qx::objects::EntityId;
using qx::testing::grant_text;

// Exercises the grant model in memory, from permission rows through the registry into the lists of
// a GrantMap, and on to the functions that answer whether a permission is held. Most inputs are
// rows applied in order; the larger maps are filled with grants directly. Where maps are combined
// by sharing, plain merging of the same grants serves as the reference, and texts, sizes and
// lookups must agree. The order of grants is part of what is compared, so a change that keeps the
// set but reorders it fails.
ProjectId project(int n) { return ProjectId(qx::objects::Id::parse(fmt::format("{:024}00", n)).value()); }
// The number padded to 24 digits plus "00" makes the 26 characters parsed here, so equal numbers
// give equal ids and different numbers different ones.
UserId user(int n) { return UserId(qx::objects::Id::parse(fmt::format("{:024}00", n)).value()); }
RoleId role_id(int n) { return RoleId(qx::objects::Id::parse(fmt::format("{:024}00", n)).value()); }
// Drops the project type, leaving the bare id a row stores. That is why project ids can also stand
// in as entity ids on system and ai rows below.
EntityId entity(const ProjectId& p) { return EntityId(p.id()); }

// Leaving out the entity gives a row without an entity id, which is read as a grant on all. The
// fields not set here keep the defaults of PermissionRow.
PermissionRow row(std::string entity_type, std::string permission, std::optional<EntityId> on = std::nullopt,
                  int role = 1) {
  PermissionRow r;
  r.id = PermissionId::new_id();
  r.role_id = role_id(role);
  r.entity_type = std::move(entity_type);
  r.permission_type = std::move(permission);
  r.entity_id = on;
  r.granted_by_id = user(0);
  return r;
}

GrantMap grants_of(std::initializer_list<PermissionRow> rows) {
  // Each call starts from a new registry with the core kinds only. Rows of type 'ai' are unknown
  // to it, so tests that need ai grants register that kind and apply the rows themselves.
  auto registry = RbacRegistry::with_core_kinds();
  GrantMap m;
  for (const auto& r : rows)
    registry.apply(m, r);
  return m;
}

constexpr auto View = ProjectPermission::ViewProject;
constexpr auto Develop = ProjectPermission::DevelopProject;
constexpr auto Manage = ProjectPermission::ManageProject;

TEST(RbacModel, EqualRowsLeaveOneGrant) {
  auto a = row("project", "manage_project");
  // The copy differs from the first row only in who granted it, when, and its fixed flag. None of
  // these is part of a grant, which is just an entity and a permission, so three rows leave one
  // grant.
  auto b = a;
  b.granted_by_id = user(7);
  b.granted_on = "2025-01-01";
  b.fixed = true;
  auto m = grants_of({a, a, b});
  EXPECT_EQ(m.project.size(), 1u);
  // The text shows four lists in a fixed order, project grants first and ai grants last, with
  // empty lists kept as [].
  EXPECT_EQ(grant_text(m), "[Grant { on: All, permission: ManageProject }]; []; []; []");
}

TEST(RbacModel, ProjectPermissionsAreRanked) {
  auto p = project(1), q = project(2);
  struct Case {
    GrantMap grants;
    ProjectPermission required;
    Entity<ProjectId> on;
    bool expected;
  };
  auto manage_p = grants_of({row("project", "manage_project", entity(p))});
  auto view_all = grants_of({row("project", "view_project")});
  auto manage_all = grants_of({row("project", "manage_project")});
  // Manage covers Develop and View, while View covers only itself. Reach is a separate matter: a
  // grant on p answers for p but not for q or for all, and a grant on all answers for each project
  // as well as for all. So view_all passes View on q and fails Develop on p.
  const Case cases[] = {
      {manage_p, View, Entity<ProjectId>::of(p), true},     {manage_p, Develop, Entity<ProjectId>::of(p), true},
      {manage_p, Manage, Entity<ProjectId>::of(p), true},   {manage_p, View, Entity<ProjectId>::of(q), false},
      {manage_p, Manage, Entity<ProjectId>::all(), false},  {view_all, View, Entity<ProjectId>::of(q), true},
      {view_all, View, Entity<ProjectId>::all(), true},     {view_all, Develop, Entity<ProjectId>::of(p), false},
      {view_all, Develop, Entity<ProjectId>::all(), false}, {manage_all, Manage, Entity<ProjectId>::all(), true},
      {GrantMap{}, View, Entity<ProjectId>::of(p), false},
  };
  int i = 0;
  for (const auto& c : cases)
    EXPECT_EQ(project_grants_satisfy(c.grants, c.required, c.on), c.expected) << "case " << i++;
}

TEST(RbacModel, SystemPermissionsStandAlone) {
  // Unlike project permissions, these have no ranking: holding manage_roles does not bring
  // manage_access, nor does manage_access bring create_projects.
  auto roles = grants_of({row("system", "manage_roles")});
  EXPECT_TRUE(system_grants_satisfy(roles, SystemPermission::ManageRoles));
  EXPECT_FALSE(system_grants_satisfy(roles, SystemPermission::ManageAccess));
  auto access = grants_of({row("system", "manage_access")});
  EXPECT_FALSE(system_grants_satisfy(access, SystemPermission::CreateProjects));
  // A system row stored with an entity id counts like one on all.
  auto with_id = grants_of({row("system", "create_projects", entity(project(5)))});
  EXPECT_TRUE(system_grants_satisfy(with_id, SystemPermission::CreateProjects));
  EXPECT_FALSE(system_grants_satisfy(GrantMap{}, SystemPermission::CreateProjects));
}

TEST(RbacModel, AnyProjectGrantAtLeast) {
  EXPECT_TRUE(any_project_grant_at_least(grants_of({row("project", "manage_project", entity(project(3)))}), Manage));
  // Reach does not make up for rank: develop_project on every project is still below Manage.
  EXPECT_FALSE(any_project_grant_at_least(
      grants_of({row("project", "develop_project", entity(project(3))), row("project", "develop_project")}), Manage));
  EXPECT_FALSE(any_project_grant_at_least(GrantMap{}, View));
}

TEST(RbacModel, TheAnyEntityIdReadsLikeNull) {
  // The marker id and a missing id both turn into the entity "all", so the second row repeats the
  // first and the size stays 1.
  auto marker = EntityId::parse(any_entity_id_text).value();
  auto m = grants_of({row("project", "manage_project", marker), row("project", "manage_project")});
  EXPECT_EQ(m.project.size(), 1u);
  EXPECT_TRUE(project_grants_satisfy(m, Manage, Entity<ProjectId>::all()));
}

TEST(RbacModel, UnknownRowsAreSkippedWithAWarning) {
  // The capture has to exist before the rows are applied, as the warnings are written while they
  // are being read.
  qx::testing::LogCapture log;
  // The three rows fail in different ways: an unknown permission of a known type, a known
  // permission under an unknown type, and a name that differs only in letter case, since names are
  // matched exactly. The warning for the last row also shows that a skipped row does not stop the
  // ones after it.
  auto m =
      grants_of({row("project", "manage_everything"), row("galaxy", "view_project"), row("project", "Manage_Project")});
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(log.contains("warning authz: unknown permission for entity type; skipping grant entity_type=project "
                           "permission=manage_everything"))
      << log.text();
  EXPECT_TRUE(
      log.contains("warning authz: unknown entity type; skipping grant entity_type=galaxy permission=view_project"));
  EXPECT_TRUE(log.contains("permission=Manage_Project"));
}

TEST(RbacModel, MergeSkipsGrantsHeldTwice) {
  // Both maps hold manage_project on all. Merging the first gives one project and one system
  // grant, and the second adds only its view_project on project 1, hence sizes 2 and 1.
  auto a = grants_of({row("project", "manage_project"), row("system", "manage_access")});
  auto b = grants_of({row("project", "manage_project"), row("project", "view_project", entity(project(1)))});
  GrantMap user_grants;
  a.merge_into(user_grants);
  b.merge_into(user_grants);
  EXPECT_EQ(user_grants.project.size(), 2u);
  EXPECT_EQ(user_grants.system.size(), 1u);
}

// Many memberships merged newest first, as a load merges them: each grant once, in order, each
// found, through many growths of the index.
TEST(RbacModel, ManyMembershipsMergeIntoGrantsThatAreEachFound) {
  std::vector<GrantMap> roles;
  // Role n manages project n, views project n + 1000 and is requester for user n. The two project
  // ranges, 1 to 700 and 1001 to 1700, do not overlap, so 700 roles give 1400 distinct project
  // grants.
  for (int n = 1; n <= 700; ++n)
    roles.push_back(grants_of({row("project", "manage_project", entity(project(n))),
                               row("project", "view_project", entity(project(n + 1000))),
                               row("user", "requester", EntityId(user(n).id()))}));
  GrantMap merged;
  // Walking backwards puts the last role's grants first, as merging appends what is missing at the
  // end.
  for (auto it = roles.rbegin(); it != roles.rend(); ++it)
    it->merge_into(merged);
  roles.back().merge_into(merged); // held already: nothing added
  ASSERT_EQ(merged.project.size(), 1400u);
  EXPECT_EQ(*merged.project.begin(), (ProjectGrant{Entity<ProjectId>::of(project(700)), Manage}));
  // Role n's pair sits at positions 2 * (700 - n) and the one after. Role 700 fills 0 and 1, role
  // 1 fills 1398 and 1399, and its second grant is View on project 1001.
  EXPECT_EQ(*std::next(merged.project.begin(), 1399), (ProjectGrant{Entity<ProjectId>::of(project(1001)), View}));
  for (int n = 1; n <= 700; ++n) {
    EXPECT_TRUE(project_grants_satisfy(merged, Develop, Entity<ProjectId>::of(project(n)))) << n;
    EXPECT_TRUE(project_grants_satisfy(merged, View, Entity<ProjectId>::of(project(n + 1000)))) << n;
    // These projects are held with View only, so finding the entity is not enough: the rank must
    // still be refused.
    EXPECT_FALSE(project_grants_satisfy(merged, Develop, Entity<ProjectId>::of(project(n + 1000)))) << n;
    EXPECT_TRUE(user_grants_satisfy(merged, Entity<UserId>::of(user(n)))) << n;
  }
  // Project 999 lies in the gap between the two ranges and user 701 just past the last one, so a
  // lookup that matched too loosely would show here. Holding many single projects never adds up to
  // a grant on all.
  EXPECT_FALSE(project_grants_satisfy(merged, View, Entity<ProjectId>::of(project(999))));
  EXPECT_FALSE(project_grants_satisfy(merged, View, Entity<ProjectId>::all()));
  EXPECT_FALSE(user_grants_satisfy(merged, Entity<UserId>::of(user(701))));
}

TEST(RbacModel, UserGrantsAndTheSelfGrant) {
  auto me = user(1), other = user(2);
  auto self = self_grants(me);
  // The self grant is an ordinary map with one user in it, so it answers through the same function
  // as stored grants and reaches nobody else.
  EXPECT_TRUE(user_grants_satisfy(self, Entity<UserId>::of(me)));
  EXPECT_FALSE(user_grants_satisfy(self, Entity<UserId>::of(other)));
  EXPECT_TRUE(user_grants_satisfy(grants_of({row("user", "requester")}), Entity<UserId>::of(other)));
  EXPECT_TRUE(
      user_grants_satisfy(grants_of({row("user", "requester", EntityId(other.id()))}), Entity<UserId>::of(other)));
}

TEST(RbacModel, AiGrants) {
  auto registry = RbacRegistry::with_core_kinds();
  // Without this step the rows below would be skipped as an unknown type, because the core kinds
  // do not include ai.
  ASSERT_TRUE(register_ai_kind(registry));
  GrantMap m;
  registry.apply(m, row("ai", "manage_ai"));
  registry.apply(m, row("ai", "manage_ai"));
  EXPECT_EQ(grant_text(m), "[]; []; []; [Grant { on: All, permission: ManageAi }]");
  // A row with an entity id is a different grant from the one on all, so it is kept as a second
  // entry.
  registry.apply(m, row("ai", "manage_ai", entity(project(9))));
  EXPECT_EQ(m.ai.size(), 2u);
  GrantMap only_entity;
  registry.apply(only_entity, row("ai", "manage_ai", entity(project(9))));
  // The id of project 9 does not appear: there is one ai entity, and a row with an id is read as a
  // grant on that entity.
  EXPECT_EQ(grant_text(only_entity), "[]; []; []; [Grant { on: Entity(AiEntity), permission: ManageAi }]");
  // Either form of ai grant is enough. Strong grants of other kinds, such as manage_project on
  // all, do not count as ai grants.
  EXPECT_TRUE(ai_grants_satisfy(only_entity));
  EXPECT_FALSE(ai_grants_satisfy(grants_of({row("project", "manage_project"), row("system", "manage_access")})));
  // A kind reports a permission name it does not know through its result, and here too a different
  // letter case makes the name unknown.
  EXPECT_FALSE(ai_kind().grant(m, "Manage_ai", std::nullopt));
}

TEST(RbacRegistry, KindsClaimingAPermissionOfAnotherTypeAreRefused) {
  auto registry = RbacRegistry::with_core_kinds();
  // The registry can answer with a type from the permission name alone, which works only while
  // each permission belongs to one type. The refusal further down keeps that true.
  EXPECT_EQ(registry.entity_type_of("manage_roles"), "system");
  EXPECT_EQ(registry.entity_type_of("requester"), "user");
  EXPECT_EQ(registry.entity_type_of("manage_ai"), std::nullopt);
  // Registered twice under its own type: accepted, the pair listed once.
  ASSERT_TRUE(register_ai_kind(registry));
  ASSERT_TRUE(register_ai_kind(registry));
  EXPECT_EQ(registry.extension_grants().size(), 1u);
  // Under another type: refused, nothing registered.
  auto r = registry.add_kind("agent", ai_kind());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authz registry: permission 'manage_ai' is already registered under entity type 'ai'; "
                                 "cannot register it under 'agent'");
  // A refused kind must leave no trace, otherwise rows of type 'agent' would start to be read as
  // grants.
  EXPECT_EQ(registry.find("agent"), nullptr);
  EXPECT_TRUE(registry.register_kind("ai", ai_kind()).has_value()) << "replacing hands back the previous kind";
}

TEST(RbacModel, EntityTextsAndTheForbiddenError) {
  auto p = project(42);
  EXPECT_EQ(scoped_text(Entity<ProjectId>::all()), "project:__all__");
  EXPECT_EQ(scoped_text(Entity<ProjectId>::of(p)), "project:" + p.to_text());
  // Naming the single system or ai entity and granting on all are different values with different
  // texts: __system__ or __ai__ for the first, __all__ for the second.
  EXPECT_EQ(scoped_text(Entity<SystemEntity>::of({})), "system:__system__");
  EXPECT_EQ(scoped_text(Entity<AiEntity>::of({})), "ai:__ai__");
  EXPECT_EQ(scoped_text(Entity<AiEntity>::all()), "ai:__all__");
  // The conversion to the general error type must keep the code, the API error and the message,
  // which is built from the two texts given here.
  qx::QxError e = RbacError{"qx_authz::rbac::layers::ViewProject", "project:__all__"};
  EXPECT_EQ(e.code(), "RbacError::3000");
  EXPECT_EQ(e.api_error(), qx::ApiError::Forbidden);
  EXPECT_EQ(e.message(),
            "Forbidden: requester does not satisfy qx_authz::rbac::layers::ViewProject on project:__all__");
}

} // namespace model_test

namespace model_test {

// Grants on projects first..last with the permission.
GrantMap on_projects(int first, int last, ProjectPermission permission = Manage) {
  GrantMap m;
  // Grants go in by ascending project number. When first is greater than last, the loop does not
  // run and the map is empty.
  for (int n = first; n <= last; ++n)
    m.add(ProjectGrant{Entity<ProjectId>::of(project(n)), permission});
  return m;
}

// Appending a map's missing grants gives what merging it grant by grant gives, in the same order, and the
// result finds every grant it holds and none other: with a long list and a short one, sharing grants or
// not, and with a grant on all.
TEST(RbacModel, AppendingTheMissingGrantsOfAMapIsMergingIt) {
  struct Case {
    const char* name;
    GrantMap first;
    GrantMap after;
  };
  GrantMap with_all = on_projects(1, 3);
  // The grant on all sits last, after Manage on projects 1 to 3, so its place in the combined
  // order is checked too.
  with_all.add(ProjectGrant{Entity<ProjectId>::all(), View});
  // In the sharing case projects 499 and 500 are in both maps, so 4 + 498 = 502 grants must
  // result. For the two short maps, 1 to 2 and 2 to 5 give five grants, with project 2 kept at its
  // earlier place.
  std::vector<Case> cases{
      {"short before long, disjoint", on_projects(1000, 1002), on_projects(1, 500)},
      {"long before long, disjoint", on_projects(1000, 1400), on_projects(1, 500)},
      {"short before long, sharing", on_projects(499, 502), on_projects(1, 500)},
      {"short before short", on_projects(1, 2), on_projects(2, 5)},
      {"into nothing", GrantMap{}, on_projects(1, 40)},
      {"nothing after", on_projects(1, 40), GrantMap{}},
      {"a grant on all", on_projects(7, 9, View), with_all},
  };
  for (const auto& c : cases) {
    GrantMap merged = c.first;
    c.after.merge_into(merged);
    GrantMap sharing = c.first;
    // The map is handed over as a shared pointer to const because its grants may stay shared
    // afterwards and so must not change. Merging, by contrast, works on the target's own grants.
    sharing.append_missing(std::make_shared<const GrantMap>(c.after));
    EXPECT_EQ(grant_text(sharing), grant_text(merged)) << c.name;
    EXPECT_EQ(sharing.project.size(), merged.project.size()) << c.name;
    // The range reaches past the highest project in the cases, 1400, and takes in the gaps between
    // them, so wrongly found grants show up as well as lost ones.
    for (int n = 0; n <= 1500; ++n)
      for (auto permission : {View, Manage})
        EXPECT_EQ(sharing.project.contains({Entity<ProjectId>::of(project(n)), permission}),
                  merged.project.contains({Entity<ProjectId>::of(project(n)), permission}))
            << c.name << " " << n;
    EXPECT_EQ(sharing.project.contains({Entity<ProjectId>::all(), View}),
              merged.project.contains({Entity<ProjectId>::all(), View}))
        << c.name;
    // A grant added after a shared tail goes after the tail's grants, and the index takes it.
    merged.add(ProjectGrant{Entity<ProjectId>::of(project(2000)), View});
    // Project 2000 is in none of the cases, so this is a new grant each time and must end up last
    // in both maps.
    sharing.add(ProjectGrant{Entity<ProjectId>::of(project(2000)), View});
    EXPECT_EQ(grant_text(sharing), grant_text(merged)) << c.name;
    EXPECT_TRUE(sharing.project.contains({Entity<ProjectId>::of(project(2000)), View})) << c.name;
  }
}

// A creator's grants after project after project is created, each creation's grants put before the creator's
// grants of before, which stay shared: the same grants in the same order as merging them one by one gives,
// through the merges of the chain's lists (the first list of 300 grants is merged once the creations' grants
// before it reach 150), and what a copy of it removes is removed from the copy alone.
TEST(RbacModel, GrantsSharedCreationAfterCreationAreTheGrantsMerged) {
  // Two versions of the same state run side by side: this one is shared from round to round, while
  // merged is rebuilt by plain merging and serves as the reference.
  auto held = std::make_shared<const GrantMap>(on_projects(1, 300));
  GrantMap merged = on_projects(1, 300);
  for (int n = 1000; n < 1200; ++n) {
    // Each creation brings two grants on the new project, Manage and View. After 75 creations that
    // makes 150 grants ahead of the first 300, so 200 rounds go well past the point where that
    // list is merged.
    GrantMap created = on_projects(n, n);
    created.add(ProjectGrant{Entity<ProjectId>::of(project(n)), View});
    GrantMap reference = created;
    // The new grants are already in the reference, so the older ones land behind them, the same
    // order that append_missing has to give.
    merged.merge_into(reference);
    created.append_missing(held);
    ASSERT_EQ(grant_text(created), grant_text(reference)) << n;
    ASSERT_EQ(created.project.size(), reference.project.size()) << n;
    ASSERT_EQ(std::vector<ProjectGrant>(created.project.begin(), created.project.end()),
              std::vector<ProjectGrant>(reference.project.begin(), reference.project.end()))
        << n;
    // Covers project 0, which has no grant, the first 300, the empty stretch up to 999, the
    // created projects and some numbers after them.
    for (int p = 0; p < 1250; ++p)
      ASSERT_EQ(created.project.contains({Entity<ProjectId>::of(project(p)), Manage}),
                reference.project.contains({Entity<ProjectId>::of(project(p)), Manage}))
          << n << " " << p;
    // The result of this round becomes the shared tail of the next, which is how the chain of
    // lists grows. The moves come last because the comparisons above still read both maps.
    held = std::make_shared<const GrantMap>(std::move(created));
    merged = std::move(reference);
  }
  EXPECT_TRUE(project_grants_satisfy(*held, View, Entity<ProjectId>::of(project(1199))));
  EXPECT_TRUE(project_grants_satisfy(*held, Manage, Entity<ProjectId>::of(project(1))));
  EXPECT_FALSE(project_grants_satisfy(*held, View, Entity<ProjectId>::of(project(1200))));

  GrantMap trimmed = *held;
  // The copy starts out sharing its lists with held, so removing grants must not write to them.
  // Project 2 is in the removed range: it has to be gone from the copy and still present in held.
  trimmed.remove_all(on_projects(1, 150));
  merged.remove_all(on_projects(1, 150));
  EXPECT_EQ(grant_text(trimmed), grant_text(merged));
  EXPECT_FALSE(trimmed.project.contains({Entity<ProjectId>::of(project(2)), Manage}));
  EXPECT_TRUE(held->project.contains({Entity<ProjectId>::of(project(2)), Manage}));
  // 300 grants from the start plus two for each of 200 creations, 700 in all.
  EXPECT_EQ(held->project.size(), 300u + 400u);
}

// The grants of many roles, as a load of a large catalog keeps them: each role finds the map it was given,
// across the chunks the maps are kept in (65,536 a chunk), maps taken earlier stay where they were once the
// first chunk is full, and a role never given finds none.
TEST(RbacModel, RoleGrantsKeepEveryRolesGrantsAcrossTheirChunks) {
  RoleGrants roles;
  // 131,089 roles fill two chunks completely and put 17 maps in a third.
  const int count = 2 * 65536 + 17;
  std::vector<const GrantMap*> taken;
  for (int n = 1; n <= count; ++n) {
    // Asking for a role not seen before creates an empty map for it and returns a reference, whose
    // address is kept below to compare with later lookups.
    GrantMap& m = roles[role_id(n)];
    m.add(ProjectGrant{Entity<ProjectId>::of(project(n)), View});
    taken.push_back(&m);
  }
  // Indexing a role already present returns its existing map, so role 5 ends with two grants and
  // the number of roles stays the same.
  roles[role_id(5)].add(ProjectGrant{Entity<ProjectId>::of(project(5)), Manage});
  EXPECT_EQ(roles.size(), static_cast<std::size_t>(count));
  for (int n = 1; n <= count; ++n) {
    const GrantMap* m = roles.find(role_id(n));
    ASSERT_NE(m, nullptr) << n;
    EXPECT_EQ(m->project.size(), n == 5 ? 2u : 1u) << n;
    EXPECT_TRUE(m->project.contains({Entity<ProjectId>::of(project(n)), View})) << n;
    // Project n + 1 belongs to the next role, so this would catch a lookup that returns a
    // neighbour's map.
    EXPECT_FALSE(m->project.contains({Entity<ProjectId>::of(project(n + 1)), View})) << n;
    // Role 65,537 is the first whose map lies in the second chunk. Addresses are compared only
    // from there on, because maps of the first chunk may move while it is still filling. Roles
    // count from 1, hence the index n - 1.
    if (n > 65536) {
      EXPECT_EQ(m, taken[n - 1]) << n;
    }
  }
  EXPECT_EQ(roles.find(role_id(count + 1)), nullptr);
}

} // namespace model_test
