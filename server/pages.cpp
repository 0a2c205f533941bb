/*
 * Builds the server's HTML pages as strings. Each public function assembles a body from fixed
 * markup plus escaped values, then wraps it with page(), which adds the document head, the inline
 * style and the escaped title. page() inserts the body as given, so each caller escapes every
 * reflected value itself before joining it in. No state is kept between calls.
 */
#include "pages.h"

namespace vesk {

// Replaces the five characters that carry meaning in HTML text and in quoted attribute values: a<b
// & "c" becomes a&lt;b &amp; &quot;c&quot;. Every other byte, including non-ASCII UTF-8, passes
// through unchanged. The reserve is only a lower bound, since each escape lengthens the text.
std::string htmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

namespace {
    // The title is escaped here, but the body goes in unchanged, so it must already be finished
    // markup.
    std::string page(std::string_view title, const std::string& body)
    {
        return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width\"><title>"
            + htmlEscape(title)
            + "</title><style>body{font-family:sans-serif;max-width:32em;margin:3em auto;padding:0 "
              "1em}"
              "label{display:block;margin:.6em "
              "0}input{font-size:1em}.msg{color:#a00}</style></head><body>\n"
            + body + "\n</body></html>\n";
    }
} // namespace

std::string authorisePage(std::string_view appName, std::string_view oauthToken,
    std::string_view csrf, std::string_view user, std::string_view message)
{
    // The application name is escaped wherever it appears in the body. The title passed to page()
    // stays raw because page() escapes it, and escaping it here as well would show entities such
    // as &amp; literally.
    std::string body = "<h1>Authorise " + htmlEscape(appName) + "</h1>\n";
    body += "<p>The application <strong id=\"app\">" + htmlEscape(appName)
        + "</strong> asks for access to your files on this server.</p>\n";
    if (!message.empty())
        body += "<p class=\"msg\" id=\"message\">" + htmlEscape(message) + "</p>\n";
    // The ampersand in the action URL is written as &amp; because it sits inside an attribute; the
    // browser submits ?ac=open&op=authorise. The token and csrf go back as hidden fields, the user
    // name is refilled from the argument, and the password field never gets a value.
    body += "<form method=\"post\" action=\"/api.php?ac=open&amp;op=authorise\" id=\"authorise\">\n"
            "<input type=\"hidden\" name=\"oauth_token\" value=\""
        + htmlEscape(oauthToken)
        + "\">\n"
          "<input type=\"hidden\" name=\"csrf\" value=\""
        + htmlEscape(csrf)
        + "\">\n"
          "<label>User name <input type=\"text\" name=\"user\" id=\"user\" "
          "autocomplete=\"username\" value=\""
        + htmlEscape(user)
        + "\"></label>\n"
          "<label>Password <input type=\"password\" name=\"password\" id=\"password\" "
          "autocomplete=\"current-password\"></label>\n"
          "<button type=\"submit\" name=\"action\" value=\"approve\" "
          "id=\"approve\">Approve</button>\n"
          "<button type=\"submit\" name=\"action\" value=\"deny\" id=\"deny\">Deny</button>\n"
          "</form>";
    return page("Authorise " + std::string(appName), body);
}

// Both variants are fixed text, and no input is reflected.
std::string decidedPage(bool approved)
{
    if (approved)
        return page("Authorised",
            "<h1 id=\"result\">Authorised; close the browser</h1>\n"
            "<p>The application may now use your files. Close this browser window to go on.</p>");
    return page("Access denied",
        "<h1 id=\"result\">Access denied; close the browser</h1>\n"
        "<p>The application was not given access. Close this browser window.</p>");
}

std::string messagePage(std::string_view title, std::string_view message)
{
    return page(title,
        "<h1>" + htmlEscape(title) + "</h1>\n<p class=\"msg\" id=\"message\">" + htmlEscape(message)
            + "</p>");
}

std::string welcomePage(std::string_view channel)
{
    std::string body
        = "<h1>Welcome to Vesk</h1>\n"
          "<p>Accounts on this server are made by the people who run it, with "
          "<code>vesk-server add-user NAME</code>. Ask them for a user name and password, "
          "then link the Vesk client from its first-start dialog.</p>\n";
    // The client line appears only when a channel is given.
    if (!channel.empty())
        body += "<p>Client: <span id=\"channel\">" + htmlEscape(channel) + "</span></p>";
    return page("Sign up", body);
}

std::string helpPage()
{
    return page("Vesk help",
        "<h1>Vesk help</h1>\n"
        "<p>This is a vesk-server: it keeps the files of the Vesk desktop client.</p>\n"
        "<ul><li>Your files appear in the folder <code>~/Vesk</code> and are copied here when they "
        "change.</li>\n"
        "<li>Deleted files go to your recycle bin on the server; nothing is lost.</li>\n"
        "<li>Every overwritten file keeps its older versions.</li>\n"
        "<li>To link a new computer, start Vesk and log in on the authorisation page.</li></ul>");
}

// The size is printed as a plain byte count, so 1536 shows as "1536 bytes". The download path is
// escaped so that it fits inside the href attribute.
std::string sharePage(std::string_view name, int64_t size, std::string_view downloadPath)
{
    return page(std::string(name),
        "<h1 id=\"name\">" + htmlEscape(name) + "</h1>\n<p><span id=\"size\">"
            + std::to_string(size) + "</span> bytes</p>\n<p><a id=\"download\" href=\""
            + htmlEscape(downloadPath) + "\">Download</a></p>");
}

} // namespace vesk
