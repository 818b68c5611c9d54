/*
 * Builds the agent author URN by plain concatenation with no checks: ("", "") gives
 * "orvik::agent:".
 */
#include "volume/commit/author_urn.h"

namespace orvik::volume {

std::string agent_author_urn(std::string_view environment_id, std::string_view user) {
  std::string out = "orvik:";
  out.append(environment_id);
  out += ":agent:";
  out.append(user);
  return out;
}

}  // namespace orvik::volume
