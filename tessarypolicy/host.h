#pragma once
// Hosts and the choice of the site rule that decides or covers a request.

#include <string>
#include <string_view>
#include <vector>

#include "qvdetect/detect.h"

namespace tessarypolicy {

struct Policy;
struct Site;

// The lower-case host of a host name or page address ("https://u@Chat.Example.com:8443/x"
// gives "chat.example.com"); empty when nothing usable is left.
std::string NormalizeHost(std::string_view s);

// The site rule that decides a request (it matches the host, covers kind, channel
// and person, and fires on the findings): the best-scoring host match, the earlier
// rule on a tie. nullptr when none. host must already be normalised. The pointer
// refers into policy.Sites.
const Site* matchSite(const Policy& policy, std::string_view host, std::string_view kind,
                      std::string_view channel, std::string_view user,
                      const std::vector<std::string>& groups, const std::vector<qvdetect::Hit>& hits);

// The same without the firing test: the rule that covers a request.
const Site* coveringSite(const Policy& policy, std::string_view host, std::string_view kind,
                         std::string_view channel, std::string_view user,
                         const std::vector<std::string>& groups);

// Whether any site rule matches the host (already normalised).
bool hostHasRule(const Policy& policy, std::string_view host);

}  // namespace tessarypolicy
