#ifndef ORVIK_VOLUME_COMMIT_AUTHOR_URN_H_
#define ORVIK_VOLUME_COMMIT_AUTHOR_URN_H_

#include <string>
#include <string_view>

namespace orvik::volume {

/// The commit author derived from a who-am-i answer:
/// "orvik:{environment_id}:agent:{user}".
[[nodiscard]] std::string agent_author_urn(std::string_view environment_id, std::string_view user);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_COMMIT_AUTHOR_URN_H_
