// Comment texts from the service as the comments pane shows them. A comment is a fragment of
// HTML written by the comment editor; whatever else it holds is shown as text. Kept:
// the editor's own elements (p, div, br, span, font, b, strong, i, em, u, s, strike, sub,
// sup, ul, ol, li, blockquote, a) with a few attributes: an http, https or mailto href
// on a, align on p and div, color on font, and style limited to colours, alignment,
// weight, slant, decoration and left margin. Any other tag (a script, an image, a table
// cell that would close the pane's own table) is escaped and shows as its text; HTML
// comments are dropped; open elements are closed at the end, stray closing tags shown as
// text.
#pragma once

#include <string>

std::string CleanCommentHtml(const std::string& Html);

// Text escaped for HTML (& < > " and ').
std::string HtmlEscape(const std::string& Text);

// True for an address the programs may open from outside text: http, https or mailto.
bool IsOpenableAddress(const std::string& Address);
