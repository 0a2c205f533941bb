#pragma once

// The HTML pages: the authorisation page, the sign-up and help pages and the public
// page of a share link. Every reflected value goes through htmlEscape.

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

std::string htmlEscape(std::string_view text);

// The login form with approve and deny. Field names (user, password, csrf,
// oauth_token, action=approve|deny) are part of the interface: scripts drive it.
std::string authorisePage(std::string_view appName, std::string_view oauthToken,
    std::string_view csrf, std::string_view user, std::string_view message);
// After a decision: "Authorised; close the browser" or the denial.
std::string decidedPage(bool approved);
// A page with one message (a bad or expired authorisation link, too many tries).
std::string messagePage(std::string_view title, std::string_view message);
std::string welcomePage(std::string_view channel);
std::string helpPage();
std::string sharePage(std::string_view name, int64_t size, std::string_view downloadPath);

} // namespace vesk
