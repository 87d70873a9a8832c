// The team's four specialists: the one table of who they are. Each row gives the
// agent's name, the tool under which the orchestrator calls it and that tool's
// label in the activity feed, in the order the orchestrator lists them. The
// tools each one gets are the tool table's (engine/tools/tools.hpp), what each
// is told is the team's (engine/team/orchestrator.cpp); everything that names a
// specialist or its tool reads it here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace selvarin::desk {

enum class Specialist : unsigned { technical, research, market_hours, strategist };

struct SpecialistRole {
  Specialist who;
  std::string_view agent;  // the agent's name
  std::string_view tool;   // the orchestrator's tool that runs it
  std::string_view label;  // that tool's label in the activity feed
};

inline constexpr std::array<SpecialistRole, 4> SPECIALIST_ROLES{{
    {Specialist::technical, "technical_analyst", "run_technical_analyst",
     "Delegating to technical analyst"},
    {Specialist::research, "research_analyst", "run_research_analyst",
     "Delegating to research analyst"},
    {Specialist::market_hours, "market_hours_researcher", "run_market_hours_researcher",
     "Researching asset class & market hours"},
    {Specialist::strategist, "strategist", "run_strategist", "Delegating to strategist"},
}};

// The row of `who`; every specialist has exactly one.
constexpr const SpecialistRole& specialist_role(Specialist who) {
  for (const SpecialistRole& role : SPECIALIST_ROLES) {
    if (role.who == who) return role;
  }
  return SPECIALIST_ROLES[0];  // not reached: checked below
}

namespace detail {
constexpr bool one_row_each() {
  for (std::size_t i = 0; i < SPECIALIST_ROLES.size(); ++i) {
    if (static_cast<std::size_t>(SPECIALIST_ROLES[i].who) != i) return false;
  }
  return true;
}
static_assert(one_row_each(), "one row per specialist, in the order of the enum");
}  // namespace detail

}  // namespace selvarin::desk
